// The movie formats, each described once: its name, its file, and the
// rules its frames follow. The writers' files describe their own format;
// movie_formats() lists them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <cascade/base/error.hpp>

namespace cascade {

// In the order the formats are listed and written.
enum class movie_format { xyz, extxyz, lumeno, lammps };

struct frame_plan;

struct movie_format_info {
  movie_format format;
  std::string_view name;       // as --format names it
  std::string_view extension;  // of the movie file, with its dot
  std::string_view summary;    // one line for --help
  bool spheres_apply;          // --clusters spheres draws a cluster as one particle
  bool padded;                 // every frame holds the run's atom count, placeholders filling up
  bool numbered;               // its lines number the particles or their records
  std::string_view header;     // written once, at the start of a movie
  // Whether a frame of this plan can be drawn in the format: an error (of
  // no file) when not; none for a format that draws any.
  status (*check_frame)(const frame_plan& plan);
};

// Every format, in movie_format's order.
std::span<const movie_format_info> movie_formats() noexcept;
const movie_format_info& info_of(movie_format format) noexcept;
// The format --format calls `name`, or null.
const movie_format_info* movie_format_named(std::string_view name) noexcept;

}  // namespace cascade

// Movie frames of a run state in four formats, written in bounded pieces:
//
//   xyz     plain XYZ: count, "sim_time = T lattice constant = A", symbol x y z
//   extxyz  extended XYZ as ASE and OVITO read it: Lattice, Properties, Time,
//           pbc, and per particle its cluster (record number), type, size,
//           capture radius and transparency
//   lammps  a LAMMPS text dump: id type x y z cluster size radius transparency
//   movie   the annotated ".movie" frame (title line and point lines)
//
// A frame's points are formatted in pieces of a bounded number of points,
// on up to `jobs` threads, and written in order: the bytes are the same at
// any number of threads, and memory does not grow with the cluster sizes.
#pragma once

#include <cstdint>
#include <string>

#include <cascade/base/block_writer.hpp>
#include <cascade/base/error.hpp>
#include <cascade/conversion/run_state.hpp>

namespace cascade {

enum class movie_format { xyz, extxyz, movie, lammps };

// What every frame of a movie shares.
struct frame_settings {
  double lattice_constant = 3.17;  // lattice units to output units (not for .movie)
  bool spheres = false;            // extxyz and lammps: one particle per cluster
  std::int64_t atom_count = 0;     // xyz, extxyz, lammps: placeholders fill a frame up to it
  unsigned jobs = 1;
};

// The particles a frame of `state` shows: its points, or its clusters of
// size 1 or more when `spheres` applies to the format. Saturates at 2^62.
std::int64_t frame_particles(const run_state& state, movie_format format, bool spheres) noexcept;

// Defect type t is LAMMPS type t + 2, and LAMMPS type 1 is the
// placeholders' alone. Empty when every drawn record has a type of 0 or
// more; otherwise which record does not, and why it cannot be drawn.
std::string lammps_type_problem(const run_state& state);

// Writes one frame of `state` at `time`; `index` is its place in the movie
// (the LAMMPS timestep). A frame holds max(particles, atom_count) atoms;
// the .movie format has no placeholders. With the LAMMPS format, a
// lammps_type_problem fails the frame before anything is written.
[[nodiscard]] status write_frame(movie_format format, const run_state& state, double time, std::int64_t index,
                                 const frame_settings& settings, block_writer& out);

}  // namespace cascade

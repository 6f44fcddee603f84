// Movie frames of a run state in any of the movie formats (each described
// in its writer's file: xyz_writer, extxyz_writer, lumeno_writer,
// lammps_writer), written in bounded pieces; or of a large file, drawn
// from its pieces as they are read.
//
// A frame's points are formatted in pieces of a bounded number of points,
// on the runtime's threads, and written in order: the bytes are the same at
// any number of threads, and memory does not grow with the cluster sizes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <cascade/base/block_writer.hpp>
#include <cascade/base/error.hpp>
#include <cascade/base/runtime.hpp>
#include <cascade/conversion/file_pieces.hpp>
#include <cascade/conversion/lattice_unit.hpp>
#include <cascade/conversion/run_state.hpp>
#include <cascade/conversion/type_names.hpp>
#include <cascade/visual/frame_plan.hpp>
#include <cascade/visual/movie_format.hpp>

namespace cascade {

// What every frame of a movie shares.
struct frame_settings {
  double lattice_constant = 3.17;  // plain XYZ: lattice units to its output units
  // extxyz, lammps: Angstrom per lattice coordinate step, per axis.
  axis_units lattice_unit = same_units(3.17);
  // extxyz, lammps: where lattice coordinate 0 lies (Angstrom): the corner
  // of the cell the coordinates count from.
  std::array<double, 3> origin{0, 0, 0};
  // extxyz: the species of the named types (else a symbol by type).
  type_names names;
  bool spheres = false;         // where spheres apply: one particle per cluster
  std::int64_t atom_count = 0;  // padded formats: placeholders fill a frame up to it
};

// Writes one frame of `state`, planned as `plan` (plan_frame(state)), at
// `time`; `index` is its place in the movie (the LAMMPS timestep). A padded
// format's frame holds max(particles, atom_count) atoms. A frame that the
// format's check_frame refuses fails before anything is written. The C
// library's generator is left alone (the frames of write_xyz_frame,
// write_lumeno_frame and the process-wide writers leave it as placing their
// points one by one would).
[[nodiscard]] status write_frame(movie_format format, const run_state& state, const frame_plan& plan,
                                 double time, std::int64_t index, const frame_settings& settings,
                                 const runtime& run, block_writer& out);

// The same, planning the frame first.
[[nodiscard]] status write_frame(movie_format format, const run_state& state, double time, std::int64_t index,
                                 const frame_settings& settings, const runtime& run, block_writer& out);

// A large file's frame, planned from its pieces and drawn from them as
// they are read again: its records are never all held at once.
struct frame_in_pieces {
  file_pieces pieces;
  std::vector<frame_plan> plans;  // each piece's, its records counted from 0
  frame_plan plan;                // the frame's
};

// Plans the frame of the file open on `fd` (`path` naming it) from its
// pieces, read on the runtime's threads; empty where file_pieces::plan is.
[[nodiscard]] std::optional<frame_in_pieces> plan_frame_in_pieces(int fd, const std::string& path,
                                                                  const runtime& run);

// Writes the frame of `frame` in each of `formats` at once, format f into
// *outs[f] with settings[f] (as write_frame above writes a run state's), on
// the runtime's threads; each piece is read again from `fd` (open on the
// file as planned) once for all of them. A status per format: an error
// where a piece no longer reads as planned (the file changed), after the
// pieces before it.
[[nodiscard]] std::vector<status> write_frames(std::span<const movie_format> formats,
                                               const frame_in_pieces& frame, int fd, double time,
                                               std::int64_t index, std::span<const frame_settings> settings,
                                               const runtime& run, std::span<block_writer* const> outs);

// A movie's one frame from a large file, drawn in the pass that reads it:
// its plan and header values, and each format's first bytes (the movie's
// header, then the frame's with its true count), to be written over those
// written, of the same length.
struct lone_frame {
  run_state header;  // no records; defect_count the records, source the file as read
  frame_plan plan;
  std::vector<std::string> starts;
};

// Draws the one frame of a movie from the large file open on `fd` (`path`
// naming it) into each of `formats`, after the movie's header, in the one
// reading of its pieces on the runtime's threads: for formats whose lines
// number nothing (plain XYZ, .movie), each frame header's count guessed
// from the first piece. settings_for(the header's values) gives each
// format's settings. Empty where the frame cannot be drawn so: a file not
// read in pieces, not valid, or changed while it was read, a piece of more
// particles than a few parts, a count guessed with too few or too many
// digits; what the writers got is then to be thrown away, and the frame
// drawn from a plan (which gives a file's exact message).
[[nodiscard]] std::optional<lone_frame> write_lone_frame(
    std::span<const movie_format> formats, int fd, const std::string& path, const runtime& run,
    const std::function<std::vector<frame_settings>(const run_state&)>& settings_for,
    std::span<block_writer* const> outs);

}  // namespace cascade

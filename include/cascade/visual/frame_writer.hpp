// Movie frames of a run state in any of the movie formats (each described
// in its writer's file: xyz_writer, extxyz_writer, lumeno_writer,
// lammps_writer), written in bounded pieces.
//
// A frame's points are formatted in pieces of a bounded number of points,
// on the runtime's threads, and written in order: the bytes are the same at
// any number of threads, and memory does not grow with the cluster sizes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <cascade/base/block_writer.hpp>
#include <cascade/base/error.hpp>
#include <cascade/base/runtime.hpp>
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

}  // namespace cascade

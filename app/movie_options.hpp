// The command line of cascade-movie.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <cascade/visual/frame_writer.hpp>

namespace cascade_app {

inline constexpr double default_lattice_constant = 3.17;

struct movie_options {
  std::vector<cascade::movie_format> formats;  // sorted, each once
  bool spheres = false;
  double lattice_constant = 3.17;  // plain XYZ's factor
  cascade::axis_units lattice_unit =
      cascade::same_units(3.17);  // Angstrom per lattice step, for extxyz and lammps
  // None of --lattice-unit, --lattice, --lattice-constant: extxyz and lammps
  // take the unit and the corner a file's comment zone notes, where it does.
  bool unit_from_files = true;
  // extxyz's species of the types --type-names names; without it those a
  // file's comment zone notes.
  cascade::type_names names;
  bool names_given = false;
  bool sort_by_time = false;
  std::int64_t max_points = 100000000;
  unsigned jobs = 0;  // after parsing: at least 1
  int progress = -1;  // --progress 1, --no-progress 0, else -1
  std::string base;
  std::vector<std::string> inputs;
};

// Fills `options` from the command line; returns -1 to go on, or the exit
// status, having printed the help, the version or a usage error.
int parse_movie_command_line(int argc, char** argv, movie_options& options);

}  // namespace cascade_app

// The command line of cascade-import.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <cascade/import/defect_frame.hpp>
#include <cascade/import/frame_cascade.hpp>
#include <cascade/import/species.hpp>
#include <cascade/import/wigner_seitz.hpp>

#include "lattice_options.hpp"

namespace cascade_app {

inline constexpr double default_lattice_unit = 3.17;

// An output name with one %d or %0Nd (and %% for a '%'), or none.
struct output_pattern {
  std::string before, after;
  int width = 0;
  bool numbered = false;

  [[nodiscard]] std::string name(std::int64_t frame) const {
    if (!numbered) return before;
    std::string digits = std::to_string(frame);
    if (static_cast<int>(digits.size()) < width)
      digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    return before + digits + after;
  }
};

struct import_options {
  std::vector<std::string> inputs;
  output_pattern pattern;
  cascade::import_settings settings;      // the lattice unit set
  cascade::frame_cascade_options frames;  // the comment names the options
  unsigned jobs = 1;                      // -j as jobs_for resolves it (jobs.hpp)
  lattice_options lattice;
  bool by_reference_lattice = false;
  std::string defects_output, reference_file;  // empty: none
  std::optional<cascade::position> origin;
  bool affine_mapping = true;  // --affine-mapping
  // --by-species: the defects named by species, --species naming LAMMPS
  // types, and --type-map's names with their types (none: left out).
  bool by_species = false;
  cascade::species_names species;
  cascade::named_type_map named_types;

  // A Wigner-Seitz analysis finds each frame's defects.
  [[nodiscard]] bool analysed() const noexcept { return by_reference_lattice || !reference_file.empty(); }
};

// Fills `options` from the command line; returns -1 to go on, or the exit
// status, having printed the help, the version or a usage error.
int parse_import_command_line(int argc, char** argv, import_options& options);

}  // namespace cascade_app

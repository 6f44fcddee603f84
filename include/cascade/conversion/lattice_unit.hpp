// The lattice unit: Angstrom per step of a lattice coordinate. Lattice
// coordinates are whole numbers, so the unit must make every site of the
// crystal one: for a simple cubic lattice that is its lattice constant a,
// but bcc sites (the body centres) and fcc sites (the face centres) lie at
// half lattice constants, so their unit is a / 2. A unit of a there would
// round the centres onto the corners, and merge sites.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace cascade {

enum class cubic_lattice { sc, bcc, fcc };

// The lattice of a name ("sc", "bcc", "fcc"), or none.
std::optional<cubic_lattice> lattice_named(std::string_view name) noexcept;
std::string_view name_of(cubic_lattice lattice) noexcept;

// Lattice coordinate steps per lattice constant: 1 for sc, 2 for bcc and fcc.
constexpr int steps_per_constant(cubic_lattice lattice) noexcept {
  return lattice == cubic_lattice::sc ? 1 : 2;
}

// The lattice unit of `lattice` with lattice constant `a` (Angstrom).
constexpr double lattice_unit_of(cubic_lattice lattice, double a) noexcept {
  return a / steps_per_constant(lattice);
}

// Where a cascade file's lattice coordinates lie: a coordinate c is at
// origin + c * unit (Angstrom), the unit and the corner of the cell the
// coordinates count from. A writer that knows them notes them in the
// comment zone, so that a reader draws the defects where they were.
struct lattice_placement {
  double unit = 0;
  std::array<double, 3> origin{0, 0, 0};
};

// The comment line that notes `placement`, its numbers round-tripping:
// "lattice unit 1.427662 Angstrom, counted from -11 3.5 0.25".
std::string placement_line(const lattice_placement& placement);

// The placement the first such line of `comment` (a comment zone) notes,
// if one does.
std::optional<lattice_placement> placement_in(std::string_view comment);

}  // namespace cascade

// The lattice unit: Angstrom per step of a lattice coordinate, along each
// axis. Lattice coordinates are whole numbers, so the unit must make every
// site of the crystal one: for a simple cubic lattice that is its lattice
// constant a, but bcc sites (the body centres) and fcc sites (the face
// centres) lie at half lattice constants, so their unit is a / 2. A unit
// of a there would round the centres onto the corners, and merge sites.
// hcp, in LAMMPS's orthohexagonal cell (x along a, y along sqrt(3) a, z
// along c), needs a unit per axis: a/2, sqrt(3) a/6 and c/2.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace cascade {

enum class lattice_kind { sc, bcc, fcc, hcp };

// The lattice of a name ("sc", "bcc", "fcc", "hcp"), or none.
std::optional<lattice_kind> lattice_named(std::string_view name) noexcept;
std::string_view name_of(lattice_kind lattice) noexcept;

// Angstrom per lattice step along x, y and z.
using axis_units = std::array<double, 3>;

constexpr axis_units same_units(double unit) noexcept { return {unit, unit, unit}; }
constexpr bool is_uniform(const axis_units& u) noexcept { return u[0] == u[1] && u[1] == u[2]; }

// c/a of ideally packed hcp, sqrt(8/3): LAMMPS's `lattice hcp`.
inline constexpr double ideal_c_over_a = 1.6329931618554521;

// The sides of the lattice's conventional cell in Angstrom, for lattice
// constant `a` (and c/a `c_over_a`, for hcp): a cube of a, or hcp's
// orthohexagonal a x sqrt(3) a x c.
axis_units cell_sides(lattice_kind lattice, double a, double c_over_a = ideal_c_over_a) noexcept;

// Lattice steps along each axis of that cell: 1 for sc, 2 for bcc and fcc,
// 2 x 6 x 2 for hcp.
std::array<int, 3> steps_per_cell(lattice_kind lattice) noexcept;

// The lattice unit of `lattice` with lattice constant `a` (Angstrom).
axis_units lattice_units_of(lattice_kind lattice, double a, double c_over_a = ideal_c_over_a) noexcept;

// Where a cascade file's lattice coordinates lie: a coordinate c is at
// origin + c * unit (Angstrom, axis by axis), the unit and the corner of
// the cell the coordinates count from. A writer that knows them notes them
// in the comment zone, so that a reader draws the defects where they were.
struct lattice_placement {
  axis_units unit{0, 0, 0};
  std::array<double, 3> origin{0, 0, 0};
};

// The comment line that notes `placement`, its numbers round-tripping, one
// unit where the axes share it: "lattice unit 1.427662 Angstrom, counted
// from -11 3.5 0.25", or "lattice unit 1.616 0.93299 2.574 Angstrom, ...".
std::string placement_line(const lattice_placement& placement);

// The placement the first such line of `comment` (a comment zone) notes,
// if one does.
std::optional<lattice_placement> placement_in(std::string_view comment);

// The units as the tools write them: "1.4275", or "1.616,0.93299,2.574".
std::string units_text(const axis_units& units);

}  // namespace cascade

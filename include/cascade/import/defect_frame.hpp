// Defects of one molecular-dynamics snapshot, in lattice coordinates: what
// the importer reads from a LAMMPS text dump or an extended XYZ file, one
// frame at a time, before it groups them into clusters.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cascade/base/big_array.hpp>
#include <cascade/base/error.hpp>
#include <cascade/base/runtime.hpp>
#include <cascade/conversion/lattice_unit.hpp>
#include <cascade/import/species.hpp>

namespace cascade {

// An array of a frame: its resize leaves new elements unset, for the
// readers' threads, which set every one, to touch first.
template <class T>
using frame_array = big_array<T>;

// Species (extended XYZ) or LAMMPS type, as written in the file, to defect
// type: "V=1,I=2".
using type_map = std::vector<std::pair<std::string, std::int32_t>>;

// The map LIST gives, or why it is not one.
result<type_map> parse_type_map(std::string_view list);

struct import_settings {
  axis_units lattice_unit = same_units(3.17);  // Angstrom per lattice coordinate step, per axis
  type_map types;                              // empty: the type column decides
  // The columns of x, y and z, by name (a LAMMPS dump's f_ref[1], an
  // extended XYZ property, or NAME[k] for the k-th of a wider one), in
  // place of the formats' own; empty: those.
  std::vector<std::string> position_columns;
  // The columns of the defect type and of the size by name, in place of
  // `type` and `size` (a LAMMPS variable's v_kind, say); empty: those.
  std::string type_column, size_column;
  // The unit was chosen for the lattice (--lattice, --lattice-unit); when
  // not, a frame of defects halfway between its steps is refused.
  bool unit_chosen = false;
  // No unit was given (a lattice constant alone neither): a frame that
  // notes the unit it was drawn at (cascade-movie's extended XYZ,
  // lattice_unit=) is read in that unit.
  bool unit_from_file = false;
  // The particles' positions in Angstrom (defect_frame::at), with no type
  // needed and none mapped to the lattice: the atoms of a Wigner-Seitz
  // analysis, or the sites of its reference.
  bool positions_only = false;
  // With positions_only: each particle's species too (a dump's element
  // column, else its type; extended XYZ's species, else its type), for an
  // analysis by species.
  bool species = false;
};

// One frame's defects, in the order of the file. A particle's lattice
// coordinate is its position / lattice_unit rounded to the nearest
// integer (halves up) and wrapped into the periodic box, the cell /
// lattice_unit rounded.
struct defect_frame {
  std::string file;
  std::int64_t index = 0;  // the frame's number in its file, from 0
  std::int64_t line = 0;   // the line it starts on
  std::optional<double> time;
  std::array<std::int32_t, 3> box{0, 0, 0};  // in lattice units
  std::array<double, 3> cell_lo{0, 0, 0};    // the cell in Angstrom
  std::array<double, 3> cell_length{0, 0, 0};
  // The cell's axes that are periodic: a dump's "pp" boundaries, extended
  // XYZ's pbc (periodic where it says nothing).
  std::array<bool, 3> periodic{true, true, true};
  axis_units unit{0, 0, 0};  // Angstrom per lattice step of `pos` and `box`, per axis
  bool unit_noted = false;   // the unit is the one the file notes
  frame_array<std::array<std::uint16_t, 3>> pos;
  frame_array<std::int32_t> type;
  frame_array<std::int64_t> size;         // by particle; empty where the file gives none (1 each)
  frame_array<std::array<double, 3>> at;  // with positions_only: in Angstrom, and nothing else
  frame_array<species_code> species;      // with positions_only and species: each particle's
  // Particles that lay about halfway between lattice steps on two axes or
  // more: bcc or fcc sites read in units of the lattice constant.
  std::int64_t halfway = 0;

  [[nodiscard]] std::size_t count() const noexcept { return pos.size(); }
};

// The frames of one file, read one after another (streaming; compressed
// files as the other tools read them). The format is told by the content:
// a LAMMPS text dump ("ITEM: TIMESTEP") or extended XYZ (a count, then a
// line with Lattice= and Properties=). Files that cascade-movie wrote come
// back as the records they were drawn from: a defect type from the type
// column (LAMMPS types less 2), the size once per cloud of points, and the
// placeholders (cluster 0) left out.
class frame_reader {
 public:
  static result<frame_reader> open(const std::string& path, const import_settings& settings,
                                   const runtime& run);
  frame_reader(frame_reader&&) noexcept;
  frame_reader& operator=(frame_reader&&) noexcept;
  ~frame_reader();

  // The next frame, into `frame`; false after the last one. An error names
  // the file, the frame and the line.
  result<bool> next(defect_frame& frame);

  // "lammps" or "extxyz".
  [[nodiscard]] std::string_view format_name() const noexcept;

 private:
  struct state;
  explicit frame_reader(std::unique_ptr<state> s) noexcept;
  std::unique_ptr<state> state_;
};

}  // namespace cascade

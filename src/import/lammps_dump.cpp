// LAMMPS text dumps: per frame "ITEM: TIMESTEP", an optional "ITEM: TIME",
// "ITEM: NUMBER OF ATOMS", "ITEM: BOX BOUNDS" of an orthogonal box (any
// origin) and "ITEM: ATOMS" naming the columns: x y z, xs ys zs (scaled),
// xu yu zu or xsu ysu zsu (unwrapped), a type and any others. Other items
// are passed over. cascade-movie's dumps carry cluster, size, radius and
// transparency: there LAMMPS type t is defect type t - 2, and the atoms of
// cluster 0 are placeholders.
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <cascade/base/number_text.hpp>
#include <cascade/visual/movie_columns.hpp>

#include "import/snapshot_format.hpp"

namespace cascade::detail {

namespace {

// The line is "ITEM: " and `item`, alone or before a space.
bool starts_with_item(std::string_view line, std::string_view item) {
  if (!line.starts_with("ITEM: ")) return false;
  const std::string_view rest = line.substr(6);
  return rest.starts_with(item) &&
         (rest.size() == item.size() || rest[item.size()] == ' ' || rest[item.size()] == '\t');
}

// A boundary flag of an orthogonal box: p, f, s or m for each side.
bool boundary_flag(std::string_view f) {
  constexpr std::string_view kinds = "pfsm";
  return f.size() == 2 && kinds.find(f[0]) != std::string_view::npos &&
         kinds.find(f[1]) != std::string_view::npos;
}

// The columns of the ATOMS line that the import reads.
status read_columns(std::string_view names, const import_settings& settings, particle_columns& c) {
  const std::vector<std::string>& position_columns = settings.position_columns;
  std::vector<std::string_view> fields;
  split_fields(names, fields);
  c.count = fields.size();
  bool transparency = false;
  // The first of these sets that is complete gives the positions.
  constexpr std::array<std::array<std::string_view, 3>, 4> sets{
      {{"x", "y", "z"}, {"xu", "yu", "zu"}, {"xs", "ys", "zs"}, {"xsu", "ysu", "zsu"}}};
  // Columns named on the command line (f_ref[1] f_ref[2] f_ref[3], say)
  // stand for the positions.
  for (std::size_t k = 0; k < position_columns.size() && k < 3; ++k) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == position_columns[k]) c.pos[k] = static_cast<int>(i);
    }
    if (c.pos[k] < 0) {
      return unplaced("the ATOMS columns hold no " + shown_token(position_columns[k]) +
                      ", which --position-columns names");
    }
  }
  for (std::size_t s = 0; s < sets.size() && c.pos[0] < 0; ++s) {
    std::array<int, 3> found{-1, -1, -1};
    for (std::size_t i = 0; i < fields.size(); ++i) {
      for (int k = 0; k < 3; ++k) {
        if (fields[i] == sets[s][k]) found[k] = static_cast<int>(i);
      }
    }
    if (found[0] >= 0 && found[1] >= 0 && found[2] >= 0) {
      c.pos = found;
      c.scaled = s >= 2;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto at = static_cast<int>(i);
    if (fields[i] == (settings.type_column.empty() ? "type" : settings.type_column)) c.type = at;
    if (fields[i] == movie_columns::cluster) c.cluster = at;
    if (fields[i] == (settings.size_column.empty() ? "size" : settings.size_column)) c.size = at;
    if (fields[i] == movie_columns::transparency) transparency = true;
    if (fields[i] == "element") c.species = at;
  }
  // cascade-movie's columns: its record numbers, and its LAMMPS types;
  // elsewhere a cluster column is someone else's.
  if (c.cluster >= 0 && transparency) {
    c.type_offset = -movie_columns::lammps_type_offset;
  } else {
    c.cluster = -1;
  }
  c.key = c.type;
  if (c.species < 0) c.species = c.type;
  if (settings.species && c.species < 0) {
    return unplaced("the ATOMS columns hold no element and no type, which the species come from");
  }
  c.noun = "atom";
  c.named_by = "the ATOMS line names";
  c.key_is = " has LAMMPS type ";
  if (c.pos[0] < 0)
    return unplaced("the ATOMS columns hold no positions (x y z, xs ys zs, xu yu zu or xsu ysu zsu)");
  for (const auto& [named, found, option] : {std::tuple{&settings.type_column, c.type, "--type-column"},
                                             std::tuple{&settings.size_column, c.size, "--size-column"}}) {
    if (!named->empty() && found < 0)
      return unplaced("the ATOMS columns hold no " + shown_token(*named) + ", which " + option + " names");
  }
  if (c.type < 0 && !settings.positions_only) return unplaced("the ATOMS columns hold no type");
  return {};
}

result<bool> read_frame(line_reader& lines, const import_settings& settings, defect_frame& frame) {
  std::string_view line;
  if (result<bool> started = frame_start(lines, frame, line); !started || !started.value()) return started;
  const std::string where = frame_prefix(frame);
  const auto ends = [&](std::string_view what) { return cut_short(lines, frame, what); };
  if (!line.starts_with("ITEM:")) return lines.at_line(where + "expected an ITEM: line");

  std::int64_t atoms = -1;
  bool have_box = false, timestep = false;
  std::array<double, 3> lo{}, length{};
  for (;;) {
    if (starts_with_item(line, "TIMESTEP")) {
      // A second TIMESTEP begins the next frame.
      if (timestep) return lines.at_line(where + "a new TIMESTEP before the ATOMS of this frame");
      timestep = true;
      if (!lines.next(line)) return ends("after ITEM: TIMESTEP");
      std::vector<std::string_view> f;
      split_fields(line, f);
      std::int64_t step = 0;
      if (f.size() != 1 || !parse_whole(f[0], step)) {
        return lines.at_line(where + "the TIMESTEP is not a whole number");
      }
    } else if (starts_with_item(line, "TIME")) {
      double t = 0;
      if (!lines.next(line)) return ends("after ITEM: TIME");
      std::vector<std::string_view> f;
      split_fields(line, f);
      if (f.size() != 1 || !parse_double(f[0], t)) return lines.at_line(where + "the TIME is not a number");
      frame.time = t;
    } else if (starts_with_item(line, "NUMBER OF ATOMS")) {
      if (!lines.next(line)) return ends("after ITEM: NUMBER OF ATOMS");
      std::vector<std::string_view> f;
      split_fields(line, f);
      if (f.size() != 1 || !parse_whole(f[0], atoms) || atoms < 0) {
        return lines.at_line(where + "the NUMBER OF ATOMS is not a count");
      }
    } else if (starts_with_item(line, "BOX BOUNDS")) {
      std::vector<std::string_view> f;
      std::string_view flags = line.substr(16);
      flags.remove_prefix(std::min(flags.size(), flags.find_first_not_of(' ')));
      split_fields(flags, f);
      if (f.size() == 6 && f[0] == "xy") {
        return lines.at_line(where + "the box is triclinic (" + shown_token(flags) +
                             "); only an orthogonal box maps to the lattice");
      }
      // Dumps of old LAMMPS versions give no flags.
      if (!f.empty() &&
          (f.size() != 3 || !boundary_flag(f[0]) || !boundary_flag(f[1]) || !boundary_flag(f[2]))) {
        return lines.at_line(where + "the BOX BOUNDS line is \"ITEM: BOX BOUNDS " + shown_token(flags) +
                             "\", not three boundary flags such as pp pp pp");
      }
      for (std::size_t k = 0; k < 3; ++k) frame.periodic[k] = f.empty() || f[k] == "pp";
      for (int k = 0; k < 3; ++k) {
        if (!lines.next(line)) return ends("in the BOX BOUNDS");
        split_fields(line, f);
        double hi = 0;
        if (f.size() != 2 || !parse_double(f[0], lo[k]) || !parse_double(f[1], hi)) {
          return lines.at_line(
              where + "a BOX BOUNDS line is not \"low high\"" +
              (f.size() == 3 ? " (a triclinic box: only an orthogonal one maps to the lattice)" : ""));
        }
        length[k] = hi - lo[k];
      }
      have_box = true;
    } else if (starts_with_item(line, "ATOMS")) {
      break;
    } else {
      // An item the import does not need: its lines up to the next item
      // (at the end of the input there is none, and nothing to put back).
      bool more = false;
      while ((more = lines.next(line)) && !line.starts_with("ITEM:")) {
      }
      if (!lines.reading()) return lines.reading().error();
      if (!more) return ends("before ITEM: ATOMS");
      lines.put_back();
    }
    if (!lines.next(line)) return ends("before ITEM: ATOMS");
    if (!line.starts_with("ITEM:")) return lines.at_line(where + "expected an ITEM: line");
  }
  if (atoms < 0) return lines.at_line(where + "ITEM: ATOMS comes before ITEM: NUMBER OF ATOMS");
  if (!have_box) return lines.at_line(where + "ITEM: ATOMS comes before ITEM: BOX BOUNDS");
  particle_columns c;
  if (status read = read_columns(line.substr(std::min<std::size_t>(line.size(), 12)), settings, c); !read) {
    return lines.at_line(where + read.error().what);
  }
  lattice_mapping lattice;
  if (status cell_set = lattice.set_cell(lo, length, settings.lattice_unit, frame); !cell_set) {
    return lines.at_line(where + cell_set.error().what);
  }
  const particle_reader parse(c, settings, lattice, lo, length, lines, where);
  const bool sized = c.size >= 0 || c.cluster >= 0;
  if (status read = read_particles(lines, atoms, settings, "atoms", sized, frame, parse); !read)
    return std::move(read).error();
  return true;
}

bool recognises(std::string_view first, std::string_view) { return first.starts_with("ITEM:"); }

constexpr snapshot_format lammps_dump{.name = "lammps", .recognises = recognises, .read_frame = read_frame};

}  // namespace

const snapshot_format& lammps_dump_format() { return lammps_dump; }

}  // namespace cascade::detail

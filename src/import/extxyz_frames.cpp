// Extended XYZ frames: a line with the particle count, a comment line of
// key=value pairs (Lattice with an orthogonal cell, Properties naming the
// columns, Time; Origin where given) and a line per particle. Columns read:
// pos (R:3) and, where present, species, type, size and cluster; others are
// passed over. cascade-movie's files carry cluster, whose 0 marks the
// placeholders.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <cascade/base/number_text.hpp>
#include <cascade/visual/movie_columns.hpp>

#include "import/snapshot_format.hpp"

namespace cascade::detail {

namespace {

// Keys and words match here whatever their case, so `lattice` is found as `Lattice`; sizes are
// compared first, which lets the loop index both views.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for a negative char, which a byte above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The logical values of extended XYZ (pbc="T T F").
bool is_true(std::string_view v) { return v == "T" || same_key(v, "true"); }
// A lone letter counts only as a capital, the whole word in any case; `f` is thus neither true nor
// false, and read_frame turns it down.
bool is_false(std::string_view v) { return v == "F" || same_key(v, "false"); }

// The comment line's pairs; a value in double quotes may hold spaces.
std::vector<std::pair<std::string_view, std::string_view>> key_values(std::string_view line) {
  // The pairs are views into `line` and live no longer than its text. `pbc="T T F" Time=2` gives
  // (pbc, T T F) and (Time, 2). Repeated keys are all kept, in order, and a key with no `=` gets
  // an empty value.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t key = i;
    while (i < n && line[i] != '=' && line[i] != ' ' && line[i] != '\t') ++i;
    const std::string_view name = line.substr(key, i - key);
    std::string_view value;
    if (i < n && line[i] == '=') {
      ++i;
      if (i < n && line[i] == '"') {
        const std::size_t start = ++i;
        while (i < n && line[i] != '"') ++i;
        value = line.substr(start, i - start);
        // Steps over the closing quote; where it is lacking, the value has run to the end of the
        // line.
        if (i < n) ++i;
      } else {
        const std::size_t start = i;
        while (i < n && line[i] != ' ' && line[i] != '\t') ++i;
        value = line.substr(start, i - start);
      }
    }
    // The name is empty after trailing blanks or before a stray `=`; such a pair is dropped.
    if (!name.empty()) pairs.emplace_back(name, value);
  }
  return pairs;
}

// Indices count single columns from 0, not properties, and -1 means not found.
// `species:S:1:pos:R:3:type:I:1` gives species 0, pos 1, type 4 and count 5.
struct columns {
  std::size_t count = 0;
  int pos = -1, species = -1, type = -1, size = -1, cluster = -1;
  std::array<int, 3> named{-1, -1, -1};  // the columns --position-columns names
};

// The column `wanted` names in a property `name` of `width` columns from
// `at`: NAME for one of width 1, NAME[k] for its k-th (from 1); or -1.
int named_column(std::string_view wanted, std::string_view name, std::int64_t width, int at) {
  // The bare name of a wider property gives -1, since it does not say which of its columns is
  // meant. Unlike same_key, this match heeds case.
  if (wanted == name) return width == 1 ? at : -1;
  // The 3 is the shortest suffix, as in `[1]`; the size test also keeps the index of `[` within
  // `wanted`.
  if (!wanted.starts_with(name) || wanted.size() < name.size() + 3 || wanted[name.size()] != '[' ||
      wanted.back() != ']') {
    return -1;
  }
  std::int64_t k = 0;
  // For `pos[2]` with name `pos` at column 1, the text between the brackets is `2`, so k is 2 and
  // the result is column 2.
  if (!parse_whole(wanted.substr(name.size() + 1, wanted.size() - name.size() - 2), k) || k < 1 || k > width)
    return -1;
  return at + static_cast<int>(k - 1);
}

// The column of property `name` that stands for `own` (`type`, of width
// 1), or the one `wanted` names where it is given; or -1.
int column_for(std::string_view wanted, std::string_view own, std::string_view name, std::int64_t width,
               int at) {
  // A given `wanted` replaces the default name altogether: a property called `type` is then passed
  // over unless `wanted` names it.
  if (wanted.empty()) return same_key(name, own) && width == 1 ? at : -1;
  return named_column(wanted, name, width, at);
}

// Errors from here carry no position; read_frame puts the line and frame in front of them.
status read_properties(std::string_view text, const import_settings& settings, columns& c) {
  const std::vector<std::string>& position_columns = settings.position_columns;
  std::vector<std::string_view> parts;
  // Splits at every colon and keeps empty parts, so a doubled or trailing colon still counts
  // towards the triples.
  for (std::size_t start = 0;;) {
    const std::size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() % 3 != 0) return unplaced("its Properties are not name:type:count triples");
  for (std::size_t i = 0; i < parts.size(); i += 3) {
    std::int64_t width = 0;
    // The bound also keeps the cast of k - 1 in named_column within an int. The middle part of the
    // triple is not looked at.
    if (!parse_whole(parts[i + 2], width) || width < 1 || width > 1000) {
      return unplaced("its Properties give " + shown_token(parts[i]) + " a count that is not 1 to 1000");
    }
    // The columns of all earlier properties come before this one, so this must be read before
    // count grows below.
    const auto at = static_cast<int>(c.count);
    const std::string_view name = parts[i];
    if (same_key(name, "pos") && width == 3) c.pos = at;
    if (same_key(name, "species") && width == 1) c.species = at;
    // Only a match is stored, so a later property that does not match leaves an earlier find
    // alone; of two that match, the later wins.
    if (const int k = column_for(settings.type_column, "type", name, width, at); k >= 0) c.type = k;
    if (const int k = column_for(settings.size_column, "size", name, width, at); k >= 0) c.size = k;
    if (same_key(name, movie_columns::cluster) && width == 1) c.cluster = at;
    for (std::size_t k = 0; k < position_columns.size() && k < 3; ++k) {
      if (const int column = named_column(position_columns[k], name, width, at); column >= 0)
        c.named[k] = column;
    }
    c.count += static_cast<std::size_t>(width);
  }
  // Checked once all triples are read, as the properties may come in any order.
  for (std::size_t k = 0; k < position_columns.size() && k < 3; ++k) {
    if (c.named[k] < 0) {
      return unplaced("its Properties hold no " + shown_token(position_columns[k]) +
                      " column, which --position-columns names");
    }
  }
  // Only a column asked for by name must exist. Without the option a missing size is accepted, and
  // read_frame decides whether a missing type is.
  for (const auto& [named, found, option] : {std::tuple{&settings.type_column, c.type, "--type-column"},
                                             std::tuple{&settings.size_column, c.size, "--size-column"}}) {
    if (!named->empty() && found < 0)
      return unplaced("its Properties hold no " + shown_token(*named) + " column, which " + option +
                      " names");
  }
  // Named position columns take the place of pos, so pos is required only without them.
  if (position_columns.empty() && c.pos < 0) return unplaced("its Properties hold no pos column (pos:R:3)");
  return {};
}

result<bool> read_frame(line_reader& lines, const import_settings& settings, defect_frame& frame) {
  std::string_view line;
  // An error or a plain false from frame_start goes back to the caller unchanged; true is returned
  // only once a whole frame is read.
  if (result<bool> started = frame_start(lines, frame, line); !started || !started.value()) return started;
  const std::string where = frame_prefix(frame);
  const auto ends = [&](std::string_view what) { return cut_short(lines, frame, what); };
  std::vector<std::string_view> f;
  split_fields(line, f);
  std::int64_t count = 0;
  // A count of 0 is accepted.
  if (f.size() != 1 || !parse_whole(f[0], count) || count < 0) {
    return lines.at_line(where + "expected the particle count");
  }
  if (!lines.next(line)) return ends("after the particle count");

  // These are views into the comment line, all used before read_particles takes further lines. Of
  // a repeated key the last value holds, and an empty value counts as absent.
  std::string_view lattice_text, properties_text, origin_text, pbc_text, unit_text;
  for (const auto& [key, value] : key_values(line)) {
    if (same_key(key, "Lattice")) lattice_text = value;
    if (same_key(key, "pbc")) pbc_text = value;
    if (same_key(key, "lattice_unit")) unit_text = value;
    if (same_key(key, "Properties")) properties_text = value;
    if (same_key(key, "Origin")) origin_text = value;
    if (same_key(key, "Time")) {
      double t = 0;
      if (!parse_double(value, t)) return lines.at_line(where + "its Time is not a number");
      frame.time = t;
    }
  }
  if (lattice_text.empty()) return lines.at_line(where + "its comment line has no Lattice= cell");
  split_fields(lattice_text, f);
  std::array<double, 9> cell{};
  if (f.size() != 9) return lines.at_line(where + "its Lattice is not nine numbers");
  for (std::size_t i = 0; i < 9; ++i) {
    if (!parse_double(f[i], cell[i])) return lines.at_line(where + "its Lattice is not nine numbers");
  }
  // Row i, column j sits at 3 * i + j, so the diagonal is 0, 4 and 8. The comparison is exact:
  // even a tiny off-diagonal term is refused.
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      if (i != j && cell[3 * i + j] != 0) {
        return lines.at_line(where + "its cell is not orthogonal (Lattice=\"" + shown_token(lattice_text) +
                             "\"); only an orthogonal cell maps to the lattice");
      }
    }
  }
  std::array<double, 3> lo{0, 0, 0};
  if (!origin_text.empty()) {
    split_fields(origin_text, f);
    if (f.size() != 3 || !parse_double(f[0], lo[0]) || !parse_double(f[1], lo[1]) ||
        !parse_double(f[2], lo[2])) {
      return lines.at_line(where + "its Origin is not three numbers");
    }
  }
  // Without pbc each axis is periodic.
  frame.periodic = {true, true, true};
  if (!pbc_text.empty()) {
    split_fields(pbc_text, f);
    // The size test in the loop keeps f[k] in range; the values are set first and checked just
    // after, where a bad one fails the frame.
    for (std::size_t k = 0; k < 3 && f.size() == 3; ++k) frame.periodic[k] = !is_false(f[k]);
    if (f.size() != 3 || !std::all_of(f.begin(), f.end(), [](auto v) { return is_false(v) || is_true(v); })) {
      return lines.at_line(where + "its pbc is not three of T and F");
    }
  }
  columns c;
  if (properties_text.empty()) return lines.at_line(where + "its comment line has no Properties=");
  if (status read = read_properties(properties_text, settings, c); !read) {
    return lines.at_line(where + read.error().what);
  }
  // The setting holds unless unit_from_file is on and the file gives a unit.
  axis_units unit = settings.lattice_unit;
  const bool noted = settings.unit_from_file && !unit_text.empty();
  if (noted) {
    // One unit, or one per axis ("1.616 0.93299 2.574").
    split_fields(unit_text, f);
    bool ok = f.size() == 1 || f.size() == 3;
    // A single number fills only unit[0] here and is spread to the three axes below. Infinity
    // passes the test against 0, hence isfinite.
    for (std::size_t k = 0; k < f.size() && ok; ++k)
      ok = parse_double(f[k], unit[k]) && unit[k] > 0 && std::isfinite(unit[k]);
    if (!ok) return lines.at_line(where + "its lattice_unit is not one number above 0, or three");
    if (f.size() == 1) unit = same_units(unit[0]);
  }
  lattice_mapping lattice;
  // Must come before the particle_reader, which is given this lattice.
  if (status cell_set = lattice.set_cell(lo, {cell[0], cell[4], cell[8]}, unit, frame); !cell_set) {
    return lines.at_line(where + cell_set.error().what);
  }
  frame.unit_noted = noted;

  const bool by_map = !settings.types.empty();
  // A type map or positions_only makes the type column unnecessary.
  if (!by_map && c.type < 0 && !settings.positions_only) {
    return lines.at_line(where + "its particles have no type column: --type-map gives their species types");
  }
  // Species is preferred as the key, and type stands in where there is none.
  const int key_column = c.species >= 0 ? c.species : c.type;
  if (by_map && key_column < 0) return lines.at_line(where + "its particles have no species or type column");
  particle_columns read;
  read.count = c.count;
  // pos is one property of width 3, so its axes are neighbours; named columns may lie anywhere in
  // the row.
  read.pos = settings.position_columns.empty() ? std::array<int, 3>{c.pos, c.pos + 1, c.pos + 2} : c.named;
  read.type = c.type;
  read.key = key_column;
  read.species = key_column;
  if (settings.species && key_column < 0) {
    return lines.at_line(where + "its particles have no species or type column, which the species come from");
  }
  read.size = c.size;
  read.cluster = c.cluster;
  read.noun = "particle";
  read.named_by = "Properties names";
  read.key_is = " is ";
  const particle_reader parse(read, settings, lattice, lo, {cell[0], cell[4], cell[8]}, lines, where);
  // A cluster column alone is enough to make the frame sized.
  const bool sized = read.size >= 0 || read.cluster >= 0;
  if (status read = read_particles(lines, count, settings, "particles", sized, frame, parse); !read)
    return std::move(read).error();
  return true;
}

// Both lines must fit: a lone whole number, then a Lattice or Properties key, which tells this
// format from plain XYZ with a free comment. Whether the values are usable is left to read_frame.
bool recognises(std::string_view first, std::string_view second) {
  std::vector<std::string_view> f;
  split_fields(first, f);
  std::int64_t count = 0;
  if (f.size() != 1 || !parse_whole(f[0], count)) return false;
  for (const auto& [key, value] : key_values(second)) {
    if (same_key(key, "Lattice") || same_key(key, "Properties")) return true;
  }
  return false;
}

constexpr snapshot_format extxyz{.name = "extxyz", .recognises = recognises, .read_frame = read_frame};

}  // namespace

// The table is a constant of static storage, so the reference stays valid for the whole run.
const snapshot_format& extxyz_snapshot_format() { return extxyz; }

}  // namespace cascade::detail

/*
 * Turns the text lines of a snapshot frame into particles, either as lattice coordinates with a
 * type and a size or as bare positions with an optional species. set_cell has to succeed before
 * particles are placed, since place wraps coordinates with the box it stores. For each line the
 * reader tries read_plainly first and falls back to read_checked, which accepts a few more
 * spellings and words the refusal. The reader keeps nothing between lines: what carries over, such
 * as the last cloud seen, lives in the piece it is handed.
 */
#include "import/snapshot_format.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <cascade/base/lattice_coordinate.hpp>
#include <cascade/base/number_text.hpp>
#include <cascade/visual/movie_columns.hpp>

namespace cascade::detail {

std::string frame_prefix(const defect_frame& frame) { return "frame " + std::to_string(frame.index) + ": "; }

// next gives false both at the end of the input and on a failed read, so reading() is asked which
// it was before false is returned as a plain end. Lines of only spaces and tabs are passed over,
// and frame.line is set after the loop so that it numbers the first line with text.
result<bool> frame_start(line_reader& lines, defect_frame& frame, std::string_view& line) {
  do {
    if (!lines.next(line)) {
      if (!lines.reading()) return lines.reading().error();
      return false;
    }
  } while (line.find_first_not_of(" \t") == std::string_view::npos);
  frame.line = lines.line_no();
  return true;
}

error cut_short(const line_reader& lines, const defect_frame& frame, std::string_view what) {
  // A read error comes first: the lines stopped because of it, and calling the file cut short
  // would hide the cause.
  if (!lines.reading()) return lines.reading().error();
  return lines.at_line(frame_prefix(frame) + "the file ends " + std::string(what) + ": it is cut short");
}

status lattice_mapping::set_cell(const std::array<double, 3>& lo, const std::array<double, 3>& length,
                                 const axis_units& lattice_unit, defect_frame& frame) {
  a_ = lattice_unit;
  lo_ = lo;
  frame.unit = lattice_unit;
  frame.unit_noted = false;
  frame.cell_lo = lo;
  frame.cell_length = length;
  for (int k = 0; k < 3; ++k) {
    // Rounds to the nearest whole number of units: a side of 28.6 with a unit of 2.87 gives 9.97,
    // plus 0.5 and floored 10. A side under half a unit gives 0 and is refused below.
    const double sides = std::floor(length[k] / a_[k] + 0.5);
    // Tested before the casts, which are undefined for a value out of range. Written as !(sides >=
    // 1) so that a NaN is refused too. It also keeps box_ at 1 or more, as place takes a remainder
    // by it.
    if (!std::isfinite(length[k]) || !(sides >= 1) || sides > 2147483647.0) {
      return unplaced("the cell's side " + std::to_string(k + 1) + " is not 1 to 2147483647 lattice units");
    }
    box_[k] = static_cast<std::int64_t>(sides);
    frame.box[k] = static_cast<std::int32_t>(sides);
  }
  return {};
}

// The first entry with an equal name wins, and type is left as it was when none matches.
bool mapped_type(const type_map& types, std::string_view key, std::int32_t& type) noexcept {
  for (const auto& [name, value] : types) {
    if (name == key) {
      type = value;
      return true;
    }
  }
  return false;
}

// from_chars takes no leading plus, so one is dropped first. The whole field must be used up:
// "12a" returns false, though value then already holds 12.
bool parse_whole(std::string_view field, std::int64_t& value) noexcept {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  return ec == std::errc() && end == field.data() + field.size() && !field.empty();
}

// The columns, settings, lattice and lines are held by reference and must outlive the reader. The
// constructor turns the column numbers into one role for each column, so that read_plainly can
// walk a line from left to right; a column of -1 is passed over.
particle_reader::particle_reader(const particle_columns& columns, const import_settings& settings,
                                 const lattice_mapping& lattice, const std::array<double, 3>& lo,
                                 const std::array<double, 3>& length, const line_reader& lines,
                                 std::string where)
    : c_(columns),
      settings_(settings),
      lattice_(lattice),
      lo_(lo),
      length_(length),
      lines_(lines),
      where_(std::move(where)),
      role_(columns.count, role::none) {
  const auto give = [&](int column, role r) {
    if (column >= 0 && static_cast<std::size_t>(column) < role_.size())
      role_[static_cast<std::size_t>(column)] = r;
  };
  for (int k = 0; k < 3; ++k) give(c_.pos[static_cast<std::size_t>(k)], static_cast<role>(k));
  // With a type map the type column gets no role of its own, so it need not hold a number.
  if (settings_.types.empty()) {
    give(c_.type, role::type);
  } else {
    give(c_.key, role::key);
  }
  give(c_.size, role::size);
  give(c_.cluster, role::cluster);
  if (species_read()) give(c_.species, role::key);
}

// Particle `n` (from 1) on line `line_no`, or why it is refused.
status particle_reader::operator()(std::string_view text, std::int64_t n, std::int64_t line_no,
                                   particle_piece& piece) const {
  fields f;
  // A false here does not yet mean a bad line: read_checked may still accept it, for instance
  // where a number has a leading plus.
  if (!read_plainly(text, f)) {
    if (status checked = read_checked(text, n, line_no, f); !checked) return checked;
  }
  // Left before anything is kept: when lines have slots, this one stays marked unused and
  // read_particles closes the gap.
  if (f.cluster == movie_columns::placeholder_cluster && c_.cluster >= 0) return {};
  const auto refuse = [&](std::string what) {
    return lines_.at(line_no, where_ + std::string(c_.noun) + " " + std::to_string(n) + what);
  };
  // A fraction of 0.25 in a cell from 10 with side 40 becomes 20. This comes before both uses of
  // the position below.
  if (c_.scaled) {
    for (std::size_t k = 0; k < 3; ++k) f.at[k] = lo_[k] + f.at[k] * length_[k];
  }
  // Bare positions skip the type map and the lattice, so neither can refuse a particle here.
  if (settings_.positions_only) {
    std::optional<species_code> species;
    if (species_read()) {
      species = species_code_of(f.key);
      if (!species) {
        return refuse(": its species " + shown_token(f.key) + " is longer than " +
                      std::to_string(species_name_max) + " characters");
      }
    }
    piece.keep_at(f.at, species);
    return {};
  }
  // To be called once for each point, in line order, because the piece remembers the last cluster:
  // three points of a cloud of size 30 get 30, 0 and 0.
  if (c_.cluster >= 0) f.size = piece.cloud_size(f.cluster, f.size);
  std::int32_t type = 0;
  if (!settings_.types.empty()) {
    if (!mapped_type(settings_.types, f.key, type)) {
      return refuse(std::string(c_.key_is) + shown_token(f.key) + ", which --type-map does not name");
    }
  } else {
    // Both ways of reading have checked a type column with type_fits, so the sum fits 32 bits.
    // Without such a column f.type is 0 and the offset alone is the type.
    type = static_cast<std::int32_t>(f.type + c_.type_offset);
  }
  std::array<std::uint16_t, 3> p{};
  bool halfway = false;
  if (!lattice_.place(f.at, p, halfway))
    return refuse(std::string(" lies at a lattice coordinate outside ") + coordinate_range);
  piece.halfway += halfway && c_.cluster < 0;  // cascade-movie's clouds lie anywhere
  piece.keep(p, type, f.size);
  return {};
}

// The line's fields in one pass, each number read where it stands: true
// when every one is as the columns want it. Anything else (a field too
// few or too many, a sign, a number out of range) goes to read_checked,
// which tells what is wrong.
bool particle_reader::read_plainly(std::string_view text, fields& f) const noexcept {
  const char* at = text.data();
  const char* const end = at + text.size();
  const auto gap = [](char ch) { return ch == ' ' || ch == '\t'; };
  const auto ends_field = [&](const char* p) { return p == end || gap(*p); };
  for (const role r : role_) {
    while (at != end && gap(*at)) ++at;
    // Too few fields end here. A plus goes to read_checked, since from_chars does not take one.
    if (at == end || *at == '+') return false;
    const char* next = at;
    switch (r) {
      case role::x:
      case role::y:
      case role::z: {
        double& v = f.at[static_cast<std::size_t>(r)];
        if (const char* fast = detail::scan_double_fast(at, end, v); fast != nullptr) {
          next = fast;
          break;
        }
        const auto got = std::from_chars(at, end, v, std::chars_format::general);
        // from_chars also reads "inf" and "nan", which are no positions.
        if (got.ec != std::errc() || !std::isfinite(v)) return false;
        next = got.ptr;
        break;
      }
      case role::type:
      case role::size:
      case role::cluster: {
        std::int64_t& v = r == role::type ? f.type : r == role::size ? f.size : f.cluster;
        const auto got = std::from_chars(at, end, v);
        if (got.ec != std::errc()) return false;
        next = got.ptr;
        break;
      }
      case role::key:
      case role::none:
        while (!ends_field(next)) ++next;
        // The key is a view into the line, valid only as long as the line's text is.
        if (r == role::key) f.key = std::string_view(at, static_cast<std::size_t>(next - at));
        break;
    }
    // A number must reach the end of its field: "12.5" in an integer column stops at the point and
    // is declined.
    if (!ends_field(next)) return false;
    at = next;
  }
  while (at != end && gap(*at)) ++at;
  if (at != end) return false;
  return (c_.size < 0 || f.size >= 0) && (c_.cluster < 0 || f.cluster >= 0) &&
         (!settings_.types.empty() || c_.type < 0 || type_fits(f.type));
}

// The line's fields, split first and each checked in turn, or why not.
status particle_reader::read_checked(std::string_view text, std::int64_t n, std::int64_t line_no,
                                     fields& out) const {
  const auto refuse = [&](std::string what) {
    return lines_.at(line_no, where_ + std::string(c_.noun) + " " + std::to_string(n) + what);
  };
  // One vector for each thread, so its memory is reused from line to line while pieces are read on
  // several threads.
  thread_local std::vector<std::string_view> f;
  split_fields(text, f);
  const auto field = [&](int column) { return f[static_cast<std::size_t>(column)]; };
  // Comes first because field() indexes without a check.
  if (f.size() != c_.count) {
    return refuse(" has " + std::to_string(f.size()) + " fields, and " + std::string(c_.named_by) + " " +
                  std::to_string(c_.count));
  }
  // The cluster is checked before the other fields, so a placeholder's position, size and type may
  // hold anything.
  if (c_.cluster >= 0) {
    if (!parse_whole(field(c_.cluster), out.cluster) || out.cluster < 0)
      return refuse(": its cluster is not a record number");
    if (out.cluster == 0) return {};  // a placeholder
  }
  for (std::size_t k = 0; k < 3; ++k) {
    if (!parse_double(field(c_.pos[k]), out.at[k])) return refuse(": its position is not three numbers");
  }
  if (c_.size >= 0 && (!parse_whole(field(c_.size), out.size) || out.size < 0))
    return refuse(": its size is not a count");
  if (species_read()) {
    out.key = field(c_.species);
  } else if (!settings_.types.empty()) {
    out.key = field(c_.key);
  } else if (c_.type >= 0 && (!parse_whole(field(c_.type), out.type) || !type_fits(out.type))) {
    return refuse(": its type is not an integer");
  }
  return {};
}

}  // namespace cascade::detail

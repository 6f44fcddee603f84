// What the snapshot readers share: the table entry each format describes
// itself with, and the mapping of a particle to the lattice.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <cascade/base/lattice_coordinate.hpp>
#include <cascade/base/number_text.hpp>
#include <cascade/import/defect_frame.hpp>

#include "import/line_reader.hpp"

namespace cascade::detail {

struct snapshot_format {
  std::string_view name;
  // True when a file whose first two lines are these is of this format.
  bool (*recognises)(std::string_view first, std::string_view second);
  // Reads the next frame (its index and file set by the caller); false at
  // the end of the input.
  result<bool> (*read_frame)(line_reader& lines, const import_settings& settings, defect_frame& frame);
};

const snapshot_format& lammps_dump_format();
const snapshot_format& extxyz_snapshot_format();

// The formats, one row each (import/frame_reader.cpp): a new format is one
// file and one row.
std::span<const snapshot_format* const> snapshot_formats();

// The format of `formats` that a file whose first two lines are these is
// of: nullptr where none claims it, an error (of no file) where two do.
result<const snapshot_format*> format_of(
    std::string_view first, std::string_view second,
    std::span<const snapshot_format* const> formats = snapshot_formats());

// "frame K: " for the messages.
std::string frame_prefix(const defect_frame& frame);

// An error of a frame's text that the caller places (at its line, after
// "frame K: ").
inline error unplaced(std::string what) { return make_error(error_kind::rejected, {}, std::move(what)); }

// The first line of the next frame, blank lines before it passed over, its
// number in frame.line: true, or false at the end of the input.
result<bool> frame_start(line_reader& lines, defect_frame& frame, std::string_view& line);

// The frame cut short after the line the reader read last ("the file ends
// WHAT: it is cut short"), or the read error that cut it.
error cut_short(const line_reader& lines, const defect_frame& frame, std::string_view what);

// Places particles of a frame on the lattice of its cell.
class lattice_mapping {
 public:
  // The cell's origin and side lengths in Angstrom; the box is its sides
  // in lattice units, rounded.
  [[nodiscard]] status set_cell(const std::array<double, 3>& lo, const std::array<double, 3>& length,
                                const axis_units& lattice_unit, defect_frame& frame);

  // The lattice coordinate of a particle at (x, y, z) Angstrom, or false
  // when it does not fit 0..largest_coordinate (or is not a finite number). Wrapped in
  // integers, so exactly; but only within 2^52 lattice units of the cell,
  // past which a double no longer tells one site from the next. `halfway`:
  // it lay within 1/8 of a half step on two axes or more, as bcc and fcc
  // sites do in units of their lattice constant (and one in six positions
  // strewn at random).
  [[nodiscard]] bool place(const std::array<double, 3>& at, std::array<std::uint16_t, 3>& out,
                           bool& halfway) const noexcept {
    int halves = 0;
    for (int k = 0; k < 3; ++k) {
      const double q = (at[k] - lo_[k]) / a_[k] + 0.5;
      const double v = std::floor(q);
      halves += std::abs(q - v - 0.5) >= 0.375;
      if (!(std::abs(v) < 0x1p52)) return false;
      auto c = static_cast<std::int64_t>(v);
      if (c < 0 || c >= box_[k]) {  // outside the box: wrapped (most are inside)
        c %= box_[k];
        if (c < 0) c += box_[k];
      }
      if (c > largest_coordinate) return false;
      out[k] = static_cast<std::uint16_t>(c);
    }
    halfway = halves >= 2;
    return true;
  }

 private:
  axis_units a_{1, 1, 1};
  std::array<double, 3> lo_{0, 0, 0};
  std::array<std::int64_t, 3> box_{1, 1, 1};
};

// The defect type a type map gives `key`, or false when it names none.
bool mapped_type(const type_map& types, std::string_view key, std::int32_t& type) noexcept;

// Sizes of a cascade-movie point cloud: each point carries the cloud's
// size; it counts once, on the cloud's first point (the points of a record
// come one after another, under its record number in the cluster column).
class cloud_sizes {
 public:
  std::int64_t size_of(std::int64_t cluster, std::int64_t size) noexcept {
    if (cluster == last_) return 0;
    last_ = cluster;
    return size;
  }

 private:
  std::int64_t last_ = -1;
};

}  // namespace cascade::detail

namespace cascade::detail {

// A whole decimal integer field.
bool parse_whole(std::string_view field, std::int64_t& value) noexcept;

}  // namespace cascade::detail

namespace cascade::detail {

// Where a piece of a frame puts the particles it keeps: at the end of the
// frame's arrays (one piece), or in the slot of its line (pieces read on
// threads, the arrays sized beforehand). Tracks the record numbers (cluster
// column) of its first and last particle, where clouds count. A cache line
// each: the pieces' threads write theirs for every line.
struct alignas(64) particle_piece {
  defect_frame* frame = nullptr;
  std::int64_t slot = -1;  // the slot of the line being read, or -1: at the end
  bool sized = true;       // the frame keeps sizes (else every particle's is 1)
  cloud_sizes clouds;
  std::int64_t first_cloud = -1, last_cloud = -1, first_slot = -1;
  std::int64_t halfway = 0;  // particles kept that lay halfway between lattice steps
  std::int64_t kept = 0;     // in slots

  // A position alone (positions_only), and its species where the frame
  // keeps them; its size slot marks it taken.
  void keep_at(const std::array<double, 3>& p, std::optional<species_code> species) {
    if (slot < 0) {
      frame->at.push_back(p);
      if (species) frame->species.push_back(*species);
      return;
    }
    const auto k = static_cast<std::size_t>(slot);
    frame->at[k] = p;
    if (species) frame->species[k] = *species;
    if (sized) frame->size[k] = 1;
    ++kept;
    if (first_slot < 0) first_slot = slot;
  }

  void keep(const std::array<std::uint16_t, 3>& p, std::int32_t t, std::int64_t s) {
    if (slot < 0) {
      frame->pos.push_back(p);
      frame->type.push_back(t);
      if (sized) frame->size.push_back(s);
      return;
    }
    const auto k = static_cast<std::size_t>(slot);
    frame->pos[k] = p;
    frame->type[k] = t;
    if (sized) frame->size[k] = s;
    ++kept;
    if (first_slot < 0) first_slot = slot;
  }
  // The size of a particle of cloud `cluster` (its first point carries it).
  std::int64_t cloud_size(std::int64_t cluster, std::int64_t size) {
    if (first_cloud < 0) first_cloud = cluster;
    last_cloud = cluster;
    return clouds.size_of(cluster, size);
  }
};

// Which column of a format's particle lines holds what, and how its
// messages name them.
struct particle_columns {
  std::size_t count = 0;  // the fields of a line
  std::array<int, 3> pos{-1, -1, -1};
  bool scaled = false;           // positions as fractions of the cell's sides
  int type = -1;                 // the type column
  int key = -1;                  // the column --type-map reads
  int species = -1;              // the column of each particle's species, or -1
  int size = -1;                 // or -1: 1 each
  int cluster = -1;              // cascade-movie's record numbers (0: a placeholder), or -1
  std::int64_t type_offset = 0;  // added to the type column
  std::string_view noun;         // "atom"
  std::string_view named_by;     // "the ATOMS line names"
  std::string_view key_is;       // " has LAMMPS type "
};

// Reads one particle line of a frame into a piece: its fields, the
// placeholders left out, its lattice coordinate, type and size.
class particle_reader {
 public:
  particle_reader(const particle_columns& columns, const import_settings& settings,
                  const lattice_mapping& lattice, const std::array<double, 3>& lo,
                  const std::array<double, 3>& length, const line_reader& lines, std::string where);

  // Particle `n` (from 1) on line `line_no`, or why it is refused.
  status operator()(std::string_view text, std::int64_t n, std::int64_t line_no, particle_piece& piece) const;

 private:
  // What a column holds for this reader (its first three: x, y, z).
  enum class role : std::uint8_t { x, y, z, type, key, size, cluster, none };
  struct fields {
    std::array<double, 3> at{};
    std::int64_t type = 0, size = 1, cluster = -1;
    std::string_view key;
  };

  // The line's fields in one pass, each number read where it stands: true
  // when every one is as the columns want it. Anything else (a field too
  // few or too many, a sign, a number out of range) goes to read_checked,
  // which tells what is wrong.
  bool read_plainly(std::string_view text, fields& f) const noexcept;
  // Each particle's species is read, from the species column.
  [[nodiscard]] bool species_read() const noexcept {
    return settings_.positions_only && settings_.species && c_.species >= 0;
  }
  bool type_fits(std::int64_t t) const noexcept {
    return t >= -2147483647 - c_.type_offset && t <= 2147483647 - c_.type_offset;
  }
  // The line's fields, split first and each checked in turn, or why not.
  status read_checked(std::string_view text, std::int64_t n, std::int64_t line_no, fields& out) const;

  const particle_columns& c_;
  const import_settings& settings_;
  const lattice_mapping& lattice_;
  std::array<double, 3> lo_, length_;
  const line_reader& lines_;
  std::string where_;
  std::vector<role> role_;  // by column
};

// Reads the `count` particle lines of a frame into it: in pieces on
// the reader's threads where the input allows, else one by one. parse(line,
// number, line_no, piece) reads particle `number` (from 1) or says why
// not. `noun` names them in the message of a frame cut short. Where the
// lines give neither sizes nor placeholders (`sized` false), every line is
// a particle of size 1 and the frame's sizes are left empty: 8 bytes a
// particle the clustering would only read back.
template <class Parse>
status read_particles(line_reader& lines, std::int64_t count, const import_settings& settings,
                      std::string_view noun, bool sized, defect_frame& frame, Parse parse) {
  const unsigned jobs = lines.run().jobs();
  const bool positions_only = settings.positions_only;
  const bool species = positions_only && settings.species;
  const std::int64_t base = lines.line_no();
  std::vector<particle_piece> pieces;
  std::size_t made = 0;
  std::optional<result<std::int64_t>> in_pieces;
  constexpr std::int64_t unused = -1;  // the size of a slot no particle took
  if (jobs > 1) {
    pieces.resize(std::size_t{jobs} * pieces_per_job);
    in_pieces = lines.read_in_pieces(
        count, made,
        [&](std::int64_t lines_there) {
          // Every line a slot, left unset here: each is set as its line
          // is read (a placeholder's marked unused).
          const auto n = static_cast<std::size_t>(lines_there);
          if (sized) frame.size.resize(n);  // also what marks the slots taken
          if (positions_only) {
            frame.at.resize(n);
            if (species) frame.species.resize(n);
          } else {
            frame.pos.resize(n);
            frame.type.resize(n);
          }
        },
        [&](std::size_t piece, std::int64_t line_no, std::string_view line) {
          particle_piece& p = pieces[piece];
          p.frame = &frame;
          p.sized = sized;
          p.slot = line_no - base - 1;
          if (sized) frame.size[static_cast<std::size_t>(p.slot)] = unused;
          return parse(line, line_no - base, line_no, p);
        });
  }
  std::int64_t got = 0;
  if (in_pieces) {
    if (!*in_pieces) return std::move(*in_pieces).error();
    got = in_pieces->value();
    pieces.resize(made);
  } else {
    pieces.assign(1, particle_piece{});
    pieces[0].frame = &frame;
    pieces[0].sized = sized;
    // Room for what the count claims, up to a bound: a count the file does
    // not hold must end as a frame cut short, not as memory it never needs.
    const auto expected = static_cast<std::size_t>(std::min<std::int64_t>(count, std::int64_t{1} << 20));
    if (positions_only) {
      frame.at.reserve(expected);
      if (species) frame.species.reserve(expected);
    } else {
      frame.pos.reserve(expected);
      frame.type.reserve(expected);
      if (sized) frame.size.reserve(expected);
    }
    std::string_view line;
    for (; got < count && lines.next(line); ++got) {
      if (status parsed = parse(line, got + 1, lines.line_no(), pieces[0]); !parsed) return parsed;
    }
  }
  if (got < count) {
    return cut_short(
        lines, frame,
        "after " + std::to_string(got) + " of its " + std::to_string(count) + " " + std::string(noun));
  }
  std::int64_t kept = 0;
  for (const particle_piece& p : pieces) {
    frame.halfway += p.halfway;
    kept += p.kept;
  }
  if (!in_pieces) return {};
  // Every slot taken (no placeholders): nothing to move.
  const bool all_taken = kept == got;
  if (positions_only && all_taken) {
    frame.size.clear();
    return {};
  }
  // A cloud cut by a piece's end counts once: on its first point.
  std::int64_t last_cloud = -1;
  for (const particle_piece& p : pieces) {
    if (p.first_slot < 0) continue;
    if (p.first_cloud >= 0 && p.first_cloud == last_cloud)
      frame.size[static_cast<std::size_t>(p.first_slot)] = 0;
    if (p.last_cloud >= 0) last_cloud = p.last_cloud;
  }
  // The unused slots (placeholders) go, where there are any.
  if (all_taken) return {};
  std::size_t to = 0;
  for (std::size_t k = 0; k < frame.size.size(); ++k) {
    if (frame.size[k] == unused) continue;
    if (positions_only) {
      frame.at[to] = frame.at[k];
      if (species) frame.species[to] = frame.species[k];
    } else {
      frame.pos[to] = frame.pos[k];
      frame.type[to] = frame.type[k];
    }
    frame.size[to] = frame.size[k];
    ++to;
  }
  if (positions_only) {
    frame.at.resize(to);
    if (species) frame.species.resize(to);
    frame.size.clear();
  } else {
    frame.pos.resize(to);
    frame.type.resize(to);
    frame.size.resize(to);
  }
  return {};
}

}  // namespace cascade::detail

// What the snapshot readers share: the table entry each format describes
// itself with, and the mapping of a particle to the lattice.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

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

// "frame K: " for the messages.
inline std::string frame_prefix(const defect_frame& frame) {
  return "frame " + std::to_string(frame.index) + ": ";
}

// Places particles of a frame on the lattice of its cell.
class lattice_mapping {
 public:
  // The cell's origin and side lengths in Angstrom; the box is its sides
  // in lattice units, rounded.
  [[nodiscard]] std::string set_cell(const std::array<double, 3>& lo, const std::array<double, 3>& length,
                                     double lattice_constant, defect_frame& frame) {
    a_ = lattice_constant;
    lo_ = lo;
    for (int k = 0; k < 3; ++k) {
      const double sides = std::floor(length[k] / a_ + 0.5);
      if (!std::isfinite(length[k]) || !(sides >= 1) || sides > 2147483647.0) {
        return "the cell's side " + std::to_string(k + 1) + " is not 1 to 2147483647 lattice units";
      }
      box_[k] = static_cast<std::int64_t>(sides);
      frame.box[k] = static_cast<std::int32_t>(sides);
    }
    return {};
  }

  // The lattice coordinate of a particle at (x, y, z) Angstrom, or false
  // when it does not fit 0..65535 (or is not a finite number).
  [[nodiscard]] bool place(const std::array<double, 3>& at,
                           std::array<std::uint16_t, 3>& out) const noexcept {
    for (int k = 0; k < 3; ++k) {
      const double v = std::floor((at[k] - lo_[k]) / a_ + 0.5);
      if (!(std::abs(v) < 0x1p62)) return false;
      std::int64_t c = static_cast<std::int64_t>(v) % box_[k];
      if (c < 0) c += box_[k];
      if (c > 65535) return false;
      out[k] = static_cast<std::uint16_t>(c);
    }
    return true;
  }

 private:
  double a_ = 1;
  std::array<double, 3> lo_{0, 0, 0};
  std::array<std::int64_t, 3> box_{1, 1, 1};
};

// The defect type a type map gives `key`, or false when it names none.
inline bool mapped_type(const type_map& types, std::string_view key, std::int32_t& type) noexcept {
  for (const auto& [name, value] : types) {
    if (name == key) {
      type = value;
      return true;
    }
  }
  return false;
}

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
  void new_frame() noexcept { last_ = -1; }

 private:
  std::int64_t last_ = -1;
};

}  // namespace cascade::detail

namespace cascade::detail {

// A whole decimal integer field.
inline bool parse_whole(std::string_view field, std::int64_t& value) noexcept {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  return ec == std::errc() && end == field.data() + field.size() && !field.empty();
}

}  // namespace cascade::detail

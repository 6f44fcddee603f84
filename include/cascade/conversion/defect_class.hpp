// The defect record: one point defect or defect cluster of a cascade.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include <cascade/base/lattice_coordinate.hpp>

#include <cascade/base/small_vector.hpp>
#include <cascade/base/thin_vector.hpp>

namespace cascade {

// A plain value type: copies copy every member, arrays included.
// params[k] holds parameter number k+1; parameter 1 is the defect type and
// parameter 2 the cluster size.
struct defect_class {
  // Spelled out so that a new record is built member by member rather than
  // zero-filled first: readers append millions of them.
  defect_class() noexcept {}

  std::int16_t spare_tag = 0;                 // carried along, never read
  small_vector<float, 4> params;              // parameter values
  small_vector<std::int16_t, 8> param_ids;    // 1, 2, ..., nparameters
  thin_vector<std::int16_t> spare_list_a;     // never filled
  std::int16_t n_params = 0;                  // entries of params and param_ids
  std::int16_t n_types = 0;                   // ntypes when the record was read
  std::array<std::uint16_t, 3> pos{0, 0, 0};  // lattice position x, y, z
  // 1-based number of the record in its file; 32 bits so that lists longer
  // than 32767 records keep their numbers.
  std::int32_t record_no = -1;
  std::int16_t spare_link_a = -1;          // never changed
  thin_vector<std::int16_t> spare_list_b;  // never filled
  std::int16_t spare_link_b = -1;          // never changed
  std::int16_t spare_tail = 0;             // carried along, never read

  friend bool operator==(const defect_class&, const defect_class&) = default;
};

static_assert(std::is_same_v<decltype(defect_class::pos)::value_type, lattice_coordinate>);

// Millions of records are held at once: keep an eye on the size.
static_assert(sizeof(defect_class) <= 104);

// Where integers made of parameters (types, sizes, their sums) saturate: a
// few records of absurd values must not overflow a count.
inline constexpr std::int64_t most_count = std::int64_t{1} << 62;

// A parameter as the integer it stands for (a type, a size): truncated
// toward 0, clamped to -most_count..most_count (NaN to -most_count).
inline std::int64_t integer_parameter(float value) noexcept {
  const double v = value;
  constexpr auto limit = static_cast<double>(most_count);
  if (!(v < limit && v > -limit)) return v > 0 ? most_count : -most_count;
  return static_cast<std::int64_t>(v);
}

// a + b for counts of 0 or more, saturating at most_count.
constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  return b > most_count - a ? most_count : a + b;
}

}  // namespace cascade

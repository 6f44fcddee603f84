// Lattice coordinates: whole numbers of lattice units, 16 bits on each axis
// in every record, frame and movie.
#pragma once

#include <cstdint>
#include <limits>

namespace cascade {

using lattice_coordinate = std::uint16_t;

// 0 to this, on each axis.
constexpr std::int32_t largest_coordinate = std::numeric_limits<lattice_coordinate>::max();
// The range as messages give it.
constexpr const char* coordinate_range = "0..65535";

}  // namespace cascade

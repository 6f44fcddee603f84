// The run state: what a cascade file holds, filled once by the reader and
// read by every writer.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <cascade/conversion/defect_class.hpp>
#include <cascade/files/file_stamp.hpp>

namespace cascade {

// The most records a file may hold: defect_count and record numbers are 32-bit.
inline constexpr std::int64_t max_records = std::numeric_limits<std::int32_t>::max();
// The most parameters a record may have: parameter numbers are 16-bit.
inline constexpr std::int32_t max_parameters = std::numeric_limits<std::int16_t>::max();

struct run_state {
  double start_time = 0;             // simulation start time
  double sx = 0, sy = 0, sz = 0;     // box size along x, y, z
  std::int32_t ntypes = 0;           // number of defect types
  std::int32_t nparameters = 0;      // parameters per defect
  std::vector<defect_class> defect;  // the defect list, in input order
  std::int32_t defect_count = 0;     // records the writers visit
  file_stamp source;                 // the file this state was read from,
  std::string source_path;           // and its path, as the reader was given it
  std::string comment;               // the comment zone, its first 64 KB
};

}  // namespace cascade

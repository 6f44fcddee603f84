// Writer of cascade files, the format the reader reads: comment lines, a
// line "#" that ends them, the header (start time, box, ntypes, npara) and
// one record per line, "x y z npara 1 v1 2 v2 ...". Numbers are the
// shortest text that reads back to the same value, so that what is written
// reads back equal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <cascade/base/block_writer.hpp>
#include <cascade/base/error.hpp>

namespace cascade {

struct cascade_header {
  std::vector<std::string> comment;  // lines without '#' or line breaks
  double start_time = 0;
  std::array<std::int32_t, 3> box{0, 0, 0};
  std::int32_t ntypes = 0;
  std::int32_t nparameters = 0;
};

// Whether `header` can be written so that it reads back: an error (of no
// file) when a comment line holds '#', a line break or a NUL, the start
// time is not finite, or a count is out of range.
status check_cascade_header(const cascade_header& header);

// The comment lines, the "#" line and the header line.
void write_cascade_header(const cascade_header& header, block_writer& out);

// One record: its position and its `nparameters` parameter values.
void write_cascade_record(const std::array<std::uint16_t, 3>& pos, const float* params,
                          std::size_t nparameters, block_writer& out);

}  // namespace cascade

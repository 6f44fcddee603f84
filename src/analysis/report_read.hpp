// A cascade file read for the report page: its statistics, as
// cascade-stats gives them, and the points its 3D view draws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <cascade/analysis/statistics.hpp>
#include <cascade/base/error.hpp>
#include <cascade/base/runtime.hpp>
#include <cascade/conversion/lattice_unit.hpp>
#include <cascade/conversion/run_state.hpp>

namespace cascade::detail {

// A view's points, x, y, z, type and size each (the first two parameters
// truncated), as the text of a JavaScript array's entries; and how many.
struct view_points {
  std::string text;
  std::int64_t records = 0;
};

struct report_file {
  cascade_statistics stats;
  view_points points;  // of its first view_records records, in their order
  run_state header;    // its header values and comment zone
  axis_units unit{};   // the lattice unit of its variances and its view
};

// The file at `path`: a large regular file read in pieces on the
// runtime's threads, any other whole; the variances in `unit` where given
// (else the unit the file notes, else 3.17).
result<report_file> read_for_report(const std::string& path, const runtime& run,
                                    const std::optional<axis_units>& unit);

// The same of a cascade in memory (its first defect_count records), for
// its view alone: no statistics but the records and the box.
report_file report_file_of(const run_state& state, const std::optional<axis_units>& unit);

// `value` in decimal, after `to`.
void append_int(std::string& to, std::int64_t value);

}  // namespace cascade::detail

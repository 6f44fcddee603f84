// Cluster statistics of a cascade, per defect type, and their three
// printed forms (an aligned table, JSON, CSV).
//
// Per type (the first parameter, truncated toward zero): the number of
// clusters (records), the number of defects (the sum of the truncated sizes,
// negative sizes counted 0), the largest size (0 when none is above 0), and
// the histogram of the truncated sizes (the second parameter; a record with
// fewer than two parameters has size 0).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <cascade/conversion/run_state.hpp>

namespace cascade {

struct type_statistics {
  std::int64_t clusters = 0;
  std::int64_t defects = 0;
  std::int64_t largest = 0;
  std::map<std::int64_t, std::int64_t> sizes;  // size -> records of that size
};

struct cascade_statistics {
  std::int64_t records = 0;
  std::int32_t ntypes = 0;
  std::int32_t nparameters = 0;
  double start_time = 0;
  double box[3] = {0, 0, 0};
  std::map<std::int64_t, type_statistics> types;
};

// Adds records one at a time, for readers that do not keep them.
class statistics_builder {
 public:
  // The header values of the file.
  void set_header(const run_state& header) noexcept;
  // A record whose parameters are `params[0..count)`.
  void add(const float* params, std::size_t count);
  [[nodiscard]] const cascade_statistics& result() const noexcept { return stats_; }

 private:
  cascade_statistics stats_;
};

// The statistics of the first defect_count records of `state`.
cascade_statistics statistics_of(const run_state& state);

// One file's statistics, named as the user named the file.
struct named_statistics {
  std::string file;
  cascade_statistics stats;
};

// The aligned table of one file: a header line with its records, counts,
// start time and box, then one line per type.
std::string statistics_table(const named_statistics& entry);

// A JSON array with one object per file, keys "file", "records", "ntypes",
// "nparameters", "start_time", "box", "types" (by type, as a decimal
// string: "clusters", "defects", "largest", "sizes" by size).
std::string statistics_json(const std::vector<named_statistics>& entries);

// CSV with a header line and one row per file, type and size.
std::string statistics_csv(const std::vector<named_statistics>& entries);

enum class statistics_form { table, json, csv };

// What cascade-stats prints for `files`: standard output, standard error
// (a rejected file's messages: on standard output with the table, on
// standard error otherwise, which keeps JSON and CSV parseable), and the
// exit status (1 when any file was rejected or could not be opened).
struct statistics_report {
  std::string out;
  std::string err;
  int status = 0;
};
statistics_report report_statistics(const std::vector<std::string>& files, statistics_form form);

}  // namespace cascade

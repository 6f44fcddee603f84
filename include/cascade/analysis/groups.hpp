// Files in groups (the energies of a database, say, taken from their paths)
// and each measure summarised over each group: count, mean, median,
// quartiles, min and max. A measure is named by its dotted path in a
// file's JSON object: records, variances.0 to 2, linearity, planarity,
// types.T.clusters, .defects, .largest and .clustered.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <cascade/analysis/statistics.hpp>

namespace cascade {

// A measure's value: a whole number (a count) or not.
struct measure_value {
  bool whole = true;
  std::int64_t count = 0;
  double value = 0;
  [[nodiscard]] double as_double() const noexcept { return whole ? static_cast<double>(count) : value; }
};

// A file's measures, in the order of their names (measure_before); those
// it has none of (the linearity of a file of no spread) left out.
std::vector<std::pair<std::string, measure_value>> measures_of(const cascade_statistics& s);

// The order of measures: the file's own in the order above, then the
// types' by type, each's four in the order above.
bool measure_before(const std::string& a, const std::string& b);

// The order of groups: those that read as numbers by their value (5 before
// 10), before the others by their text.
bool group_before(const std::string& a, const std::string& b);

// The group of a file: the text of the first group of the first match of
// `pattern` in `path`; none where it does not match (or that group takes
// no part in the match).
std::optional<std::string> group_of(const std::regex& pattern, const std::string& path);

// Summaries of measures over files (those that have each).
struct measure_summary {
  std::int64_t count = 0;
  double mean = 0, median = 0, q1 = 0, q3 = 0;  // quartiles as numpy.percentile gives them
  measure_value min, max;
};

// The files of groups, each's measures kept to summarise them at the end
// (a number a measure a file).
class group_summaries {
 public:
  void add(const std::string& group, const cascade_statistics& s);
  [[nodiscard]] bool empty() const noexcept { return groups_.empty(); }
  // One JSON object per group, in their order, each indented as an entry
  // of an array: {"file": null, "group": G, "files": N, "summary": {NAME:
  // {"count", "mean", "median", "q1", "q3", "min", "max"}}}.
  [[nodiscard]] std::vector<std::string> json_entries() const;
  // A block per group for the table.
  [[nodiscard]] std::string table() const;

 private:
  struct group {
    std::int64_t files = 0;
    std::map<std::string, std::vector<measure_value>> values;
  };
  std::vector<std::pair<std::string, group>> ordered() const;
  std::map<std::string, group> groups_;
};

// The summary of `values` (not empty): the mean, median and quartiles of
// their values sorted, each quartile between its two neighbours as
// numpy.percentile's linear method puts it.
measure_summary summary_of(std::vector<measure_value> values);

}  // namespace cascade

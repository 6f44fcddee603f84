/*
 * Gathers the measures of many files under group names and summarises each measure as JSON or
 * text. measures_of turns one file's statistics into named values, and group_summaries::add
 * appends them to the lists of the file's group. Nothing is summarised until json_entries or table
 * is called: both take the groups from ordered, sort the measure names with measure_before and
 * hand each list to summary_of. The names built by measures_of are taken apart again by place_of,
 * so the two must agree on their form.
 */
#include <cascade/analysis/groups.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <tuple>

#include <cascade/base/number_text.hpp>

#include "analysis/json_text.hpp"

namespace cascade {

namespace {

// The file's own measures, in their order.
constexpr const char* file_measures[] = {"records",     "variances.0", "variances.1",
                                         "variances.2", "linearity",   "planarity"};
constexpr const char* type_measures[] = {"clusters", "defects", "largest", "clustered"};

// Where a name comes in the order: its rank among the file's measures (or
// past them), its type and its rank among a type's.
std::tuple<int, std::int64_t, int> place_of(const std::string& name) {
  // The file's own measures take ranks 0 to 5, those of types share 6, and unknown names get 7.
  for (int k = 0; k < 6; ++k) {
    if (name == file_measures[k]) return {k, 0, 0};
  }
  if (name.starts_with("types.")) {
    // The search starts past the six characters of "types.". For "types.-1.defects" the dot is at
    // 8, the type is -1 and the rest is "defects", giving {6, -1, 1}.
    const std::size_t dot = name.find('.', 6);
    std::int64_t type = 0;
    // Compared as a number, type 2 comes before type 10, which text order would reverse. Text that
    // is no number leaves 0.
    std::from_chars(name.data() + 6, name.data() + (dot == std::string::npos ? name.size() : dot), type);
    const std::string sub = dot == std::string::npos ? "" : name.substr(dot + 1);
    for (int k = 0; k < 4; ++k) {
      if (sub == type_measures[k]) return {6, type, k};
    }
    return {6, type, 4};
  }
  return {7, 0, 0};
}

measure_value whole(std::int64_t n) { return {true, n, 0}; }
measure_value real(double v) { return {false, 0, v}; }

// Only finite numbers count: a NaN compares false with everything, which would break the strict
// order std::sort needs in group_before.
std::optional<double> number_in(const std::string& text) {
  double v = 0;
  if (!parse_double(text, v) || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A summary's extreme as JSON writes it: a count as a whole number.
std::string json_value(const measure_value& v) {
  return v.whole ? std::to_string(v.count) : detail::json_float(v.value);
}

}  // namespace

std::vector<std::pair<std::string, measure_value>> measures_of(const cascade_statistics& s) {
  std::vector<std::pair<std::string, measure_value>> out = {{"records", whole(s.records)},
                                                            {"variances.0", real(s.variances[0])},
                                                            {"variances.1", real(s.variances[1])},
                                                            {"variances.2", real(s.variances[2])}};
  // A measure without a value is left out, not written as zero, so a summary's count can be lower
  // than its group's number of files.
  if (const std::optional<double> l = linearity(s)) out.emplace_back("linearity", real(*l));
  if (const std::optional<double> p = planarity(s)) out.emplace_back("planarity", real(*p));
  for (const auto& [type, t] : s.types) {
    const std::string at = "types." + std::to_string(type) + ".";
    out.emplace_back(at + "clusters", whole(t.clusters));
    out.emplace_back(at + "defects", whole(t.defects));
    out.emplace_back(at + "largest", whole(t.largest));
    if (const std::optional<double> c = clustered(t)) out.emplace_back(at + "clustered", real(*c));
  }
  return out;
}

// Names of equal rank, such as two unknown ones, fall back to text order, so different names never
// tie.
bool measure_before(const std::string& a, const std::string& b) {
  const auto pa = place_of(a), pb = place_of(b);
  return pa != pb ? pa < pb : a < b;
}

// Numbers come first, by value, then other names as text: "9", "10", "abc". Equal numbers written
// differently, such as "2" and "2.0", are ordered as text.
bool group_before(const std::string& a, const std::string& b) {
  const std::optional<double> na = number_in(a), nb = number_in(b);
  if (na && nb && *na != *nb) return *na < *nb;
  if (na.has_value() != nb.has_value()) return na.has_value();
  return a < b;
}

// The first capture names the group: "run([0-9]+)" finds "12" in "a/run12/x". No match, no capture
// in the pattern or a capture that took no part gives none, while a capture of nothing gives an
// empty name.
std::optional<std::string> group_of(const std::regex& pattern, const std::string& path) {
  std::smatch found;
  if (!std::regex_search(path, found, pattern) || found.size() < 2 || !found[1].matched) return std::nullopt;
  return found[1].str();
}

// Needs at least one value, for front, back and the division. The callers keep to this because add
// creates a measure's list only as it appends to it. The list is taken by value, so sorting leaves
// the stored one alone.
measure_summary summary_of(std::vector<measure_value> values) {
  std::sort(values.begin(), values.end(),
            [](const measure_value& a, const measure_value& b) { return a.as_double() < b.as_double(); });
  measure_summary s;
  s.count = static_cast<std::int64_t>(values.size());
  s.min = values.front();
  s.max = values.back();
  // The sum in the values' order: the same whatever order the files came in.
  bool all_whole = true;
  std::int64_t counts = 0;
  double sum = 0;
  for (const measure_value& v : values) {
    all_whole = all_whole && v.whole;
    counts = saturating_add(counts, v.count);
    sum += v.as_double();
  }
  // Whole counts are added as integers, avoiding the rounding of doubles past 2^53; a single real
  // value switches the mean to the sum of doubles.
  s.mean = (all_whole ? static_cast<double>(counts) : sum) / static_cast<double>(values.size());
  // Interpolates between the two nearest sorted values. For 1, 2, 3, 10 and q = 0.25 the place is
  // 0.75, so lo is 0, hi is 1 and the result is 1 + 1 * 0.75 = 1.75; q = 0.75 gives 3 + 7 * 0.25 =
  // 4.75.
  const auto at = [&](double q) {
    const double place = q * static_cast<double>(values.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(place));
    // Held to the last index, so a single value is its own median and quartiles.
    const std::size_t hi = std::min(lo + 1, values.size() - 1);
    const double t = place - static_cast<double>(lo);
    const measure_value& a = values[lo];
    const measure_value& b = values[hi];
    const double step =
        a.whole && b.whole ? static_cast<double>(b.count - a.count) : b.as_double() - a.as_double();
    return a.as_double() + step * t;
  };
  s.q1 = at(0.25);
  s.median = at(0.5);
  s.q3 = at(0.75);
  return s;
}

void group_summaries::add(const std::string& group, const cascade_statistics& s) {
  // The word struct is needed because the parameter hides the type of the same name. A group's
  // first file creates its entry.
  struct group& g = groups_[group];
  ++g.files;
  for (auto& [name, value] : measures_of(s)) g.values[name].push_back(value);
}

std::vector<std::pair<std::string, group_summaries::group>> group_summaries::ordered() const {
  std::vector<std::pair<std::string, group>> out(groups_.begin(), groups_.end());
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return group_before(a.first, b.first); });
  return out;
}

std::vector<std::string> group_summaries::json_entries() const {
  std::vector<std::string> out;
  for (const auto& [name, g] : ordered()) {
    std::vector<std::string> names;
    for (const auto& [measure, values] : g.values) names.push_back(measure);
    std::sort(names.begin(), names.end(), measure_before);
    // Each entry is one object without a trailing comma or newline, so joining them is left to the
    // caller.
    std::string text = "  {\"file\": null, \"group\": " + detail::json_string(name) +
                       ", \"files\": " + std::to_string(g.files) + ", \"summary\": {";
    for (std::size_t k = 0; k < names.size(); ++k) {
      const measure_summary s = summary_of(g.values.at(names[k]));
      if (k > 0) text += ", ";
      text.append(detail::json_string(names[k]))
          .append(": {\"count\": ")
          .append(std::to_string(s.count))
          .append(", \"mean\": ")
          .append(detail::json_float(s.mean))
          .append(", \"median\": ")
          .append(detail::json_float(s.median))
          .append(", \"q1\": ")
          .append(detail::json_float(s.q1))
          .append(", \"q3\": ")
          .append(detail::json_float(s.q3))
          .append(", \"min\": ")
          .append(json_value(s.min))
          .append(", \"max\": ")
          .append(json_value(s.max))
          .append("}");
    }
    out.push_back(text + "}}");
  }
  return out;
}

std::string group_summaries::table() const {
  std::string text;
  for (const auto& [name, g] : ordered()) {
    text += "group " + shown_bytes(name) + ": " + std::to_string(g.files) + " files\n";
    std::vector<std::string> names;
    for (const auto& [measure, values] : g.values) names.push_back(measure);
    std::sort(names.begin(), names.end(), measure_before);
    for (const std::string& measure : names) {
      const measure_summary s = summary_of(g.values.at(measure));
      // The extremes are printed through to_g even when they are counts, unlike in the JSON, where
      // counts stay whole numbers.
      text += "  " + measure + ": " + std::to_string(s.count) + " files, mean " + to_g(s.mean) + ", median " +
              to_g(s.median) + ", quartiles " + to_g(s.q1) + " " + to_g(s.q3) + ", min " +
              to_g(s.min.as_double()) + ", max " + to_g(s.max.as_double()) + "\n";
    }
  }
  return text;
}

}  // namespace cascade

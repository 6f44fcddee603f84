#include <cascade/analysis/statistics.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string_view>
#include <thread>

#include <cascade/analysis/groups.hpp>
#include <cascade/base/number_text.hpp>
#include <cascade/base/parallel.hpp>
#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/convert_file.hpp>
#include <cascade/conversion/record_sink.hpp>
#include <cascade/files/file_stamp.hpp>
#include <cascade/files/unique_fd.hpp>

#include "analysis/json_text.hpp"
#include "files/system_calls.hpp"

namespace cascade {

using detail::json_float;
using detail::json_string;

void statistics_builder::set_header(const run_state& header) {
  if (const std::optional<lattice_placement> placed = placement_in(header.comment)) unit_ = placed->unit;
  header_.ntypes = header.ntypes;
  header_.nparameters = header.nparameters;
  header_.start_time = header.start_time;
  header_.box[0] = header.sx;
  header_.box[1] = header.sy;
  header_.box[2] = header.sz;
}

// Remembers the last type looked up, so a run of records of one type costs a single map lookup.
// The null test covers the first call, when last_type_ means nothing yet.
statistics_builder::type_counts& statistics_builder::counts_of(std::int64_t type) {
  if (last_ == nullptr || type != last_type_) {
    last_ = &types_[type];  // a map's elements stay where they are
    last_type_ = type;
  }
  return *last_;
}

void statistics_builder::add(const std::array<std::uint16_t, 3>& pos, const float* params,
                             std::size_t count) {
  const std::int64_t type = count >= 1 ? integer_parameter(params[0]) : 0;
  const std::int64_t size = count >= 2 ? integer_parameter(params[1]) : 0;
  type_counts& t = counts_of(type);
  ++t.clusters;
  if (size > 0) {
    t.defects = saturating_add(t.defects, size);
    t.largest = std::max(t.largest, size);
    if (blocks_.empty() || blocks_.back().size() == block_records) {
      blocks_.emplace_back().reserve(block_records);
    }
    blocks_.back().push_back({pos, size});
  }
  if (size >= 0 && size < dense_sizes) {
    const auto at = static_cast<std::size_t>(size);
    if (t.small.size() <= at) t.small.resize(std::max<std::size_t>(at + 1, 2 * t.small.size()));
    ++t.small[at];
  } else {
    ++t.other[size];
  }
  ++records_;
}

void statistics_builder::merge(statistics_builder&& other) {
  records_ += other.records_;
  for (const auto& [type, o] : other.types_) {
    type_counts& t = counts_of(type);
    t.clusters += o.clusters;
    t.defects = saturating_add(t.defects, o.defects);
    t.largest = std::max(t.largest, o.largest);
    if (t.small.size() < o.small.size()) t.small.resize(o.small.size());
    for (std::size_t size = 0; size < o.small.size(); ++size) t.small[size] += o.small[size];
    for (const auto& [size, n] : o.other) t.other[size] += n;
  }
  for (std::vector<weighted>& block : other.blocks_) blocks_.push_back(std::move(block));
  other.blocks_.clear();
}

namespace {

// The eigenvalues of the symmetric 3 x 3 matrix `a`, largest first (cyclic
// Jacobi rotations until the off-diagonal is gone).
std::array<double, 3> eigenvalues(std::array<std::array<double, 3>, 3> a) {
  for (int sweep = 0; sweep < 64; ++sweep) {
    const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
    const double diagonal = a[0][0] * a[0][0] + a[1][1] * a[1][1] + a[2][2] * a[2][2];
    if (off <= 1e-30 * diagonal || off == 0) break;
    for (int p = 0; p < 2; ++p) {
      for (int q = p + 1; q < 3; ++q) {
        if (a[p][q] == 0) continue;
        const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        const double t = (theta >= 0 ? 1 : -1) / (std::abs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < 3; ++k) {
          const double kp = a[k][p], kq = a[k][q];
          a[k][p] = c * kp - s * kq;
          a[k][q] = s * kp + c * kq;
        }
        for (int k = 0; k < 3; ++k) {
          const double pk = a[p][k], qk = a[q][k];
          a[p][k] = c * pk - s * qk;
          a[q][k] = s * pk + c * qk;
        }
      }
    }
  }
  std::array<double, 3> v{std::max(a[0][0], 0.0), std::max(a[1][1], 0.0), std::max(a[2][2], 0.0)};
  std::sort(v.begin(), v.end(), std::greater<>());
  return v;
}

// The principal variances of the weighted positions in a periodic box of
// `box` steps, each axis unwrapped about its circular mean (rounded to a
// whole step) and scaled by `unit`. The sums are the same whatever order
// the records came in (pieces read on threads): the circular means come
// from each axis's weights by coordinate, summed in coordinate order, and
// the moments of the unwrapped coordinates are sums of whole numbers,
// exact.
// Sums of weighted coordinates, their products and their sines: a
// record's at most 2^62 x 2^30, over at most 2^31 records, within 2^127.
__extension__ typedef __int128 wide_sum;

// sin and cos as whole numbers of 2^-30 (the means are rounded to a whole
// step): the circular means' sums exact too.
constexpr double fixed_one = 1073741824.0;  // 2^30

// What a share of the records sums to: their weights, then (the centres
// known) their unwrapped coordinates and products.
struct partial_sums {
  wide_sum total = 0;
  std::array<wide_sum, 3> sin{}, cos{};
  std::array<wide_sum, 3> sum{};
  std::array<std::array<wide_sum, 3>, 3> square{};
};

// The principal variances of the weighted positions in a periodic box of
// `box` steps, each axis unwrapped about its circular mean (rounded to a
// whole step) and scaled by `unit`, on the runtime's threads. Every sum is
// of whole numbers, exact, so that the figures are the same whatever order
// the records came in and however the work is shared out.
template <class Weighted>
std::array<double, 3> principal_variances(const std::vector<std::vector<Weighted>>& blocks,
                                          const double (&box)[3], const axis_units& unit,
                                          const runtime& run) {
  std::size_t records = 0;
  for (const std::vector<Weighted>& block : blocks) records += block.size();
  std::vector<partial_sums> parts(blocks.size());
  std::array<std::int64_t, 3> centre{0, 0, 0}, side{1, 1, 1};
  // A coordinate's sin and cos, whole: from a table where the records
  // outnumber the coordinates, else each as it comes (the same numbers).
  const auto sin_cos = [&](std::size_t k, std::int64_t x) {
    const double angle = 2 * M_PI * static_cast<double>(x) / static_cast<double>(side[k]);
    return std::pair<std::int64_t, std::int64_t>{std::llround(std::sin(angle) * fixed_one),
                                                 std::llround(std::cos(angle) * fixed_one)};
  };
  std::array<std::vector<std::pair<std::int64_t, std::int64_t>>, 3> table;
  for (std::size_t k = 0; k < 3; ++k) {
    side[k] = std::clamp<std::int64_t>(static_cast<std::int64_t>(box[k]), 1, std::int64_t{1} << 16);
    if (static_cast<std::int64_t>(records) <= side[k]) continue;
    table[k].resize(static_cast<std::size_t>(side[k]));
    for (std::int64_t x = 0; x < side[k]; ++x) table[k][static_cast<std::size_t>(x)] = sin_cos(k, x);
  }
  const auto in_box = [&](const Weighted& r, std::size_t k) {
    return r.pos[k] < side[k] ? std::int64_t{r.pos[k]} : r.pos[k] % side[k];
  };
  // A block a share.
  const auto each_share = [&](auto&& fn) {
    parallel_for(blocks.size(), run, [&](std::size_t p) {
      for (const Weighted& r : blocks[p]) fn(parts[p], r);
    });
  };
  each_share([&](partial_sums& part, const Weighted& r) {
    part.total += r.weight;
    for (std::size_t k = 0; k < 3; ++k) {
      const std::int64_t x = in_box(r, k);
      const auto [sin, cos] = table[k].empty() ? sin_cos(k, x) : table[k][static_cast<std::size_t>(x)];
      part.sin[k] += static_cast<wide_sum>(r.weight) * sin;
      part.cos[k] += static_cast<wide_sum>(r.weight) * cos;
    }
  });
  partial_sums all;
  for (const partial_sums& part : parts) {
    all.total += part.total;
    for (std::size_t k = 0; k < 3; ++k) {
      all.sin[k] += part.sin[k];
      all.cos[k] += part.cos[k];
    }
  }
  if (all.total == 0) return {0, 0, 0};
  for (std::size_t k = 0; k < 3; ++k) {
    const double mean = std::atan2(static_cast<double>(all.sin[k]), static_cast<double>(all.cos[k])) /
                        (2 * M_PI) * static_cast<double>(side[k]);
    centre[k] = ((static_cast<std::int64_t>(std::llround(mean)) % side[k]) + side[k]) % side[k];
  }
  each_share([&](partial_sums& part, const Weighted& r) {
    std::array<std::int64_t, 3> x{};
    for (std::size_t k = 0; k < 3; ++k) {
      // Within (-side, 2 side): one step back at most.
      const std::int64_t half = side[k] / 2;
      std::int64_t at = in_box(r, k) - centre[k] + half;
      if (at < 0) at += side[k];
      if (at >= side[k]) at -= side[k];
      x[k] = at - half;
    }
    for (std::size_t j = 0; j < 3; ++j) {
      const wide_sum wx = static_cast<wide_sum>(r.weight) * x[j];
      part.sum[j] += wx;
      for (std::size_t k = j; k < 3; ++k) part.square[j][k] += wx * x[k];
    }
  });
  for (const partial_sums& part : parts) {
    for (std::size_t j = 0; j < 3; ++j) {
      all.sum[j] += part.sum[j];
      for (std::size_t k = j; k < 3; ++k) all.square[j][k] += part.square[j][k];
    }
  }
  const auto n = static_cast<long double>(all.total);
  std::array<std::array<double, 3>, 3> covariance{};
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t k = j; k < 3; ++k) {
      // n * sum x_j x_k - sum x_j * sum x_k, over n^2.
      const long double spread = static_cast<long double>(all.square[j][k]) * n -
                                 static_cast<long double>(all.sum[j]) * static_cast<long double>(all.sum[k]);
      covariance[j][k] = covariance[k][j] = static_cast<double>(spread / (n * n) * unit[j] * unit[k]);
    }
  }
  return eigenvalues(covariance);
}

}  // namespace

std::optional<double> clustered(const type_statistics& t) {
  if (t.defects <= 0) return std::nullopt;
  double in_clusters = 0;
  for (const auto& [size, n] : t.sizes) {
    if (size >= 2) in_clusters += static_cast<double>(size) * static_cast<double>(n);
  }
  // The defects saturate at 2^62: so does the share in clusters.
  return std::min(in_clusters, static_cast<double>(t.defects)) / static_cast<double>(t.defects);
}

std::optional<double> linearity(const cascade_statistics& s) {
  const double sum = s.variances[0] + s.variances[1] + s.variances[2];
  if (!(sum > 0)) return std::nullopt;
  return s.variances[0] / sum;
}

std::optional<double> planarity(const cascade_statistics& s) {
  const double sum = s.variances[0] + s.variances[1] + s.variances[2];
  if (!(sum > 0)) return std::nullopt;
  return (s.variances[0] + s.variances[1]) / sum;
}

cascade_statistics statistics_builder::result() const { return result(runtime()); }

cascade_statistics statistics_builder::result(const runtime& run) const {
  cascade_statistics s = header_;
  s.records = records_;
  s.variances = principal_variances(blocks_, header_.box, unit_, run);
  for (const auto& [type, c] : types_) {
    type_statistics& t = s.types[type];
    t.clusters = c.clusters;
    t.defects = c.defects;
    t.largest = c.largest;
    t.sizes = c.other;
    for (std::size_t size = 0; size < c.small.size(); ++size) {
      if (c.small[size] != 0) t.sizes[static_cast<std::int64_t>(size)] = c.small[size];
    }
  }
  return s;
}

// Leaves the header fields of `into` alone, so a caller that wants them sets them beforehand. A
// type or size that `into` lacks starts from zero.
void merge_statistics(cascade_statistics& into, const cascade_statistics& from) {
  into.records += from.records;
  for (const auto& [type, f] : from.types) {
    type_statistics& t = into.types[type];
    t.clusters += f.clusters;
    t.defects = saturating_add(t.defects, f.defects);
    t.largest = std::max(t.largest, f.largest);
    for (const auto& [size, n] : f.sizes) t.sizes[size] += n;
  }
}

cascade_statistics statistics_of(const run_state& state) {
  statistics_builder builder;
  builder.set_header(state);
  const auto count = static_cast<std::size_t>(std::max(state.defect_count, 0));
  for (std::size_t i = 0; i < count && i < state.defect.size(); ++i) {
    builder.add(state.defect[i].pos, state.defect[i].params.data(), state.defect[i].params.size());
  }
  return builder.result();
}

// ---- JSON text

// A measure (a fraction, a variance) as JSON writes it: the shortest text
// that reads back to it, in the notation of Python's repr (what json.dumps
// writes, so that Python's totals of the same figures come out byte for
// byte): "0.5", "1.0", "0.0001", "1e-05", "1.5e+16"; null for none.
std::string detail::json_float(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return "null";
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *value, std::chars_format::scientific);
  const std::string sci(buffer, end);  // "-d.ddde-XX"
  const std::size_t e = sci.find('e');
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string sign, digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (sci[i] == '-') sign = "-";
    if (sci[i] >= '0' && sci[i] <= '9') digits += sci[i];
  }
  if (exponent < -4 || exponent >= 16) {
    std::string text = sign + digits.substr(0, 1);
    if (digits.size() > 1) text.append(".").append(digits.substr(1));
    const int shown = exponent < 0 ? -exponent : exponent;
    return text.append(exponent < 0 ? "e-" : "e+")
        .append(shown < 10 ? "0" : "")
        .append(std::to_string(shown));
  }
  if (exponent < 0) {
    return sign.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  }
  const auto whole_digits = static_cast<std::size_t>(exponent + 1);
  if (digits.size() <= whole_digits) {
    return sign.append(digits).append(whole_digits - digits.size(), '0').append(".0");
  }
  return sign.append(digits.substr(0, whole_digits)).append(".").append(digits.substr(whole_digits));
}

// A JSON string: quotes, backslashes and control characters escaped, UTF-8
// as it is. A byte that is not UTF-8 (file names are bytes) becomes the
// escape of U+DC80 + byte, as Python's os.fsdecode reads it, so the output
// is valid JSON and os.fsencode gives the name back.
std::string detail::json_string(const std::string& text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    std::size_t n = 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else if (u < 0x80) {
      out += c;
    } else if ((n = detail::utf8_length(std::string_view(text).substr(i))) != 0) {
      out.append(text, i, n);
    } else {
      n = 1;
      out += "\\udc";
      out += hex[u >> 4];
      out += hex[u & 15];
    }
    i += n;
  }
  return out + "\"";
}

namespace {

// Exact: the start time as the shortest text that reads back to it, the
// box (integers) as integers.
std::string exact(double v) { return to_shortest(v); }
std::string whole(double v) { return std::to_string(static_cast<std::int64_t>(v)); }

// The views may point into temporary strings made in the caller's argument list. These live until
// the call's full expression ends, so the text is copied here and no view is kept.
void append(std::string& to, std::initializer_list<std::string_view> parts) {
  for (const std::string_view part : parts) to += part;
}

// Aligns to the right; text wider than the column is returned whole, not cut.
std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    // A quote inside the field is doubled, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

namespace {

// The aligned lines of the per-type figures.
std::string type_table(const std::map<std::int64_t, type_statistics>& types) {
  const std::vector<std::string> head = {"type", "clusters", "defects", "largest", "sizes", "clustered"};
  std::vector<std::vector<std::string>> rows;
  for (const auto& [type, t] : types) {
    const std::optional<double> in_clusters = clustered(t);
    rows.push_back({std::to_string(type), std::to_string(t.clusters), std::to_string(t.defects),
                    std::to_string(t.largest), std::to_string(t.sizes.size()),
                    in_clusters ? to_g(*in_clusters) : "-"});
  }
  std::vector<std::size_t> widths;
  for (const std::string& h : head) widths.push_back(h.size());
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out = " ";
    for (std::size_t c = 0; c < cells.size(); ++c) {
      out += ' ';
      out += padded(cells[c], widths[c]);
    }
    return out + "\n";
  };
  std::string text = line(head);
  for (const auto& row : rows) text += line(row);
  return text;
}

// "types": {...} of a JSON object.
std::string json_types(const std::map<std::int64_t, type_statistics>& types) {
  std::string text = "\"types\": {";
  bool first_type = true;
  for (const auto& [type, t] : types) {
    text += first_type ? "" : ", ";
    first_type = false;
    append(text, {"\"", std::to_string(type), "\": {\"clusters\": ", std::to_string(t.clusters),
                  ", \"defects\": ", std::to_string(t.defects), ", \"largest\": ", std::to_string(t.largest),
                  ", \"sizes\": {"});
    bool first_size = true;
    for (const auto& [size, n] : t.sizes) {
      text += first_size ? "" : ", ";
      first_size = false;
      append(text, {"\"", std::to_string(size), "\": ", std::to_string(n)});
    }
    append(text, {"}, \"clustered\": ", json_float(clustered(t)), "}"});
  }
  return text + "}";
}

// One file's JSON object, indented as an array's entry.
std::string json_entry(const named_statistics& entry,
                       const std::optional<std::optional<std::string>>& group = {}) {
  const cascade_statistics& s = entry.stats;
  std::string text;
  append(text, {"  {\"file\": ",
                json_string(entry.file),
                group ? ", \"group\": " : "",
                group ? (*group ? json_string(**group) : std::string("null")) : std::string(),
                ", \"records\": ",
                std::to_string(s.records),
                ", \"ntypes\": ",
                std::to_string(s.ntypes),
                ", \"nparameters\": ",
                std::to_string(s.nparameters),
                ", \"start_time\": ",
                exact(s.start_time),
                ", \"box\": [",
                whole(s.box[0]),
                ", ",
                whole(s.box[1]),
                ", ",
                whole(s.box[2]),
                "], ",
                json_types(s.types),
                ", \"variances\": [",
                json_float(s.variances[0]),
                ", ",
                json_float(s.variances[1]),
                ", ",
                json_float(s.variances[2]),
                "], \"linearity\": ",
                json_float(linearity(s)),
                ", \"planarity\": ",
                json_float(planarity(s)),
                "}"});
  return text;
}

// A measure in CSV: as in JSON, empty for none.
std::string csv_float(const std::optional<double>& value) { return value ? json_float(value) : ""; }

// The rows of a file (`spread` its variances, linearity and planarity, or
// nothing for a total).
std::string csv_rows(const std::string& file, const std::map<std::int64_t, type_statistics>& types,
                     const cascade_statistics* spread) {
  std::string tail = ",,,,";
  if (spread != nullptr) {
    tail = json_float(spread->variances[0]) + "," + json_float(spread->variances[1]) + "," +
           json_float(spread->variances[2]) + "," + csv_float(linearity(*spread)) + "," +
           csv_float(planarity(*spread));
  }
  std::string text;
  for (const auto& [type, t] : types) {
    const std::string in_clusters = csv_float(clustered(t));
    for (const auto& [size, n] : t.sizes) {
      append(text, {file, ",", std::to_string(type), ",", std::to_string(size), ",", std::to_string(n), ",",
                    in_clusters, ",", tail, "\n"});
    }
  }
  return text;
}

constexpr std::string_view csv_head =
    "file,type,size,count,clustered,variance_1,variance_2,variance_3,linearity,planarity\n";

}  // namespace

std::string statistics_table(const named_statistics& entry) {
  const cascade_statistics& s = entry.stats;
  return shown_bytes(entry.file) + ": " + std::to_string(s.records) + " records, ntypes " +
         std::to_string(s.ntypes) + ", nparameters " + std::to_string(s.nparameters) + ", start time " +
         exact(s.start_time) + ", box " + whole(s.box[0]) + " " + whole(s.box[1]) + " " + whole(s.box[2]) +
         "\n  spread: variances " + to_g(s.variances[0]) + " " + to_g(s.variances[1]) + " " +
         to_g(s.variances[2]) + " A^2, linearity " + (linearity(s) ? to_g(*linearity(s)) : "-") +
         ", planarity " + (planarity(s) ? to_g(*planarity(s)) : "-") + "\n" + type_table(s.types);
}

std::string total_table(const total_statistics& total) {
  return "total: " + std::to_string(total.files) + " files, " + std::to_string(total.stats.records) +
         " records\n" + type_table(total.stats.types);
}

// The null file name tells this entry from those of real files, and the header fields are left out
// because they belong to single files.
std::string total_json_entry(const total_statistics& total) {
  return "  {\"file\": null, \"files\": " + std::to_string(total.files) +
         ", \"records\": " + std::to_string(total.stats.records) + ", " + json_types(total.stats.types) + "}";
}

std::string total_csv(const total_statistics& total) { return csv_rows("", total.stats.types, nullptr); }

// Gives "[]" for no entries, and otherwise one entry to a line. write_statistics builds the same
// frame bit by bit, so a change to either has to be made in both.
std::string statistics_json(const std::vector<named_statistics>& entries) {
  std::string text = "[";
  for (std::size_t e = 0; e < entries.size(); ++e) text += (e == 0 ? "\n" : ",\n") + json_entry(entries[e]);
  return text + (entries.empty() ? "]\n" : "\n]\n");
}

std::string statistics_csv(const std::vector<named_statistics>& entries) {
  std::string text(csv_head);
  for (const named_statistics& e : entries) text += csv_rows(csv_field(e.file), e.stats.types, &e.stats);
  return text;
}

namespace {

// Hands each record's parameters to a builder.
class statistics_sink final : public streaming_sink {
 public:
  explicit statistics_sink(statistics_builder& builder) noexcept : builder_(builder) {}
  void end_record(defect_class& d) override { builder_.add(d.pos, d.params.data(), d.params.size()); }

 private:
  statistics_builder& builder_;
};

// A piece's figures, in a builder of its own.
class piece_statistics_sink final : public streaming_sink {
 public:
  void end_record(defect_class& d) override { builder.add(d.pos, d.params.data(), d.params.size()); }
  statistics_builder builder;
};

}  // namespace

result<cascade_statistics> file_statistics(const std::string& path, const runtime& run,
                                           const std::optional<axis_units>& unit) {
  const unique_fd fd(detail::system_calls::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return cannot_open(path, errno);
  run_state header;
  std::vector<std::unique_ptr<record_sink>> pieces;
  statistics_builder builder;
  if (read_unordered(
          fd.get(), path, run, header, [] { return std::make_unique<piece_statistics_sink>(); }, pieces)) {
    for (const auto& piece : pieces)
      builder.merge(std::move(static_cast<piece_statistics_sink&>(*piece).builder));
  } else {
    // Read with pread only: the descriptor is still at the start.
    statistics_sink sink(builder);
    header = run_state{};
    if (status read = read_open_file_into(fd.get(), path, header, sink, run.jobs()); !read)
      return std::move(read).error();
  }
  builder.set_header(header);
  if (unit) builder.set_unit(*unit);
  return builder.result(run);
}

int write_statistics(const std::vector<std::string>& files, const statistics_options& options,
                     const runtime& run,
                     const std::function<void(std::string_view out, std::string_view err)>& emit) {
  const bool table = options.form == statistics_form::table;
  const bool each = !options.total_only;
  const bool total_wanted = options.total || options.total_only;
  // Threads that no file takes help with the pieces of large ones.
  const std::size_t at_once = std::max<std::size_t>(1, std::min<std::size_t>(run.jobs(), files.size()));
  int exit_status = 0;
  std::size_t printed = 0;  // JSON entries, for their commas
  if (options.form == statistics_form::json) emit("[", "");
  if (options.form == statistics_form::csv) emit(csv_head, "");
  const auto print_entry = [&](const std::string& text) {
    if (options.form == statistics_form::json) {
      emit((printed++ == 0 ? "\n" : ",\n") + text, "");
    } else {
      emit(text, "");
    }
  };
  // Each file is read, merged into the total and formatted on the threads;
  // the total is gathered in a few shards (sums, maxima and histograms
  // merge in any order), so that what is left in order is printing alone.
  struct shard {
    std::mutex lock;
    total_statistics total;
  };
  std::vector<shard> shards(at_once);
  struct file_outcome {
    bool read = false;
    std::string text;        // the entry, or the messages
    std::int64_t bytes = 0;  // the file's size, for the progress display
    std::optional<std::string> group;
    std::optional<cascade_statistics> grouped;  // the figures its group summarises
  };
  std::optional<std::regex> grouping;
  if (options.group_by) grouping.emplace(*options.group_by);
  group_summaries groups;
  const std::vector<bool> repeats = read_once_repeats(files);
  auto produce = [&](std::size_t k) {
    const std::string& file = files[k];
    file_outcome out;
    result<cascade_statistics> read =
        repeats[k] ? given_twice(file) : file_statistics(file, run, options.lattice_unit);
    if (!read) {
      out.text = message_about(read.error(), file) + "\n";
      return std::optional(std::move(out));
    }
    out.read = true;
    if (options.bytes_done != nullptr) {
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0) out.bytes = st.st_size;
    }
    if (total_wanted) {
      shard& mine = shards[std::hash<std::thread::id>{}(std::this_thread::get_id()) % shards.size()];
      const std::scoped_lock hold(mine.lock);
      ++mine.total.files;
      merge_statistics(mine.total.stats, *read);
    }
    std::optional<std::optional<std::string>> group;
    if (grouping) {
      group = group_of(*grouping, file);
      out.group = *group;
      if (out.group) out.grouped = *read;
    }
    if (each) {
      const named_statistics entry{file, std::move(read).value()};
      out.text = table ? statistics_table(entry)
                 : options.form == statistics_form::json
                     ? json_entry(entry, group)
                     : csv_rows(csv_field(file), entry.stats.types, &entry.stats);
    }
    return std::optional(std::move(out));
  };
  auto consume = [&](std::size_t, file_outcome&& done) {
    if (options.files_done != nullptr) ++*options.files_done;
    if (options.bytes_done != nullptr) *options.bytes_done += done.bytes;
    if (!done.read) {
      emit(table ? done.text : "", table ? "" : done.text);
      exit_status = 1;
    } else if (each) {
      print_entry(done.text);
    }
    if (done.grouped) groups.add(*done.group, *done.grouped);
    return true;
  };
  ordered_parallel<file_outcome>(files.size(), run, at_once * 4, produce, consume);
  if (grouping) {
    if (table) {
      print_entry(groups.table());
    } else {
      for (const std::string& entry : groups.json_entries()) print_entry(entry);
    }
  }
  if (total_wanted) {
    total_statistics total;
    for (shard& s : shards) {
      total.files += s.total.files;
      merge_statistics(total.stats, s.total.stats);
    }
    print_entry(table                                   ? total_table(total)
                : options.form == statistics_form::json ? total_json_entry(total)
                                                        : total_csv(total));
  }
  if (options.form == statistics_form::json) emit(printed == 0 ? "]\n" : "\n]\n", "");
  return exit_status;
}

statistics_report report_statistics(const std::vector<std::string>& files, const statistics_options& options,
                                    const runtime& run) {
  statistics_report report;
  report.status = write_statistics(files, options, run, [&](std::string_view out, std::string_view err) {
    report.out += out;
    report.err += err;
  });
  return report;
}

}  // namespace cascade

#include <cascade/analysis/statistics.hpp>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include <cascade/base/number_text.hpp>
#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/record_sink.hpp>

namespace cascade {

void statistics_builder::set_header(const run_state& header) noexcept {
  stats_.ntypes = header.ntypes;
  stats_.nparameters = header.nparameters;
  stats_.start_time = header.start_time;
  stats_.box[0] = header.sx;
  stats_.box[1] = header.sy;
  stats_.box[2] = header.sz;
}

void statistics_builder::add(const float* params, std::size_t count) {
  const std::int64_t type = count >= 1 ? integer_parameter(params[0]) : 0;
  const std::int64_t size = count >= 2 ? integer_parameter(params[1]) : 0;
  type_statistics& t = stats_.types[type];
  ++t.clusters;
  if (size > 0) {
    t.defects = saturating_add(t.defects, size);
    t.largest = std::max(t.largest, size);
  }
  ++t.sizes[size];
  ++stats_.records;
}

cascade_statistics statistics_of(const run_state& state) {
  statistics_builder builder;
  builder.set_header(state);
  const auto count = static_cast<std::size_t>(std::max(state.defect_count, 0));
  for (std::size_t i = 0; i < count && i < state.defect.size(); ++i) {
    builder.add(state.defect[i].params.data(), state.defect[i].params.size());
  }
  return builder.result();
}

namespace {

// Exact: the start time as the shortest text that reads back to it, the
// box (integers) as integers.
std::string exact(double v) { return to_shortest(v); }
std::string whole(double v) { return std::to_string(static_cast<std::int64_t>(v)); }

void append(std::string& to, std::initializer_list<std::string_view> parts) {
  for (const std::string_view part : parts) to += part;
}

std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// A JSON string: quotes, backslashes and control characters escaped, UTF-8
// as it is. A byte that is not UTF-8 (file names are bytes) becomes the
// escape of U+DC80 + byte, as Python's os.fsdecode reads it, so the output
// is valid JSON and os.fsencode gives the name back.
std::string json_string(const std::string& text) {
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

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string statistics_table(const named_statistics& entry) {
  const cascade_statistics& s = entry.stats;
  std::string text = shown_bytes(entry.file) + ": " + std::to_string(s.records) + " records, ntypes " +
                     std::to_string(s.ntypes) + ", nparameters " + std::to_string(s.nparameters) +
                     ", start time " + exact(s.start_time) + ", box " + whole(s.box[0]) + " " +
                     whole(s.box[1]) + " " + whole(s.box[2]) + "\n";
  const std::vector<std::string> head = {"type", "clusters", "defects", "largest", "sizes"};
  std::vector<std::vector<std::string>> rows;
  for (const auto& [type, t] : s.types) {
    rows.push_back({std::to_string(type), std::to_string(t.clusters), std::to_string(t.defects),
                    std::to_string(t.largest), std::to_string(t.sizes.size())});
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
  text += line(head);
  for (const auto& row : rows) text += line(row);
  return text;
}

std::string statistics_json(const std::vector<named_statistics>& entries) {
  std::string text = "[";
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const cascade_statistics& s = entries[e].stats;
    text += e == 0 ? "\n" : ",\n";
    append(text, {"  {\"file\": ", json_string(entries[e].file), ", \"records\": ", std::to_string(s.records),
                  ", \"ntypes\": ", std::to_string(s.ntypes), ", \"nparameters\": ",
                  std::to_string(s.nparameters), ", \"start_time\": ", exact(s.start_time), ", \"box\": [",
                  whole(s.box[0]), ", ", whole(s.box[1]), ", ", whole(s.box[2]), "], \"types\": {"});
    bool first_type = true;
    for (const auto& [type, t] : s.types) {
      text += first_type ? "" : ", ";
      first_type = false;
      append(text, {"\"", std::to_string(type), "\": {\"clusters\": ", std::to_string(t.clusters),
                    ", \"defects\": ", std::to_string(t.defects),
                    ", \"largest\": ", std::to_string(t.largest), ", \"sizes\": {"});
      bool first_size = true;
      for (const auto& [size, n] : t.sizes) {
        text += first_size ? "" : ", ";
        first_size = false;
        append(text, {"\"", std::to_string(size), "\": ", std::to_string(n)});
      }
      text += "}}";
    }
    text += "}}";
  }
  return text + (entries.empty() ? "]\n" : "\n]\n");
}

std::string statistics_csv(const std::vector<named_statistics>& entries) {
  std::string text = "file,type,size,count\n";
  for (const named_statistics& e : entries) {
    const std::string file = csv_field(e.file);
    for (const auto& [type, t] : e.stats.types) {
      for (const auto& [size, n] : t.sizes) {
        append(text,
               {file, ",", std::to_string(type), ",", std::to_string(size), ",", std::to_string(n), "\n"});
      }
    }
  }
  return text;
}

namespace {

// Hands each record's parameters to a builder.
class statistics_sink final : public streaming_sink {
 public:
  explicit statistics_sink(statistics_builder& builder) noexcept : builder_(builder) {}
  void end_record(defect_class& d) override { builder_.add(d.params.data(), d.params.size()); }

 private:
  statistics_builder& builder_;
};

}  // namespace

statistics_report report_statistics(const std::vector<std::string>& files, statistics_form form) {
  statistics_report report;
  std::string& messages = form == statistics_form::table ? report.out : report.err;
  std::vector<named_statistics> entries;
  for (const std::string& file : files) {
    // Each record goes into the figures as it is read; none is kept.
    statistics_builder builder;
    run_state header;
    statistics_sink sink(builder);
    if (const status read = read_cascade_file_into(file, header, sink); !read) {
      messages += message_about(read.error(), file);
      messages += '\n';
      report.status = 1;
      continue;
    }
    builder.set_header(header);
    named_statistics entry{file, builder.result()};
    if (form == statistics_form::table) {
      report.out += statistics_table(entry);
    } else {
      entries.push_back(std::move(entry));
    }
  }
  if (form == statistics_form::json) report.out += statistics_json(entries);
  if (form == statistics_form::csv) report.out += statistics_csv(entries);
  return report;
}

}  // namespace cascade

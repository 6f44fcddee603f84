/*
 * Writes the report's JavaScript and HTML as strings. A row is made in two steps: row_of formats
 * what depends on the file alone, then report_table::line adds its part and its column numbers,
 * which depend on the rows before it. The table's text is head(), the lines in row order, then
 * tail(), which has to come last because the columns are known only after the last line. page_text
 * and notebook_cell put names, scripts and data into fixed page text.
 */
#include "analysis/report_text.hpp"

#include <algorithm>
#include <cctype>

#include <cascade/analysis/groups.hpp>
#include <cascade/analysis/report.hpp>

#include "analysis/json_text.hpp"
#include "analysis/report_assets.hpp"

namespace cascade::detail {

std::string names_object(const type_names& names) {
  std::string text = "{";
  for (const auto& [type, name] : names) {
    if (text.size() > 1) text += ',';
    text += '"';
    append_int(text, type);
    text += "\":" + json_string(name);
  }
  return text + "}";
}

std::string view_entry(const report_file& file, const type_names& names) {
  const axis_units& u = file.unit;
  std::string text = "{\"box\":[";
  for (int a = 0; a < 3; ++a) {
    if (a > 0) text += ',';
    append_int(text, static_cast<std::int64_t>(file.stats.box[a]));
  }
  text += "],\"unit\":[";
  for (int a = 0; a < 3; ++a) {
    if (a > 0) text += ',';
    text += json_float(u[a]);
  }
  text += "],\"records\":";
  // The count of all records, which may exceed that of the points: those stop at view_records.
  append_int(text, file.stats.records);
  text += ",\"names\":" + names_object(names) + ",\"points\":[";
  text += file.points.text;
  return text + "]}";
}

row_parts row_of(const std::string& path, const std::optional<std::string>& group,
                 const cascade_statistics& s) {
  row_parts row;
  // Ends inside the measures' array, which line() fills and closes. A missing group is a bare
  // null, distinct from a group named "null", which gets quotes.
  row.head = std::string("[")
                 .append(json_string(path))
                 .append(",")
                 .append(group ? json_string(*group) : std::string("null"))
                 .append(",")
                 .append(json_float(s.start_time))
                 .append(",[");
  for (const auto& [name, value] : measures_of(s)) {
    row.measures.emplace_back(name, value.whole ? std::to_string(value.count) : json_float(value.value));
  }
  for (const auto& [type, t] : s.types) {
    // Flat triples: type 1 with three clusters of size 2 and one of size 5 gives 1,2,3,1,5,1.
    for (const auto& [size, n] : t.sizes) {
      if (!row.sizes.empty()) row.sizes += ',';
      append_int(row.sizes, type);
      row.sizes += ',';
      append_int(row.sizes, size);
      row.sizes += ',';
      append_int(row.sizes, n);
    }
  }
  return row;
}

std::string_view report_table::head() noexcept { return "\"use strict\";\ncascadeData.rows = [\n"; }

std::string report_table::line(const row_parts& row, std::size_t part) {
  std::string line = rows_++ > 0 ? ",\n" : "";
  line += row.head;
  bool first = true;
  for (const auto& [name, value] : row.measures) {
    // A new name takes the next free number and a known one keeps its own, so columns_[n] is the
    // name numbered n. If the first row has measures a and b and the second b and c, they get 0, 1
    // and then 1, 2.
    const auto [at, fresh] = column_of_.try_emplace(name, columns_.size());
    if (fresh) columns_.push_back(name);
    if (!first) line += ',';
    first = false;
    append_int(line, static_cast<std::int64_t>(at->second));
    line += ',';
    line += value;
  }
  line += "],[";
  line += row.sizes;
  line += "],";
  append_int(line, static_cast<std::int64_t>(part));
  line += ']';
  return line;
}

std::string report_table::tail(bool grouped, const type_names& names, std::size_t parts) const {
  // Sorts column numbers and not the columns, as the lines already written refer to those numbers.
  // Columns b, a with a to be shown first give the order 1, 0.
  std::vector<std::size_t> order(columns_.size());
  for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return measure_before(columns_[a], columns_[b]); });
  std::string text = "\n];\ncascadeData.columns = [";
  for (std::size_t c = 0; c < columns_.size(); ++c)
    text.append(c ? "," : "").append(json_string(columns_[c]));
  text += "];\ncascadeData.order = [";
  for (std::size_t c = 0; c < order.size(); ++c) text.append(c ? "," : "").append(std::to_string(order[c]));
  text += "];\ncascadeData.grouped = ";
  text += grouped ? "true" : "false";
  text += ";\ncascadeData.names = " + names_object(names) +
          ";\ncascadeData.viewRecords = " + std::to_string(view_records) +
          ";\ncascadeData.parts = " + std::to_string(parts) + ";\ncascadeData.done = true;\n";
  return text;
}

std::string part_head(std::size_t k) {
  return "\"use strict\";\ncascadeData.views(" + std::to_string(k) + ", [\n";
}

namespace {

std::string html_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A name in a src attribute: percent-encoded but for the unreserved characters.
std::string url_escaped(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, since isalnum is undefined for most negative values and the shift below must give an
  // index from 0 to 15. A space, 0x20, becomes %20.
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 ||
        std::string_view("-_.~").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out.append({'%', hex[c >> 4], hex[c & 15]});
    }
  }
  return out;
}

}  // namespace

std::string page_text(const std::string& page, const std::string& folder) {
  std::string html = report_page_html();
  const auto fill = [&](std::string_view key, const std::string& value) {
    // Goes on after the inserted value, so that a value holding the key is not expanded again
    // without end.
    for (std::size_t at = html.find(key); at != std::string::npos; at = html.find(key, at + value.size())) {
      html.replace(at, key.size(), value);
    }
  };
  const std::size_t slash = page.find_last_of('/');
  fill("@TITLE@", html_escaped(slash == std::string::npos ? page : page.substr(slash + 1)));
  fill("@FOLDER@", url_escaped(folder));
  return html;
}

// The wrapper is called with `this` alone, which leaves define, module and exports undefined
// inside it. currentScript is taken first, while the script runs; without it, or an element before
// it, the page's last cell is used.
std::string notebook_cell(const std::string& libraries, const std::string& data) {
  // In a notebook, require.js may define `define`: the libraries run where
  // it is hidden, so that they set window.THREE as in the page.
  return "<div class=\"cascade-view-cell\" style=\"width:100%;height:420px;position:relative\"></div>\n"
         "<script>\n(function(define, module, exports){\nvar script = document.currentScript;\n" +
         libraries + report_view_js() +
         "\nvar cells = document.querySelectorAll('div.cascade-view-cell');\n"
         "var cell = script && script.previousElementSibling || cells[cells.length - "
         "1];\ncascadeView(cell, " +
         data + ");\n}).call(window);\n</script>\n";
}

}  // namespace cascade::detail

// The texts of the report page: its HTML, the rows of its table
// (table.js), each file's entry in a part of the views (views-K.js), and
// a notebook's cell.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cascade/analysis/statistics.hpp>
#include <cascade/conversion/lattice_unit.hpp>
#include <cascade/conversion/type_names.hpp>

#include "analysis/report_read.hpp"

namespace cascade::detail {

// {"1":"V","2":"I"}.
std::string names_object(const type_names& names);

// A file's view: {"box":[...],"unit":[...],"records":N,"names":{...},"points":[...]}.
std::string view_entry(const report_file& file, const type_names& names);

// A file's row, made on the thread that read it: all but its measures'
// column numbers and its part of the views, which its place decides.
struct row_parts {
  std::string head;                                           // [path, group, start time,
  std::vector<std::pair<std::string, std::string>> measures;  // name, value
  std::string sizes;                                          // type, size, count, ...
};
row_parts row_of(const std::string& path, const std::optional<std::string>& group,
                 const cascade_statistics& s);

// table.js, row by row in the files' order: each row
// [path, group, start time, [column, value, ...], [type, size, count, ...], part],
// a measure's column numbered as it first comes.
class report_table {
 public:
  [[nodiscard]] static std::string_view head() noexcept;
  [[nodiscard]] std::string line(const row_parts& row, std::size_t part);
  // The closing lines: the columns' names and order, the options the page
  // shows, the number of parts.
  [[nodiscard]] std::string tail(bool grouped, const type_names& names, std::size_t parts) const;

 private:
  std::map<std::string, std::size_t> column_of_;
  std::vector<std::string> columns_;
  std::size_t rows_ = 0;
};

// A part of the views: its head (part `k`), its entries with a ",\n"
// between them, its tail.
std::string part_head(std::size_t k);
inline constexpr std::string_view part_tail = "\n]);\n";

// The page, titled with the name of `page`, its scripts in `folder`.
std::string page_text(const std::string& page, const std::string& folder);

// A notebook's cell: the view of `data` (a view_entry), the libraries'
// text `libraries` (three.js and its controls) inside it.
std::string notebook_cell(const std::string& libraries, const std::string& data);

}  // namespace cascade::detail

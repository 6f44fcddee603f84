// What a report page is made of besides its data: its own HTML, style and
// scripts (built into the library from src/analysis/report/), and the
// libraries it copies from where Debian installs them.
#pragma once

#include <span>
#include <string>

namespace cascade::detail {

// The page; "@TITLE@" and "@FOLDER@" (the folder's name, as the page's
// scripts refer to it) are to be filled in.
const std::string& report_page_html();
const std::string& report_page_css();
// The table, the filters and the plots.
const std::string& report_page_js();
// The 3D view of one cascade: cascadeView(element, data), for the page and
// for a notebook's cell.
const std::string& report_view_js();

struct report_library {
  const char* name;     // its name in the page's folder
  const char* path;     // where Debian's package installs it
  const char* package;  // that package
};

// three.js, its orbit controls and plotly.js, in the order the page loads them.
std::span<const report_library> report_libraries();

}  // namespace cascade::detail

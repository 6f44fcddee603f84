// A page that shows a database of cascades in a browser: a table of every
// file and its measures (sortable, filterable), plots over the rows that
// pass the filters, and a 3D view of the cascade a click chooses.
//
// The page REPORT.html comes with a folder of its own beside it,
// REPORT_files/ (the name less ".html", then "_files"): the table's data,
// the views' data in parts of a few megabytes, and the JavaScript
// libraries copied from Debian's packages (three.js from libjs-three,
// plotly.js from python3-plotly). Everything is loaded with <script>, so
// the page works from file:// with no server and no network.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cascade/base/error.hpp>
#include <cascade/base/runtime.hpp>
#include <cascade/conversion/lattice_unit.hpp>
#include <cascade/conversion/run_state.hpp>
#include <cascade/conversion/type_names.hpp>
#include <cascade/files/file_stamp.hpp>

namespace cascade {

struct report_options {
  std::string page;  // the page's path
  // As statistics_options has them: the groups' expression and the unit
  // of the variances and of the views (none: each file's own, else 3.17).
  std::optional<std::string> group_by;
  std::optional<axis_units> lattice_unit;
  // The labels of the types in the views; each file's own noted names
  // where none are given.
  type_names names;
  // A file that cannot be read leaves no page (the default), or is left
  // out of it.
  bool skip_rejected = false;
  // Where given, set to the number of files a written page lists.
  std::size_t* files_listed = nullptr;
  std::atomic<std::size_t>* files_done = nullptr;
  std::atomic<std::int64_t>* bytes_done = nullptr;
};

// The most records a view draws of one file (the first ones); the page
// says so for a larger file.
inline constexpr std::int64_t view_records = 1000000;

// The folder of the page at `page`: "runs/report.html" -> "runs/report_files".
std::string report_folder(const std::string& page);

// The identities of the page and its folder where they exist: the outputs
// a listing of folders passes over (expand_folders).
std::vector<file_stamp> report_outputs(const std::string& page);

// Writes the page and its folder for `files`, read on the runtime's
// threads in one pass, each's statistics as cascade-stats --json gives
// them; returns the exit status. A file that cannot be read has its
// messages sent to err(), every file being read all the same, and then
// the page is not written (status 1), unless skip_rejected leaves it out
// (status 0). Nothing is changed either when the page cannot be written,
// a library is missing, or an input is the page or lies in its folder:
// err() gets the message, status 1. Files of an older page's views that
// the new one has no use for are removed from the folder.
int write_report(const std::vector<std::string>& files, const report_options& options, const runtime& run,
                 const std::function<void(std::string_view err)>& err);

// A page fragment that shows one cascade in 3D, the libraries it needs
// inside it (for a notebook's output cell): the same view as the page's.
result<std::string> cascade_view_html(const run_state& state, const type_names& names,
                                      const std::optional<axis_units>& unit = std::nullopt);

}  // namespace cascade

// The command line of cascade-stats.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <cascade/analysis/statistics.hpp>
#include <cascade/conversion/type_names.hpp>

namespace cascade_app {

struct stats_options {
  cascade::statistics_options statistics;
  std::vector<std::string> files;  // those named and those the lists name
  int progress = -1;               // --progress 1, --no-progress 0, else -1
  unsigned jobs = 1;               // -j as jobs_for resolves it (jobs.hpp)
  // --html PAGE: the page to write instead of printing, and the types' names.
  std::optional<std::string> html;
  cascade::type_names names;
};

// Fills `options` from the command line; returns -1 to go on, or the exit
// status, having printed the help, the version, a usage error or why a
// list of names could not be read.
int parse_stats_command_line(int argc, char** argv, stats_options& options);

}  // namespace cascade_app

// cascade-stats [--json|--csv] FILE...: the cluster statistics of cascade
// files, per defect type. Files are read as cascade-convert reads them and
// never changed; a rejected file gives the converter's messages (on
// standard output with the table, on standard error with --json and --csv,
// which keeps standard output parseable), and the others are still reported.
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <cascade/analysis/statistics.hpp>
#include <cascade/version.hpp>

#include "standard_streams.hpp"
#include "usage.hpp"

namespace {

constexpr const char* usage_text =
    "usage: cascade-stats [--json|--csv] FILE...\n"
    "\n"
    "Prints, per cascade file, its records, ntypes, nparameters, start time and\n"
    "box, and per defect type the clusters (records), the defects (the sum of\n"
    "the sizes, negative ones counted 0), the largest size and the number of\n"
    "distinct sizes. The files are not changed.\n"
    "\n"
    "  --json     a JSON array, one object per file, with the size histograms\n"
    "  --csv      one row per file, type and size: file,type,size,count\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Exit status: 0 when every file was read; 1 when any was rejected or could\n"
    "not be opened; 2 on a usage error.\n";

void put(std::FILE* stream, std::string_view text) { cascade_app::write_all(stream == stdout ? 1 : 2, text); }

int finish(int status) { return cascade_app::finish("cascade-stats", status); }

}  // namespace

static int run_tool(int argc, char** argv) {
  cascade_app::open_standard_descriptors();
  enum class form { table, json, csv } output = form::table;
  const auto set_form = [&](form f) {
    if (output != form::table && output != f) return false;
    output = f;
    return true;
  };
  std::vector<std::string> files;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && (arg == "--json" || arg == "--csv")) {
      if (!set_form(arg == "--json" ? form::json : form::csv)) {
        put(stderr, cascade_app::usage_error_text("cascade-stats", "--json and --csv exclude each other"));
        return finish(cascade_app::usage_status);
      }
    } else if (!options_done && (arg == "--help" || arg == "-h")) {
      put(stdout, usage_text);
      return finish(0);
    } else if (!options_done && arg == "--version") {
      put(stdout, std::string("cascade-stats ") + CASCADE_VERSION + "\n");
      return finish(0);
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      put(stderr, cascade_app::usage_error_text("cascade-stats", "unknown option " + std::string(arg)));
      return finish(cascade_app::usage_status);
    } else {
      files.emplace_back(arg);
    }
  }
  if (files.empty()) {
    put(stderr, cascade_app::usage_error_text("cascade-stats", "no file given"));
    return finish(cascade_app::usage_status);
  }
  const cascade::statistics_report report =
      cascade::report_statistics(files, output == form::json  ? cascade::statistics_form::json
                                        : output == form::csv ? cascade::statistics_form::csv
                                                              : cascade::statistics_form::table);
  put(stdout, report.out);
  put(stderr, report.err);
  return finish(report.status);
}

int main(int argc, char** argv) { return cascade_app::main_of("cascade-stats", run_tool, argc, argv); }

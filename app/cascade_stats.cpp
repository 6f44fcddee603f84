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

#include "command_line.hpp"
#include "standard_streams.hpp"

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
  std::vector<std::string> files;
  cascade_app::command_line args("cascade-stats", argc, argv);
  while (args.next()) {
    if (args.operand()) {
      files.emplace_back(args.arg());
    } else if (args.flag("--help", "-h")) {
      put(stdout, usage_text);
      return finish(0);
    } else if (args.flag("--version")) {
      put(stdout, std::string("cascade-stats ") + CASCADE_VERSION + "\n");
      return finish(0);
    } else if (args.flag("--json") || args.flag("--csv")) {
      const form asked = args.arg() == "--json" ? form::json : form::csv;
      if (output != form::table && output != asked) args.fail("--json and --csv exclude each other");
      output = asked;
    } else {
      args.unknown();
    }
  }
  if (!args.failed() && files.empty()) args.fail("no file given");
  if (args.failed()) {
    put(stderr, args.error_text());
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

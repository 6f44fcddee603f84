// cascade-stats [OPTIONS] FILE...: the cluster statistics of cascade
// files, per defect type, and their total. Files are read as cascade-convert reads them and
// never changed; a rejected file gives the converter's messages (on
// standard output with the table, on standard error with --json and --csv,
// which keeps standard output parseable), and the others are still reported.
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cascade/analysis/report.hpp>
#include <cascade/analysis/statistics.hpp>
#include <cascade/base/parallel.hpp>
#include <cascade/files/file_replace.hpp>

#include "progress.hpp"
#include "standard_streams.hpp"
#include "stats_options.hpp"

namespace {

void put(std::FILE* stream, std::string_view text) { cascade_app::write_all(stream == stdout ? 1 : 2, text); }

int finish(int status) { return cascade_app::finish("cascade-stats", status); }

}  // namespace

static int run_tool(int argc, char** argv) {
  cascade_app::open_standard_descriptors();
  cascade::claim_worker_threads();
  cascade_app::stats_options parsed;
  if (const int status = cascade_app::parse_stats_command_line(argc, argv, parsed); status >= 0) {
    return finish(status);
  }
  // A page under way is removed, not left half-written, by a signal.
  if (parsed.html) cascade::remove_new_files_on_signals();
  cascade::statistics_options& options = parsed.statistics;
  const std::vector<std::string>& files = parsed.files;
  std::optional<cascade_app::progress_line> line;
  if (files.size() > 1 && cascade_app::progress_wanted(parsed.progress)) {
    std::int64_t total = 0;
    for (const std::string& file : files) {
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0) total += st.st_size;
    }
    line.emplace("cascade-stats", "files", files.size(), total);
    options.files_done = &line->done;
    options.bytes_done = &line->bytes;
  }
  const cascade::runtime run(parsed.jobs);
  if (parsed.html) {
    cascade::report_options report;
    report.page = *parsed.html;
    report.group_by = options.group_by;
    report.lattice_unit = options.lattice_unit;
    report.names = parsed.names;
    report.files_done = options.files_done;
    report.bytes_done = options.bytes_done;
    const int status = cascade::write_report(files, report, run, [&](std::string_view err) {
      std::unique_lock<std::mutex> paused;
      if (line) paused = line->pause();
      put(stderr, err);
    });
    line.reset();
    return finish(status);
  }
  const int status =
      cascade::write_statistics(files, options, run, [&](std::string_view out, std::string_view err) {
        std::unique_lock<std::mutex> paused;
        if (line) paused = line->pause();
        put(stdout, out);
        put(stderr, err);
      });
  line.reset();
  return finish(status);
}

int main(int argc, char** argv) { return cascade_app::main_of("cascade-stats", run_tool, argc, argv); }

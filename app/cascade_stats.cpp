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

#include <cascade/analysis/statistics.hpp>
#include <cascade/version.hpp>

#include "command_line.hpp"
#include "jobs.hpp"
#include "progress.hpp"
#include "standard_streams.hpp"

namespace {

constexpr const char* usage_text =
    "usage: cascade-stats [OPTIONS] FILE...\n"
    "\n"
    "Prints, per cascade file, its records, ntypes, nparameters, start time and\n"
    "box, and per defect type the clusters (records), the defects (the sum of\n"
    "the sizes, negative ones counted 0), the largest size and the number of\n"
    "distinct sizes. The files are not changed; compressed ones (gzip, xz,\n"
    "zstd) are read as the text they hold.\n"
    "\n"
    "  --json               a JSON array, one object per file, with the size\n"
    "                       histograms\n"
    "  --csv                one row per file, type and size: file,type,size,count\n"
    "  --total              one more entry over every file read (JSON: \"file\":\n"
    "                       null and \"files\": N; CSV: an empty file field)\n"
    "  --total-only         only that entry\n"
    "  --files-from LIST    also read the files named in LIST, one per line ('-':\n"
    "                       standard input)\n"
    "  -0, --null           names in LIST end with a NUL byte, not a line break\n"
    "  -j, --jobs N         at most N files, or pieces of one large file, read at\n"
    "                       once (default: every core this process may use)\n"
    "  --progress, --no-progress\n"
    "                       a line of progress on standard error, or none\n"
    "                       (default: on a terminal)\n"
    "  --help               this text\n"
    "  --version            the version\n"
    "\n"
    "Exit status: 0 when every file was read; 1 when any was rejected or could\n"
    "not be opened; 2 on a usage error.\n";

void put(std::FILE* stream, std::string_view text) { cascade_app::write_all(stream == stdout ? 1 : 2, text); }

int finish(int status) { return cascade_app::finish("cascade-stats", status); }

}  // namespace

static int run_tool(int argc, char** argv) {
  cascade_app::open_standard_descriptors();
  cascade::statistics_options options;
  std::vector<std::string> files, lists;
  bool null_separated = false;
  std::uint64_t jobs = 0;
  int progress = -1;
  bool formed = false;
  cascade_app::command_line args("cascade-stats", argc, argv);
  std::string value;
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
      const auto asked =
          args.arg() == "--json" ? cascade::statistics_form::json : cascade::statistics_form::csv;
      if (formed && options.form != asked) args.fail("--json and --csv exclude each other");
      options.form = asked;
      formed = true;
    } else if (args.flag("--total")) {
      options.total = true;
    } else if (args.flag("--total-only")) {
      options.total_only = true;
    } else if (args.flag("--null", "-0")) {
      null_separated = true;
    } else if (args.flag("--progress") || args.flag("--no-progress")) {
      progress = args.arg() == "--progress" ? 1 : 0;
    } else if (args.option("--files-from", {}, "a list", value)) {
      lists.push_back(value);
    } else if (args.jobs_option(jobs)) {
      // read into jobs
    } else {
      args.unknown();
    }
  }
  for (const std::string& list : lists) {
    if (args.failed()) break;
    if (const cascade::status read = cascade_app::read_name_list(list, null_separated, files); !read) {
      put(stderr, cascade::message(read.error()) + "\n");
      return finish(1);
    }
  }
  if (!args.failed() && files.empty() && lists.empty()) args.fail("no file given");
  if (args.failed()) {
    put(stderr, args.error_text());
    return finish(cascade_app::usage_status);
  }
  options.jobs = cascade_app::jobs_for("cascade-stats", jobs);
  std::optional<cascade_app::progress_line> line;
  if (files.size() > 1 && cascade_app::progress_wanted(progress)) {
    std::int64_t total = 0;
    for (const std::string& file : files) {
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0) total += st.st_size;
    }
    line.emplace("cascade-stats", "files", files.size(), total);
    options.files_done = &line->done;
    options.bytes_done = &line->bytes;
  }
  const int status =
      cascade::write_statistics(files, options, [&](std::string_view out, std::string_view err) {
        std::unique_lock<std::mutex> paused;
        if (line) paused = line->pause();
        put(stdout, out);
        put(stderr, err);
      });
  line.reset();
  return finish(status);
}

int main(int argc, char** argv) { return cascade_app::main_of("cascade-stats", run_tool, argc, argv); }

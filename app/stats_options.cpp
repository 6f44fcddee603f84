/*
 * Reads the statistics tool's command line into stats_options and works out the list of files to
 * read. Options are collected first, then checked against each other, so their order on the
 * command line does not matter. Folders are expanded next and name lists read after them, both
 * adding to the same vector of files. A usage error is printed at the end with the usage status,
 * while a folder or list that cannot be read returns 1 at once. The thread count and lattice unit
 * are settled last, once nothing can fail.
 */
#include "stats_options.hpp"

#include <regex>

#include <cascade/analysis/report.hpp>
#include <cascade/files/file_list.hpp>
#include <string>
#include <string_view>

#include "command_line.hpp"
#include "jobs.hpp"
#include "lattice_options.hpp"
#include "standard_streams.hpp"

namespace cascade_app {

namespace {

constexpr const char* usage_head =
    "usage: cascade-stats [OPTIONS] FILE|FOLDER...\n"
    "\n"
    "Prints, per cascade file, its records, ntypes, nparameters, start time and\n"
    "box, and per defect type the clusters (records), the defects (the sum of\n"
    "the sizes, negative ones counted 0), the largest size, the number of\n"
    "distinct sizes and the fraction of the defects in clusters of two or more;\n"
    "and the spread of the defects: the principal variances of their positions\n"
    "(Angstrom^2, each axis unwrapped about its circular mean), with their\n"
    "linearity and planarity. The files are not changed; compressed ones (gzip,\n"
    "xz, zstd) are read as the text they hold. A folder stands for the files\n"
    "below it (in the order of their names; hidden ones passed over).\n"
    "\n"
    "  --json               a JSON array, one object per file, with the size\n"
    "                       histograms\n"
    "  --csv                one row per file, type and size: file,type,size,\n"
    "                       count, and the type's and the file's measures\n"
    "  --html PAGE          writes PAGE, a page for a browser: a table of the\n"
    "                       files (sort, filter), plots over the rows shown, and\n"
    "                       a 3D view of the row clicked; its data and scripts\n"
    "                       in a folder beside it (PAGE less .html, then _files),\n"
    "                       opened from disk with no server\n"
    "  --type-names LIST    with --html, the names of types in the view and\n"
    "                       the headings, such as 1=V,2=I (default: those the\n"
    "                       files note)\n"
    "  --lattice-unit U     Angstrom per lattice coordinate step, for the\n"
    "                       variances (UX,UY,UZ one per axis; default: the\n"
    "                       unit a file's comment zone notes, else 3.17)\n"
    "  --lattice bcc|fcc|sc|hcp\n"
    "                       with --lattice-constant A: a unit of A/2 (bcc,\n"
    "                       fcc), A (sc), or hcp's A/2, sqrt(3) A/6, c/2\n"
    "  --c-over-a R         hcp's c/a (default: ideal, 1.633)\n"
    "  --lattice-constant A alone: a unit of A\n"
    "  --group-by REGEX     the first group of REGEX (ECMAScript), searched in\n"
    "                       each file's path, names its group ('E([0-9]+)keV'):\n"
    "                       each group's summary of every measure (count, mean,\n"
    "                       median, quartiles, min, max) follows the files\n"
    "                       (JSON and the table)\n"
    "  --total              one more entry over every file read (JSON: \"file\":\n"
    "                       null and \"files\": N; CSV: an empty file field)\n"
    "  --total-only         only that entry\n"
    "  --files-from LIST    also read the files named in LIST, one per line ('-':\n"
    "                       standard input)\n"
    "  -0, --null           names in LIST end with a NUL byte, not a line break\n";

constexpr const char* usage_tail =
    "\n"
    "Exit status: 0 when every file was read; 1 when any was rejected or could\n"
    "not be opened; 2 on a usage error.\n";

// The help.
std::string usage_text() {
  // The column where the descriptions start in the fixed text above; change both together, or the
  // generated entries no longer line up.
  constexpr std::size_t column = 23;
  return std::string(usage_head) +
         help_entry(column, "-j, --jobs N",
                    {"at most N files, or pieces of one large file, read at",
                     "once (default: every core this process may use)"}) +
         progress_entry(column,
                        {"a line of progress on standard error, or none", "(default: on a terminal)"}) +
         help_and_version_entries(column) + usage_tail;
}

}  // namespace

int parse_stats_command_line(int argc, char** argv, stats_options& parsed) {
  // Both references point into `parsed`, so it is filled while the arguments are read, and holds
  // usable values only when -1 is returned.
  cascade::statistics_options& options = parsed.statistics;
  std::vector<std::string>& files = parsed.files;
  std::vector<std::string> lists;
  bool null_separated = false;
  common_options common;
  // Whether --json or --csv was given. The form alone cannot tell, as it has a value before any
  // option is read.
  bool formed = false;
  command_line args("cascade-stats", argc, argv);
  std::string value;
  lattice_options lattice;
  while (args.next()) {
    if (args.operand()) {
      files.emplace_back(args.arg());
    } else if (args.common(common)) {
      // read into common
    } else if (lattice.take(args)) {
      // read into lattice
    } else if (args.option("--group-by", {}, "a regular expression with a group", value)) {
      try {
        // The expression is compiled here only to test it, and what is kept is its text.
        // mark_count() counts capturing groups: 'E([0-9]+)keV' has one and passes, 'E[0-9]+keV'
        // has none, and neither does a (?: ) group.
        if (std::regex(value).mark_count() < 1) args.fail("--group-by needs a group, ( ), in its expression");
      } catch (const std::regex_error&) {
        args.fail("--group-by: '" + value + "' is not a regular expression");
      }
      options.group_by = value;
    } else if (args.option("--html", {}, "a page's path", value)) {
      parsed.html = value;
    } else if (args.option("--type-names", {}, "a list such as 1=V,2=I", value)) {
      cascade::result<cascade::type_names> names = cascade::parse_type_names(value);
      if (!names) {
        args.fail("--type-names: " + names.error().what);
      } else {
        parsed.names = std::move(names).value();
      }
    } else if (args.flag("--json") || args.flag("--csv")) {
      // The condition above is true for either flag, so the argument itself tells which one it
      // was.
      const auto asked =
          args.arg() == "--json" ? cascade::statistics_form::json : cascade::statistics_form::csv;
      // Giving the same form twice is accepted; only a change from one to the other is an error.
      if (formed && options.form != asked) args.fail("--json and --csv exclude each other");
      options.form = asked;
      formed = true;
    } else if (args.flag("--total")) {
      options.total = true;
    } else if (args.flag("--total-only")) {
      options.total_only = true;
    } else if (args.flag("--null", "-0")) {
      null_separated = true;
    } else if (args.option("--files-from", {}, "a list", value)) {
      // Lists are only noted here and read after the loop, so that a -0 placed after --files-from
      // still applies, and it applies to every list.
      lists.push_back(value);
    } else {
      args.unknown();
    }
  }
  // Answered before the checks and before any folder or list is touched, so help needs no file
  // argument.
  if (common.help || common.version) {
    write_all(1, asked_text("cascade-stats", common, usage_text));
    return 0;
  }
  lattice.check(args);
  if (!args.failed() && options.group_by && options.form == cascade::statistics_form::csv)
    args.fail("--group-by summarises groups in JSON and the table, not in --csv");
  // `formed` is tested rather than the form, so that an explicit --json or --csv is refused
  // whatever the default form is.
  if (!args.failed() && parsed.html && (formed || options.total || options.total_only))
    args.fail("--html writes a page: it takes no --json, --csv, --total or --total-only");
  // An empty path still counts as --html given, since the optional then holds an empty string; it
  // is refused here, before the page's outputs are worked out from it.
  if (!args.failed() && parsed.html && parsed.html->empty()) args.fail("--html needs a page's path");
  if (!args.failed() && !parsed.html && !parsed.names.empty())
    args.fail("--type-names names the types of --html's page");
  // The folders named stand for the files below them (a list names files);
  // a page written among its inputs is passed over, with its folder.
  if (!args.failed()) {
    const std::vector<cascade::file_stamp> outputs =
        parsed.html ? cascade::report_outputs(*parsed.html) : std::vector<cascade::file_stamp>{};
    // Runs before the lists are read, so only names from the command line are expanded, and names
    // from lists follow them in the order of files. A failure here concerns an input, not the
    // usage, hence status 1.
    cascade::result<std::vector<std::string>> listed = cascade::expand_folders(files, outputs);
    if (!listed) {
      write_all(2, cascade::message(listed.error()) + "\n");
      return 1;
    }
    files = std::move(listed).value();
  }
  for (const std::string& list : lists) {
    // Keeps a run with a usage error from reading its lists, which could mean waiting on standard
    // input.
    if (args.failed()) break;
    if (const cascade::status read = read_name_list(list, null_separated, files); !read) {
      write_all(2, cascade::message(read.error()) + "\n");
      return 1;
    }
  }
  // A list that turns out empty is no usage error: with --files-from given, the tool goes on with
  // no files.
  if (!args.failed() && files.empty() && lists.empty()) args.fail("no file given");
  if (args.failed()) {
    write_all(2, args.error_text());
    return usage_status;
  }

  parsed.jobs = jobs_for("cascade-stats", common.jobs);
  // Set only when a lattice option was given; otherwise it stays as it was, which leaves room for
  // the unit a file notes. The 3.17 passed here is never used, because given() means that unit()
  // finds a unit, a lattice or a constant first.
  if (lattice.given()) options.lattice_unit = lattice.unit(3.17);
  parsed.progress = common.progress;
  return -1;
}

}  // namespace cascade_app

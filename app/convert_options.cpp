/*
 * Turns the arguments of cascade-convert into options to run with, or into an exit status and the
 * text to print. The argument loop only records what was given; help, recorded errors, the name
 * lists and the checks of options against each other follow in that order, and the checks that
 * look at files come last. Below --output-dir, files, below and targets are filled in step, so one
 * index k serves all three, and target_of relies on it.
 */
#include "convert_options.hpp"

#include "command_line.hpp"
#include "jobs.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string_view>
#include <utility>

#include <cascade/base/error.hpp>
#include <cascade/files/file_stamp.hpp>
#include <cascade/files/output_place.hpp>

namespace cascade_app {

namespace {

constexpr const char* usage_head =
    "usage: cascade-convert [OPTIONS] FILE...\n"
    "\n"
    "Validates each cascade file and replaces it with its configuration input\n"
    "file. A file that is not valid, or cannot be replaced, stays as it was.\n"
    "\n"
    "  --check              validate only; write nothing\n"
    "  -o, --output PATH    write the conversion of the one FILE to PATH (replaced\n"
    "                       whole) and leave FILE as it is; '-' is standard output\n"
    "  --output-dir DIR     write each conversion to DIR, at the FILE's relative\n"
    "                       path (an absolute FILE by its name; a .gz, .xz or .zst\n"
    "                       suffix dropped), and leave every FILE as it is\n"
    "  --files-from LIST    also convert the files named in LIST, one per line\n"
    "                       ('-': standard input)\n"
    "  -0, --null           names in LIST end with a NUL byte, not a line break\n";

constexpr const char* usage_tail =
    "  --                   the arguments after it are files\n"
    "\n"
    "FILE '-' reads standard input (with --check or -o). With several files, a\n"
    "summary goes to standard error at the end.\n"
    "\n"
    "Exit status: 0 when every file was converted (or, with --check, is valid);\n"
    "1 otherwise; 2 on a usage error.\n";

// The help.
std::string usage_text() {
  // The literal parts of the help start their descriptions after 23 characters ("  --check" takes
  // 9, then 14 blanks), so the generated entries must use the same column to line up with them.
  constexpr std::size_t column = 23;
  return usage_head +
         help_entry(column, "-j, --jobs N",
                    {"at most N files, or pieces of one large file, read and",
                     "written at once (default: every core this process may",
                     "use); in place or below --output-dir, up to 64 more",
                     "files wait for their sync, on threads of their own"}) +
         help_entry(column, "-q, --quiet", {"no notice lines, no 'ok' lines"}) +
         progress_entry(column, {"a line of progress on standard error (files done,",
                                 "MB/s, time left), or none (default: on a terminal)"}) +
         help_and_version_entries(column) + usage_tail;
}

}  // namespace

parsed_command_line parse_command_line(int argc, char** argv) {
  convert_options options;
  std::vector<std::string> lists;
  bool null_separated = false;
  common_options common;
  command_line args("cascade-convert", argc, argv);
  // For the checks after the loop. Errors met inside the loop stay recorded in `args` and are
  // returned once it ends.
  const auto usage_error = [&](const std::string& why) {
    args.fail(why);
    return parsed_command_line{std::nullopt, usage_status, {}, args.error_text()};
  };
  std::string value;
  while (args.next()) {
    if (args.operand()) {
      options.files.emplace_back(args.arg());
    } else if (args.common(common)) {
      // read into common
    } else if (args.flag("--check")) {
      options.check = true;
    } else if (args.flag("--quiet", "-q")) {
      options.quiet = true;
    } else if (args.flag("--null", "-0")) {
      null_separated = true;
    } else if (args.option("--output", "-o", "a path", value)) {
      options.output = value;
    } else if (args.option("--output-dir", {}, "a folder", value)) {
      options.output_dir = value;
    } else if (args.option("--files-from", {}, "a list", value)) {
      // Only the name is kept here: --null may follow --files-from, and it holds for every list.
      lists.push_back(value);
    } else {
      args.unknown();
    }
  }
  // Tested before args.failed(), so a help or version request that was read gives status 0 even
  // beside a usage error.
  if (common.help || common.version)
    return {std::nullopt, 0, asked_text("cascade-convert", common, usage_text), {}};
  if (args.failed()) return {std::nullopt, usage_status, {}, args.error_text()};
  options.jobs = jobs_for("cascade-convert", common.jobs);
  options.progress = common.progress;
  // Set before the lists are read, so a list counts as several files even if it names one or none.
  options.several = options.files.size() > 1 || !lists.empty();
  // A list that cannot be read ends with status 1, not the usage status, and the first such list
  // ends the parse.
  for (const std::string& list : lists) {
    if (const cascade::status read = read_name_list(list, null_separated, options.files); !read) {
      return {std::nullopt, 1, cascade::message(read.error()) + "\n", {}};
    }
  }
  // Lists that name no file: a run of no files, as in cascade-stats.
  if (options.files.empty() && lists.empty()) return usage_error("no file given");
  // The count includes names from lists: -o with a list of exactly one name is accepted, with an
  // empty list refused.
  if (options.output && (options.files.size() != 1 || options.check)) {
    return usage_error("-o takes exactly one FILE and no --check");
  }
  if (options.output_dir && (options.output || options.check)) {
    return usage_error("--output-dir takes neither -o nor --check");
  }
  // Standard input has no file to replace and no name to use below --output-dir. A '-' that came
  // from a list is refused too.
  for (const std::string& file : options.files) {
    if (file == "-" && !options.output && !options.check) {
      return usage_error("standard input ('-') can be read with --check or -o only");
    }
  }
  if (options.check) options.repeats = cascade::read_once_repeats(options.files);
  const bool in_place = !options.check && !options.output && !options.output_dir;
  // The inputs' files, where each comes first: in place, a file given twice
  // would be replaced twice at once; below --output-dir, no output may be
  // one of them.
  std::map<std::pair<dev_t, ino_t>, std::size_t> inputs;
  // With --check or -o the condition is false from the start, so no file is looked at and the map
  // stays empty.
  for (std::size_t k = 0; (in_place || options.output_dir) && k < options.files.size(); ++k) {
    struct stat st {};
    // A name that stat cannot resolve has no identity to compare, so it is passed over and is no
    // usage error here. stat follows symbolic links, so a link and its target count as one file.
    if (::stat(options.files[k].c_str(), &st) != 0) continue;
    // emplace keeps the earlier entry: for a, b and a link to a, the third finds index 0, which
    // the message names.
    const auto [at, fresh] = inputs.emplace(std::pair{st.st_dev, st.st_ino}, k);
    if (!fresh && in_place) {
      return usage_error(cascade::shown_bytes(options.files[at->second]) + " and " +
                         cascade::shown_bytes(options.files[k]) + " are the same file given twice");
    }
  }
  if (options.output_dir) {
    // Two inputs that would write one output, through a link or not, are
    // refused before anything is written; an output whose path leads out of
    // DIR is compared with none, and refused when its file comes.
    const std::string& dir = *options.output_dir;
    std::map<cascade::output_identity, std::size_t> first;
    options.targets.reserve(options.files.size());
    for (std::size_t k = 0; k < options.files.size(); ++k) {
      // Both lists grow before any `continue`, so entry k belongs to file k even when its identity
      // is not found.
      options.below.push_back(relative_output(options.files[k]));
      options.targets.push_back((std::filesystem::path(dir) / options.below[k]).string());
      const cascade::result<cascade::output_identity> id = cascade::identity_beneath(dir, options.below[k]);
      if (!id) continue;
      // For example, /x/run.gz and y/../run.xz both come out as run.
      const auto [at, fresh] = first.emplace(*id, k);
      if (!fresh) {
        return usage_error("--output-dir: " + cascade::shown_bytes(options.files[at->second]) + " and " +
                           cascade::shown_bytes(options.files[k]) + " would both write " +
                           (options.targets[at->second] == options.targets[k]
                                ? cascade::shown_bytes(options.targets[k])
                                : "one file, " + cascade::shown_bytes(options.targets[at->second]) + " and " +
                                      cascade::shown_bytes(options.targets[k])));
      }
      // Nor may an output be an input of the run, itself or another.
      if (!id->rest.empty()) continue;
      // The key is device and inode alone, so only an identity whose rest is empty gets this far.
      // With --output-dir . the input run.txt would be its own output.
      const auto input = inputs.find({static_cast<dev_t>(id->device), static_cast<ino_t>(id->inode)});
      if (input == inputs.end()) continue;
      return usage_error(
          "--output-dir: " + cascade::shown_bytes(options.files[k]) + " would be written over " +
          (input->second == k ? std::string("itself")
                              : "the input " + cascade::shown_bytes(options.files[input->second])));
    }
  }
  return {std::move(options), 0, {}, {}};
}

std::string relative_output(const std::string& input) {
  namespace fs = std::filesystem;
  fs::path relative = fs::path(input).lexically_normal();
  // After normalising, ".." can remain only at the front of a relative path, so the first element
  // decides: a/../../b becomes ../b and is cut to b.
  const bool climbs = !relative.empty() && *relative.begin() == "..";
  if (relative.is_absolute() || climbs) relative = relative.filename();
  std::string name = relative.string();
  for (const std::string_view suffix : {".gz", ".xz", ".zst"}) {
    // A name that is nothing but a suffix keeps it: neither .gz nor a/.gz may end up without a
    // file name. The size test also keeps the index below in range.
    if (name.size() > suffix.size() && name.ends_with(suffix) &&
        name[name.size() - suffix.size() - 1] != '/') {
      name.resize(name.size() - suffix.size());
      // At most one suffix goes: run.xz.gz becomes run.xz.
      break;
    }
  }
  return name;
}

// The reference points into `options` and lives no longer than it does. The parser refuses -o
// together with --output-dir, so the order of the tests hides neither.
const std::string& target_of(const convert_options& options, std::size_t k) {
  if (options.output_dir) return options.targets[k];
  if (options.output) return *options.output;
  return options.files[k];
}

}  // namespace cascade_app

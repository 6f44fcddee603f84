// The command line of cascade-convert.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cascade_app {

struct convert_options {
  std::vector<std::string> files;
  bool check = false;
  bool quiet = false;
  std::optional<std::string> output;      // -o PATH; "-" is standard output
  std::optional<std::string> output_dir;  // --output-dir DIR
  std::vector<std::string> targets;       // with --output-dir: each file's output, in order
  std::vector<std::string> below;         // the same, relative to the --output-dir
  std::vector<bool> repeats;              // with --check: a read-once input given before
  unsigned jobs = 1;                      // -j as jobs_for resolves it (jobs.hpp)
  bool several = false;                   // more than one file, or a list: report a summary
  int progress = -1;                      // --progress 1, --no-progress 0, else -1
};

// What the command line asks for: options to run with, or an exit status
// with what to print (help, version, a usage error).
struct parsed_command_line {
  std::optional<convert_options> options;
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

parsed_command_line parse_command_line(int argc, char** argv);

// Where --output-dir puts the conversion of `input`, relative to its folder:
// the input's relative path (its base name for an absolute path or one
// that climbs with ".."), without a .gz, .xz or .zst suffix.
std::string relative_output(const std::string& input);

// The file `k` is converted to: its --output-dir target, -o's path, or itself.
const std::string& target_of(const convert_options& options, std::size_t k);

}  // namespace cascade_app

// The command line of cascade-convert.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cascade_app {

struct convert_options {
  std::vector<std::string> files;
  bool check = false;
  bool quiet = false;
  std::optional<std::string> output;  // -o PATH; "-" is standard output
  unsigned jobs = 0;                  // 0: every core the process may use
  bool several = false;               // more than one file, or a list: report a summary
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

}  // namespace cascade_app

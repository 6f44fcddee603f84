// Standard output and standard error as the tools use them: every write is
// checked, since they carry results (a conversion with -o -, statistics,
// the messages a script reads), and a run whose output was lost must not
// end with status 0.
#pragma once

#include <string_view>

namespace cascade_app {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, before
// the tool opens anything: otherwise a file it opens (a conversion under
// way) would take that number, and messages meant for the terminal would
// be written into it.
void open_standard_descriptors();

// Writes all of `text` to descriptor `fd` (1 or 2), retrying after
// signals; false, and the failure remembered for finish(), when it fails.
bool write_all(int fd, std::string_view text);

// Flushes standard output and standard error. When any write to them
// failed (a full disk, a closed pipe), says so on standard error where it
// still can, as "TOOL: cannot write standard output: REASON", and returns
// 1 in place of a `status` of 0; otherwise returns `status`.
int finish(std::string_view tool, int status);

// Runs a tool's `run(argc, argv)`; a run that needs more memory than there
// is ends with "TOOL: not enough memory" and status 1 (its new files are
// discarded on the way out, as on any other failure).
int main_of(std::string_view tool, int (*run)(int, char**), int argc, char** argv);

}  // namespace cascade_app

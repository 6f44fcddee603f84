// Runs a program as the tests' end-to-end checks need: captured output,
// exit status, and optional limits set in the child before it starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct process_result {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, if any
  std::string out;
  std::string err;
  long peak_kib = 0;  // maximum resident set size
};

struct process_options {
  std::string cwd;                 // working folder; empty for the current one
  std::function<void()> in_child;  // runs in the child just before exec
};

process_result run(const std::vector<std::string>& argv, const process_options& options = {});

// Starts `argv` with its standard output discarded, calls `meanwhile(pid)`
// once `delay` has passed (to signal it, or to change its files under it),
// and waits for it to end. Only `status` and `signal` are filled in; of
// `options`, only `in_child` is used.
process_result run_while(const std::vector<std::string>& argv, std::chrono::microseconds delay,
                         const std::function<void(pid_t)>& meanwhile, const process_options& options = {});

}  // namespace test_support

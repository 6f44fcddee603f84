// Peak resident memory of a program run on its own, as /usr/bin/time -v
// reports it. (Forked from a benchmark, a child's own figure would include
// the benchmark's memory at the fork.)
#pragma once

#include <string>
#include <vector>

namespace cascade_bench {

// Runs argv with standard output discarded and waits for it; true when it
// ended with status 0.
bool run_quietly(const std::vector<std::string>& argv);

// Runs argv (standard output discarded) under /usr/bin/time; returns its
// peak resident bytes, or -1 when it failed.
double peak_bytes(const std::vector<std::string>& argv);

}  // namespace cascade_bench

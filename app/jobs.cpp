/*
 * Turns the thread count asked for into the one to run with: on 8 cores, 0 gives 8, 20 stays 20,
 * and 100 becomes 32 with a note.
 */
#include "jobs.hpp"

#include <string>

#include <cascade/base/parallel.hpp>

#include "standard_streams.hpp"

namespace cascade_app {

unsigned jobs_for(std::string_view tool, std::uint64_t asked) {
  const unsigned cores = cascade::available_cores();
  if (asked == 0) return cores;
  const unsigned most = cores * jobs_per_core;
  if (asked <= most) return static_cast<unsigned>(asked);
  write_all(2, std::string(tool) + ": note: -j " + std::to_string(asked) + " lowered to " +
                   std::to_string(most) + " (" + std::to_string(jobs_per_core) + " per core)\n");
  return most;
}

}  // namespace cascade_app

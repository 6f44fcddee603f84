/*
 * Holds the process-wide run state, and empties it by assigning a fresh one.
 */
#include "conversion/run_state.hpp"

namespace cascade {

run_state& run = *new run_state;

void clear_run_state() { run = run_state{}; }

}  // namespace cascade

// The conversion's process-wide surface: the run state that a tool fills
// once and every writer reads, and the two steps of cascade-convert over it.
// These are the only functions of the conversion that print or end the
// process; everything else returns its result.
#pragma once

#include <string>

#include <cascade/conversion/run_state.hpp>

namespace cascade {

// The process-wide run state. Empty until a cascade file has been read.
// It is never destroyed: freeing millions of records one by one at exit
// would only delay the end of the process, which releases them at once.
extern run_state& run;

// Empties the run state, for tools that read several files in turn.
void clear_run_state();

// Fills the run state from the file at `path`. A rejected file prints its
// message on standard output and ends the process with status 1; a file
// that cannot be opened ends it with status 1 silently.
void read_ini_cascade(std::string path);

// Prints the notice line, then writes the configuration layout of the run
// state to `path`, replacing it whole or creating it, as often as it is
// called. The file the run was read from is replaced only if no other
// process changed it since. When the file cannot be written it prints an
// "ERROR:" line, leaves the file as it was and ends the process with
// status 1.
void save_config(std::string path);

}  // namespace cascade

// The run state: what a cascade file holds, filled once by the reader and
// read by every writer.
#pragma once

#include <cstdint>
#include <vector>

#include "conversion/defect_class.hpp"
#include "conversion/file_stamp.hpp"

namespace cascade {

struct run_state {
  double start_time = 0;                // simulation start time
  double sx = 0, sy = 0, sz = 0;        // box size along x, y, z
  std::int32_t ntypes = 0;              // number of defect types
  std::int32_t nparameters = 0;         // parameters per defect
  std::vector<defect_class> defect;     // the defect list, in input order
  std::int32_t defect_count = 0;        // records the writers visit
  file_stamp source;                    // the file this state was read from
};

// The process-wide run state. Empty until a cascade file has been read.
// It is never destroyed: freeing millions of records one by one at exit
// would only delay the end of the process, which releases them at once.
extern run_state& run;

// Empties the run state, for tools that read several files in turn.
void clear_run_state();

}  // namespace cascade

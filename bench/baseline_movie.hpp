// The two movie writers written the obvious way, as a yardstick: srand,
// rand and sincos for every point, std::ofstream and std::endl per line.
#pragma once

#include <string>

#include <cascade/conversion/run_state.hpp>

namespace cascade_bench {

void baseline_save_movie(const cascade::run_state& state, const std::string& base, double sim_time);
void baseline_save_lumeno(const cascade::run_state& state, const std::string& base, double sim_time,
                          bool header);

}  // namespace cascade_bench

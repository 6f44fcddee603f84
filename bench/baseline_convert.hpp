// The conversion written the obvious way, as a yardstick: stream extraction,
// a record of std::vectors, and std::endl after every line.
#pragma once

#include <string>

namespace cascade_bench {

// Converts the file at `path` in place; false if it is rejected.
bool baseline_convert(const std::string& path);

}  // namespace cascade_bench

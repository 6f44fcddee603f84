// How many threads a tool's -j asks for, and how many it gets.
#pragma once

#include <cstdint>
#include <string_view>

namespace cascade_app {

// `asked` (0: one per core), but at most jobs_per_core per core: more only
// cost memory and thread creation, and the system may refuse them. When it
// lowers the number it says so on standard error.
inline constexpr unsigned jobs_per_core = 4;
unsigned jobs_for(std::string_view tool, std::uint64_t asked);

}  // namespace cascade_app

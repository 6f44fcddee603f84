// Deterministic large cascade files for benchmarks: 3 types, 4 parameters,
// 3 pairs per record, about 38 bytes a record.
#pragma once

#include <cstdint>
#include <string>

namespace cascade_bench {

// Writes a cascade file of `records` records to `path`; the same arguments
// always give the same bytes.
void write_generated_cascade(const std::string& path, std::uint64_t records, std::uint64_t seed = 1);

}  // namespace cascade_bench

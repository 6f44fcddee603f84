// Reproducible cascade files of any size, for tests, fuzzing seeds and
// benchmarks: the same arguments always give the same bytes.
//
// Header "1e-07 / 65536 65536 65536 / 3 4"; every record is
//   x y z 3  1 TYPE  2 SIZE  3 ENERGY
// with TYPE in 0..3, SIZE in 1..max_size and ENERGY a value with three
// decimals, about 38 bytes a record.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

struct cascade_recipe {
  std::uint64_t records = 1000;
  std::uint64_t seed = 1;
  std::uint32_t max_size = 50;
};

std::string generated_cascade(const cascade_recipe& recipe);

// Writes generated_cascade(recipe) to `path`; throws when it cannot.
void write_generated_cascade(const std::string& path, const cascade_recipe& recipe);

}  // namespace test_support

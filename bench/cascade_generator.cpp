/*
 * Writes a fixed header and then one random record per line, all drawn from a single generator
 * state, so the order of the draws is part of the output.
 */
#include "cascade_generator.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace cascade_bench {

void write_generated_cascade(const std::string& path, std::uint64_t records, std::uint64_t seed) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path);
  std::fputs("generated cascade for benchmarks\n# end of comments\n1e-07\n65536 65536 65536\n3 4\n", f);
  // The + 1 gives seed 0 a nonzero state; from zero, xorshift would yield only zeros.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  auto next = [&state] {  // xorshift64*: fast and reproducible everywhere
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return (state * 0x2545F4914F6CDD1DULL) >> 32;
  };
  for (std::uint64_t i = 0; i < records; ++i) {
    // Separate declarators are evaluated left to right; calls placed inside the fprintf arguments
    // would have no fixed order.
    const auto x = next() % 65536, y = next() % 65536, z = next() % 65536;
    const auto type = next() % 4, size = 1 + next() % 50, energy = next() % 100000;
    // Energy is printed from integers: 12045 becomes 12.045.
    std::fprintf(f, "%u %u %u 3 1 %u 2 %u 3 %u.%03u\n", static_cast<unsigned>(x),
                 static_cast<unsigned>(y), static_cast<unsigned>(z), static_cast<unsigned>(type),
                 static_cast<unsigned>(size), static_cast<unsigned>(energy / 1000),
                 static_cast<unsigned>(energy % 1000));
  }
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace cascade_bench

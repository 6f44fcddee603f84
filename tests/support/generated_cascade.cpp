/*
 * Makes the text of a cascade file from a recipe: a fixed header, then one line per record, with
 * values drawn from a generator seeded by the recipe. Equal recipes give equal bytes. The writer
 * builds the whole text in memory before it opens the file, and throws if the file cannot be
 * created or written in full.
 */
#include "support/generated_cascade.hpp"

#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace test_support {

std::string generated_cascade(const cascade_recipe& recipe) {
  std::string text = "generated cascade\n# end of comments\n1e-07\n65536 65536 65536\n3 4\n";
  text.reserve(text.size() + recipe.records * 40);
  // The 1 keeps seed 0 from giving a zero state, which xorshift would never leave.
  std::uint64_t state = recipe.seed * 0x9E3779B97F4A7C15ULL + 1;
  auto next = [&state] {  // xorshift64*: fast and the same everywhere
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<std::uint32_t>((state * 0x2545F4914F6CDD1DULL) >> 32);
  };
  auto put = [&text](std::uint32_t v) {
    char digits[16];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  };
  for (std::uint64_t i = 0; i < recipe.records; ++i) {
    // The draws happen in the order written; reordering them changes the file that a seed gives.
    const std::uint32_t x = next() % 65536, y = next() % 65536, z = next() % 65536;
    // max_size must be at least 1, as the remainder by zero is undefined.
    const std::uint32_t type = next() % 4, size = 1 + next() % recipe.max_size;
    const std::uint32_t energy = next() % 100000;
    put(x), text += ' ', put(y), text += ' ', put(z), text += " 3 1 ", put(type);
    text += " 2 ", put(size), text += " 3 ", put(energy / 1000), text += '.';
    const std::uint32_t milli = energy % 1000;
    // Pads the thousandths to three digits: an energy of 12045 is written as 12.045, not 12.45.
    text += milli < 10 ? "00" : milli < 100 ? "0" : "", put(milli), text += '\n';
  }
  return text;
}

void write_generated_cascade(const std::string& path, const cascade_recipe& recipe) {
  const std::string text = generated_cascade(recipe);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path);
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first so that the file is closed even after a short write; buffered bytes may
  // also fail only here.
  if (std::fclose(f) != 0 || !written) throw std::runtime_error("cannot write " + path);
}

}  // namespace test_support

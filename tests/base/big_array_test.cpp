#include <cascade/base/big_array.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>

namespace {

using cascade::big_array;
using cascade::detail::big_block;

// Blocks around the sizes where the array leaves the heap for mappings of
// its own, and whose ends are not whole pages: each is written to its last
// byte and checked after the others were made and freed, which fails when a
// block is cut short or a free gives back more than its own.
TEST(BigArray, BlocksOfEverySizeHoldTheirValues) {
  for (const std::size_t bytes : {big_block - 6, big_block, big_block + 6, 3 * big_block + 4096 + 6}) {
    const std::size_t n = bytes / 6;
    big_array<std::array<std::uint16_t, 3>> a(n), b(n + 1);
    for (std::size_t i = 0; i < n; ++i) a[i] = {std::uint16_t(i), std::uint16_t(i >> 16), 7};
    std::fill(b.begin(), b.end(), std::array<std::uint16_t, 3>{1, 2, 3});
    { big_array<char> between(bytes, 'x'); }
    big_array<char> after(bytes, 'y');
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(a[i], (std::array<std::uint16_t, 3>{std::uint16_t(i), std::uint16_t(i >> 16), 7})) << bytes;
    }
    EXPECT_EQ(b.back(), (std::array<std::uint16_t, 3>{1, 2, 3}));
    EXPECT_EQ(after.back(), 'y');
    if (cascade::detail::maps_big_blocks && bytes >= big_block) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % big_block, 0U) << "starts on a huge page";
    }
  }
}

TEST(BigArray, GrowsAcrossTheMappedSizeKeepingItsValues) {
  big_array<std::uint32_t> grown;
  const std::size_t n = 3 * big_block / sizeof(std::uint32_t) + 5;
  for (std::size_t i = 0; i < n; ++i) grown.push_back(static_cast<std::uint32_t>(i));
  big_array<std::uint32_t> copy = grown;
  grown.resize(n / 3);  // and back into a smaller block
  grown.shrink_to_fit();
  std::vector<std::uint32_t> expected(n);
  std::iota(expected.begin(), expected.end(), 0U);
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), expected.begin(), expected.end()));
  EXPECT_TRUE(std::equal(grown.begin(), grown.end(), expected.begin(), expected.begin() + n / 3));
}

}  // namespace

#include <cascade/base/big_array.hpp>
#include <cascade/base/runtime.hpp>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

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
    if (bytes >= big_block) {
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

namespace {

// Whether the page at `p` is mapped: mincore fails on an unmapped one.
bool mapped(const void* p) {
  unsigned char in_core = 0;
  void* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) / 4096 * 4096);
  return ::mincore(page, 1, &in_core) == 0;
}

// Blocks given back to a scratch memory are handed out again, cut to the
// size asked for; a block none of them holds is gathered from their pages
// (moved, with what they held) and fresh ones; its end unmaps the rest.
TEST(BigArray, BlocksGivenBackToAScratchAreHandedOutAgainAndUnmappedAtItsEnd) {
  const std::size_t block = big_block / sizeof(std::uint32_t);
  const std::uint32_t* kept_at = nullptr;
  const cascade::runtime serial;
  {
    cascade::scratch memory(serial);
    const std::uint32_t* first = nullptr;
    {
      big_array<std::uint32_t> four = cascade::scratch_array<std::uint32_t>(memory, 4 * block);
      first = four.data();
    }
    big_array<std::uint32_t> one = cascade::scratch_array<std::uint32_t>(memory, block);
    big_array<std::uint32_t> two = cascade::scratch_array<std::uint32_t>(memory, block + 7);
    std::fill(one.begin(), one.end(), 1U);
    std::fill(two.begin(), two.end(), 2U);
    EXPECT_EQ(one.data(), first);
    EXPECT_EQ(two.data(), first + block);
    EXPECT_FALSE(mapped(first + 2 * block + block / 2))
        << "the pages past a cut block, to the next huge page";
    big_array<std::uint32_t> rest = cascade::scratch_array<std::uint32_t>(memory, block);
    EXPECT_EQ(rest.data(), first + 3 * block) << "cut from the rest, on a huge page";
    const std::uint32_t* freed_at = one.data();
    one = big_array<std::uint32_t>();
    big_array<std::uint32_t> larger = cascade::scratch_array<std::uint32_t>(memory, 2 * block);  // unset
    EXPECT_FALSE(mapped(freed_at)) << "the kept pages moved";
    EXPECT_EQ(larger.front(), 1U) << "the kept pages, at its start";
    std::fill(larger.begin(), larger.end(), 3U);
    EXPECT_TRUE(std::all_of(two.begin(), two.end(), [](std::uint32_t v) { return v == 2; }));
    kept_at = two.data();
    two = big_array<std::uint32_t>();
    EXPECT_TRUE(mapped(kept_at));
  }
  EXPECT_FALSE(mapped(kept_at)) << "what was kept goes at the scratch's end";
}

}  // namespace

namespace {

// An array's end that fills a quarter of a huge page or more lies on a huge
// page of its own, as its ordinary pages would cost a fault each; a
// shorter end lies on ordinary pages, so that the room past it to the next
// huge page is not taken. Either way its last byte holds its value.
TEST(BigArray, AnEndOfAQuarterOfAHugePageOrMoreTakesAWholeOne) {
  const std::pair<std::size_t, bool> ends[] = {
      {big_block / 4, true}, {big_block - 8192, true}, {big_block / 4 - 4096, false}, {1, false}};
  for (const auto& [end, whole] : ends) {
    SCOPED_TRACE(end);
    big_array<char> a(big_block + end, 'z');
    EXPECT_EQ(a.back(), 'z');
    EXPECT_EQ(mapped(a.data() + (big_block + end + 4095) / 4096 * 4096), whole) << "the page after its end";
  }
}

}  // namespace

namespace {

// Whether every page of [p, p + bytes) is in memory.
bool resident(const void* p, std::size_t bytes) {
  std::vector<unsigned char> in_core((bytes + 4095) / 4096);
  if (::mincore(const_cast<void*>(p), bytes, in_core.data()) != 0) return false;
  return std::all_of(in_core.begin(), in_core.end(), [](unsigned char c) { return (c & 1) != 0; });
}

// A fresh block of a scratch is touched at once, on the runtime's threads,
// before anything is written to it; the arrays made after one is given
// back are cut from its touched pages.
TEST(BigArray, AScratchsFreshBlocksAreTouchedOnTheThreadsAndHandedOn) {
  const std::size_t first = 3 * big_block + 4096, second = 2 * big_block;
  const cascade::runtime run(4);
  cascade::scratch memory(run);
  const char* was = nullptr;
  {
    big_array<char> a = cascade::scratch_array<char>(memory, first + second + big_block);
    EXPECT_TRUE(resident(a.data(), a.size()));
    was = a.data();
  }
  big_array<char> a = cascade::scratch_array<char>(memory, first);
  big_array<char> b = cascade::scratch_array<char>(memory, second);
  EXPECT_EQ(a.data(), was);
  EXPECT_EQ(b.data(), a.data() + 4 * big_block);
  EXPECT_TRUE(resident(b.data(), second));
  std::fill(a.begin(), a.end(), 'a');
  std::fill(b.begin(), b.end(), 'b');
  EXPECT_EQ(a.back(), 'a');
  EXPECT_EQ(b.front(), 'b');
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
namespace {

// Under the address checker, a big array's mapping past its end is
// poisoned: a write past it is caught, though the page is there.
TEST(BigArrayDeathTest, AWritePastABigArrayIsCaughtByTheAddressChecker) {
  big_array<char> a(big_block + 100);
  volatile char* const at = a.data();
  EXPECT_DEATH(at[big_block + 100] = 1, "AddressSanitizer");
}

}  // namespace
#endif

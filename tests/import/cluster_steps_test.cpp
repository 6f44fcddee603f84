// The clustering's steps on their own: the radix sort against a stable
// sort and the running sum against std::partial_sum, at 1, 2 and many
// threads, and the union-find's offsets and loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "import/cluster_steps.hpp"

namespace {

using cascade::big_array;
using cascade::detail::wide;

TEST(RadixSort, SortsStablyAsAStableSortDoes) {
  std::mt19937_64 rng(3);
  // Keys of few bits (one pass), many, a digit that every key shares
  // (a pass left out), and one with all 64.
  const std::uint64_t widths[] = {5, 30, (std::uint64_t{1} << 40) | 0xfff, ~std::uint64_t{0}};
  for (const std::uint64_t largest : widths) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{200000}}) {
      big_array<std::uint64_t> keys(n);
      big_array<std::uint32_t> order(n);
      for (std::size_t i = 0; i < n; ++i) {
        keys[i] = largest == widths[2] ? (rng() % 64) << 12
                                       : rng() % (largest == ~std::uint64_t{0} ? largest : largest + 1);
        order[i] = static_cast<std::uint32_t>(i);
      }
      std::vector<std::uint32_t> expected(n);
      std::iota(expected.begin(), expected.end(), 0u);
      std::stable_sort(expected.begin(), expected.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
      for (const unsigned jobs : {1u, 2u, 15u}) {
        big_array<std::uint64_t> k = keys;
        big_array<std::uint32_t> o = order;
        cascade::detail::radix_sort(k, o, largest, cascade::runtime(jobs));
        ASSERT_TRUE(std::equal(o.begin(), o.end(), expected.begin())) << largest << " " << n << " " << jobs;
        ASSERT_TRUE(std::is_sorted(k.begin(), k.end()));
        // The same keys in 32 bits, where they fit.
        if (largest > 0xffffffffU) continue;
        big_array<std::uint32_t> narrow(keys.begin(), keys.end());
        o = order;
        cascade::detail::radix_sort(narrow, o, largest, cascade::runtime(jobs));
        ASSERT_TRUE(std::equal(o.begin(), o.end(), expected.begin())) << largest << " " << n << " " << jobs;
        ASSERT_TRUE(std::equal(narrow.begin(), narrow.end(), k.begin(), k.end()));
      }
    }
  }
}

TEST(RunningSum, SumsEachElementWithThoseBeforeItOnAnyNumberOfThreads) {
  std::mt19937 rng(5);
  // Fewer elements than one range, a few ranges, and ranges of unequal ends.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{70000}, std::size_t{1000003}}) {
    big_array<std::uint32_t> values(n);
    for (std::uint32_t& v : values) v = rng() % 5;
    std::vector<std::uint32_t> expected(values.begin(), values.end());
    std::partial_sum(expected.begin(), expected.end(), expected.begin());
    for (const unsigned jobs : {1u, 2u, 15u}) {
      big_array<std::uint32_t> got = values;
      cascade::detail::running_sum(got, cascade::runtime(jobs));
      ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), expected.end())) << n << " " << jobs;
    }
  }
}

TEST(OffsetUnionFind, KeepsEachMembersOffsetAndFindsLoops) {
  // A chain 0 - 1 - 2 - 3 with steps of +1 in x, joined out of order.
  cascade::detail::offset_union_find groups(5, cascade::runtime(2));
  EXPECT_TRUE(groups.unite(2, 3, wide{1, 0, 0}));
  EXPECT_TRUE(groups.unite(0, 1, wide{1, 0, 0}));
  EXPECT_TRUE(groups.unite(1, 2, wide{1, 0, 0}));
  std::vector<std::uint32_t> attached;
  EXPECT_TRUE(groups.unite(4, 0, wide{0, -2, 5}, &attached));
  EXPECT_EQ(attached, std::vector<std::uint32_t>{4});  // the later root goes under the earlier
  wide to_root{};
  const std::uint32_t root = groups.find(3, to_root);
  EXPECT_EQ(root, 0u);
  EXPECT_EQ(to_root, (wide{3, 0, 0}));
  EXPECT_EQ(groups.find(4, to_root), 0u);
  EXPECT_EQ(to_root, (wide{0, 2, -5}));
  // The same link again agrees; one that disagrees closes a loop (3 lies at
  // +3, not -7: round a box of 10) and changes nothing.
  EXPECT_TRUE(groups.unite(0, 3, wide{3, 0, 0}));
  EXPECT_FALSE(groups.unite(0, 3, wide{-7, 0, 0}));
  EXPECT_EQ(groups.find(3, to_root), 0u);
  EXPECT_EQ(to_root, (wide{3, 0, 0}));
  EXPECT_FALSE(groups.overflowed());
}

}  // namespace

// Work handed on in order, at 1, 2 and many threads.
#include <cascade/base/parallel.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

namespace {

TEST(OrderedParallel, HandsEveryItemOnInOrderWithinTheWindow) {
  for (const unsigned jobs : {1u, 2u, 15u, 64u}) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2000}}) {
      for (const std::size_t window : {std::size_t{1}, std::size_t{3}, std::size_t{100}}) {
        std::atomic<std::size_t> produced{0};
        std::size_t consumed = 0, most_ahead = 0;
        std::vector<std::size_t> order;
        const bool all = cascade::ordered_parallel<std::size_t>(
            count, jobs, window,
            [&](std::size_t k) -> std::optional<std::size_t> {
              ++produced;
              return k * 3;
            },
            [&](std::size_t k, std::size_t&& item) {
              EXPECT_EQ(item, k * 3);
              order.push_back(k);
              most_ahead = std::max(most_ahead, produced.load() - ++consumed);
              return true;
            });
        EXPECT_TRUE(all);
        ASSERT_EQ(order.size(), count) << jobs << " " << window;
        for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(order[k], k);
        // Never more than the window (or one per thread) made ahead of the consumer.
        EXPECT_LE(most_ahead, std::max<std::size_t>(window, std::min<std::size_t>(jobs, count)) + 1);
      }
    }
  }
}

TEST(OrderedParallel, StopsAtAFailureOrWhenTheConsumerSaysSo) {
  for (const unsigned jobs : {1u, 2u, 15u}) {
    std::vector<std::size_t> order;
    const bool all = cascade::ordered_parallel<int>(
        500, jobs, 8, [&](std::size_t k) { return k == 123 ? std::nullopt : std::optional<int>(1); },
        [&](std::size_t k, int&&) {
          order.push_back(k);
          return true;
        });
    EXPECT_FALSE(all);
    EXPECT_EQ(order.size(), 123u) << jobs;
    order.clear();
    EXPECT_FALSE(cascade::ordered_parallel<int>(
        500, jobs, 8, [](std::size_t) { return std::optional<int>(1); },
        [&](std::size_t k, int&&) {
          order.push_back(k);
          return k < 40;
        }));
    EXPECT_EQ(order.size(), 41u) << jobs;
  }
}

}  // namespace

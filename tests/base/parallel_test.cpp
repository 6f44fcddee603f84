// Work in any order and handed on in order, at 1, 2 and many threads:
// every item once, in order where asked, failures and exceptions reaching
// the caller, and no thread started per call.
#include <cascade/base/parallel.hpp>
#include <cascade/base/runtime.hpp>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(OrderedParallel, HandsEveryItemOnInOrderWithinTheWindow) {
  for (const unsigned jobs : {1u, 2u, 15u, 64u}) {
    const cascade::runtime run(jobs);
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2000}}) {
      for (const std::size_t window : {std::size_t{1}, std::size_t{3}, std::size_t{100}}) {
        std::atomic<std::size_t> produced{0};
        std::size_t consumed = 0, most_ahead = 0;
        std::vector<std::size_t> order;
        const bool all = cascade::ordered_parallel<std::size_t>(
            count, run, window,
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
    const cascade::runtime run(jobs);
    std::vector<std::size_t> order;
    const bool all = cascade::ordered_parallel<int>(
        500, run, 8, [&](std::size_t k) { return k == 123 ? std::nullopt : std::optional<int>(1); },
        [&](std::size_t k, int&&) {
          order.push_back(k);
          return true;
        });
    EXPECT_FALSE(all);
    EXPECT_EQ(order.size(), 123u) << jobs;
    order.clear();
    EXPECT_FALSE(cascade::ordered_parallel<int>(
        500, run, 8, [](std::size_t) { return std::optional<int>(1); },
        [&](std::size_t k, int&&) {
          order.push_back(k);
          return k < 40;
        }));
    EXPECT_EQ(order.size(), 41u) << jobs;
  }
}

TEST(ParallelFor, RunsEveryItemOnceAndNestsInsideOrderedWork) {
  for (const unsigned jobs : {1u, 2u, 15u}) {
    const cascade::runtime run(jobs);
    std::vector<std::atomic<int>> seen(10000);
    cascade::parallel_for(seen.size(), run, [&](std::size_t k) { ++seen[k]; });
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const std::atomic<int>& n) { return n == 1; }))
        << jobs;
    // Work of each item on the threads too, as a file's read inside a batch.
    std::vector<std::size_t> sums;
    EXPECT_TRUE(cascade::ordered_parallel<std::size_t>(
        50, run, 4,
        [&](std::size_t k) -> std::optional<std::size_t> {
          std::vector<std::size_t> part(100);
          cascade::parallel_for(part.size(), run, [&](std::size_t i) { part[i] = k * i; });
          std::size_t sum = 0;
          for (const std::size_t p : part) sum += p;
          return sum;
        },
        [&](std::size_t, std::size_t&& sum) {
          sums.push_back(sum);
          return true;
        }));
    ASSERT_EQ(sums.size(), 50u);
    for (std::size_t k = 0; k < sums.size(); ++k) EXPECT_EQ(sums[k], k * 4950) << jobs;
  }
}

// Throws `thrown` from the work at item 77 (of a body, a producer or a
// consumer): it reaches the caller, with nothing hung and nothing ended.
TEST(Parallel, ExceptionsOfTheWorkReachTheCaller) {
  for (const unsigned jobs : {1u, 2u, 15u}) {
    const cascade::runtime run(jobs);
    SCOPED_TRACE(jobs);
    EXPECT_THROW(cascade::parallel_for(500, run,
                                       [](std::size_t k) {
                                         if (k == 77) throw std::bad_alloc();
                                       }),
                 std::bad_alloc);
    std::size_t consumed = 0;
    EXPECT_THROW(cascade::ordered_parallel<int>(
                     500, run, 8,
                     [](std::size_t k) -> std::optional<int> {
                       if (k == 77) throw std::runtime_error("produce");
                       return 1;
                     },
                     [&](std::size_t, int&&) { return ++consumed > 0; }),
                 std::runtime_error);
    EXPECT_LE(consumed, 77u);
    consumed = 0;
    EXPECT_THROW(cascade::ordered_parallel<int>(
                     500, run, 8, [](std::size_t) { return std::optional<int>(1); },
                     [&](std::size_t k, int&&) {
                       if (k == 77) throw std::bad_alloc();
                       return ++consumed > 0;
                     }),
                 std::bad_alloc);
    EXPECT_EQ(consumed, 77u);
    // The threads are still there for the next work.
    std::atomic<std::size_t> done{0};
    cascade::parallel_for(100, run, [&](std::size_t) { ++done; });
    EXPECT_EQ(done.load(), 100u);
  }
}

TEST(Parallel, NoCallStartsAThreadOfItsOwn) {
  // The system's thread ids of the threads that did the work of 200 calls:
  // threads started per call would each have a new one.
  std::mutex mutex;
  std::set<pid_t> ids;
  const auto note = [&] {
    const std::lock_guard lock(mutex);
    ids.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
  };
  const cascade::runtime run(4);
  for (int call = 0; call < 200; ++call) {
    cascade::parallel_for(64, run, [&](std::size_t) { note(); });
    (void)cascade::ordered_parallel<int>(
        64, run, 8,
        [&](std::size_t) {
          note();
          return std::optional<int>(1);
        },
        [](std::size_t, int&&) { return true; });
  }
  EXPECT_LE(ids.size(), std::size_t{cascade::available_cores()} + 4);
}

// Outside a program that claimed the workers, the pool's limit is its
// host's: work that asks for more threads than cores does not raise it for
// every oneTBB user in the process.
TEST(Parallel, TheHostsThreadLimitIsLeftAsItWas) {
  using oneapi::tbb::global_control;
  const std::size_t before = global_control::active_value(global_control::max_allowed_parallelism);
  std::atomic<int> ran{0};
  cascade::parallel_for(64, cascade::runtime(cascade::available_cores() + 8), [&](std::size_t) { ++ran; });
  EXPECT_EQ(ran.load(), 64);
  EXPECT_EQ(global_control::active_value(global_control::max_allowed_parallelism), before);
}

TEST(BackgroundTasks, RunBesideTheCallerAndHandTheirFailureToWait) {
  for (const unsigned jobs : {1u, 2u, 15u}) {
    const cascade::runtime run(jobs);
    SCOPED_TRACE(jobs);
    std::atomic<int> done{0};
    {
      cascade::background_tasks tasks(run);
      for (int t = 0; t < 8; ++t) tasks.run([&] { ++done; });
      // They run while this thread only waits for them (a reader's loop).
      while (done.load() < 8) std::this_thread::yield();
    }
    cascade::background_tasks failing(run);
    failing.run([] { throw std::runtime_error("task"); });
    failing.run([&] { ++done; });
    EXPECT_THROW(failing.wait(), std::runtime_error);
    EXPECT_EQ(done.load(), 9);
    failing.wait();  // the failure was handed over once
  }
}

}  // namespace

// The pool's threads stay in the parent: a child forked after parallel
// work runs its own on the calling thread, to the same results, on the
// runtime it was forked with and on one it makes.
TEST(Parallel, AForkedChildsWorkRunsWithoutThePool) {
  const cascade::runtime run(4);
  std::atomic<int> ran{0};
  cascade::parallel_for(64, run, [&](std::size_t) { ++ran; });
  ASSERT_EQ(ran.load(), 64);
  const pid_t child = ::fork();
  if (child == 0) {
    const cascade::runtime fresh(4);
    std::atomic<std::size_t> sum{0};
    cascade::parallel_for(1000, run, [&](std::size_t k) { sum += k; });
    cascade::parallel_for(1000, fresh, [&](std::size_t k) { sum += k; });
    std::size_t ordered = 0;
    const bool all = cascade::ordered_parallel<std::size_t>(
        100, run, 8, [](std::size_t k) { return std::optional<std::size_t>(k); },
        [&](std::size_t k, std::size_t&& v) { return ordered += (k == v), true; });
    bool background = false;
    {
      cascade::background_tasks tasks(run);
      tasks.run([&] { background = true; });
      tasks.wait();
    }
    ::_exit(sum == 2 * 499500 && run.jobs() == 1 && all && ordered == 100 && background ? 0 : 1);
  }
  int status = 0;
  // A hung child is the fault: killed after 20 s.
  for (int k = 0; k < 200 && ::waitpid(child, &status, WNOHANG) == 0; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (::waitpid(child, &status, WNOHANG) == 0 && ::kill(child, SIGKILL) == 0) {
    ::waitpid(child, &status, 0);
    FAIL() << "the forked child hung";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Two callers at once (two threads of a host, as Python's), each with a
// runtime of its own, each reach their own `jobs`: more than four bodies of
// two loops of jobs 4 run at once (all eight, given workers enough: a
// thread checker's are slow to come), where one arena shared by both
// callers held four.
TEST(Parallel, ConcurrentCallersEachGetTheirOwnThreads) {
  if (cascade::available_cores() < 8) GTEST_SKIP() << "fewer than 8 cores";
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, most = 0;
  const auto body = [&](std::size_t) {
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    // Each waits for all eight, or gives up after a while: no hang where
    // they cannot all run.
    changed.wait_for(lock, std::chrono::seconds(3), [&] { return most >= 8; });
    --running;
  };
  std::thread other([&] { cascade::parallel_for(4, cascade::runtime(4), body); });
  cascade::parallel_for(4, cascade::runtime(4), body);
  other.join();
  EXPECT_GT(most, 4);
}

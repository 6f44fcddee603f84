// Work on several threads: the processors this process may use, work done
// in any order (parallel_for), and work handed on in order
// (ordered_parallel). When the system refuses threads, fewer do the work.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <cascade/base/interruption.hpp>

namespace cascade {

// The number of processors this process may run on (at least 1).
unsigned available_cores() noexcept;

// Runs fn(k) for k in [0, count) on up to `jobs` threads, the calling
// thread among them, in no particular order.
template <class Fn>
void parallel_for(std::size_t count, unsigned jobs, Fn fn) {
  const std::size_t threads = std::min<std::size_t>(std::max(jobs, 1u), count);
  if (threads <= 1) {
    for (std::size_t k = 0; k < count; ++k) fn(k);
    return;
  }
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < count;) fn(k);
  };
  std::vector<std::jthread> pool;
  pool.reserve(threads);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the system refuses more threads: fewer do the work
    }
  }
  work();  // the calling thread takes its share
}

// Work done in parallel and handed on in order: produce(k) runs on up to
// `jobs` threads, at most `window` items ahead of the consumer, and
// consume(k, result) runs on the calling thread for k = 0, 1, ... in turn.
// The output is the same whatever the number of threads.
// produce: std::size_t -> std::optional<T> (empty: failed); consume:
// (std::size_t, T&&) -> bool (false: stop). True when every item was
// produced and consumed. When the system refuses threads, fewer do the
// work (none: the calling thread does it all). The calling thread's
// interruption check (base/interruption.hpp) stops it between items.
template <class T, class Produce, class Consume>
bool ordered_parallel(std::size_t count, unsigned jobs, std::size_t window, Produce produce,
                      Consume consume) {
  const auto in_turn = [&] {
    for (std::size_t k = 0; k < count; ++k) {
      if (interrupted()) return false;
      std::optional<T> item = produce(k);
      if (!item || !consume(k, std::move(*item))) return false;
    }
    return true;
  };
  const std::size_t threads = std::min<std::size_t>(std::max(jobs, 1u), count);
  if (threads <= 1) return in_turn();
  window = std::max(window, threads);
  // No lock: items are claimed by a counter, each result has a slot of its
  // own with a flag, and a thread sleeps only when what it waits for (its
  // turn in the window, the next item) has not come; small items would
  // otherwise have the threads queue on one mutex and wake each other.
  std::vector<std::optional<T>> done(count);
  std::vector<std::atomic<char>> ready(count);  // 1: done[k] holds item k, or nothing when it failed
  std::atomic<std::size_t> claimed{0}, consumed{0};
  std::atomic<bool> stopping{false};
  bool all = true;
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      try {
        pool.emplace_back([&] {
          for (;;) {
            const std::size_t k = claimed.fetch_add(1, std::memory_order_relaxed);
            if (k >= count) return;
            // Its turn comes once the consumer is within `window` of it.
            for (std::size_t c = consumed.load(std::memory_order_acquire); k >= c + window;
                 c = consumed.load(std::memory_order_acquire)) {
              if (stopping.load(std::memory_order_acquire)) return;
              consumed.wait(c, std::memory_order_acquire);
            }
            if (stopping.load(std::memory_order_acquire)) return;
            done[k] = produce(k);
            ready[k].store(1, std::memory_order_release);
            ready[k].notify_one();
          }
        });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: those started do the work
      }
    }
    if (pool.empty()) return in_turn();
    for (std::size_t k = 0; k < count && all; ++k) {
      if (interrupted()) {
        all = false;
        break;
      }
      ready[k].wait(0, std::memory_order_acquire);
      std::optional<T> item = std::move(done[k]);
      done[k].reset();
      consumed.store(k + 1, std::memory_order_release);
      consumed.notify_all();
      if (!item) {
        all = false;
        break;
      }
      all = consume(k, std::move(*item));
    }
    stopping.store(true, std::memory_order_release);
    // Wakes the threads that wait for their turn; they see the stop.
    consumed.fetch_add(count + window, std::memory_order_release);
    consumed.notify_all();
  }
  return all;
}

}  // namespace cascade

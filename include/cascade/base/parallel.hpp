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
// produced and consumed; the items before a failed one are consumed. When
// the system refuses threads, fewer do the work (none: the calling thread
// does it all). The calling thread's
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
  // Two conditions, so that a file made ready wakes only the consumer when
  // it waits for that very item, and a file consumed wakes one worker when
  // one waits for room: waking every thread per item costs more than small
  // items take.
  std::mutex mutex;
  std::condition_variable room, arrived;
  std::vector<std::optional<T>> done(count);
  std::vector<char> ready(count, 0);
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::size_t claimed = 0, consumed = 0, awaited = none, waiting_workers = 0;
  bool stopping = false, failed = false;
  bool all = true;
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      try {
        pool.emplace_back([&] {
          for (;;) {
            std::unique_lock lock(mutex);
            ++waiting_workers;
            room.wait(lock,
                      [&] { return stopping || failed || claimed == count || claimed < consumed + window; });
            --waiting_workers;
            if (stopping || failed || claimed == count) return;  // after a failure, nothing new is started
            const std::size_t k = claimed++;
            lock.unlock();
            std::optional<T> item = produce(k);
            lock.lock();
            if (!item) {
              failed = true;
              room.notify_all();  // the waiting workers leave
            }
            done[k] = std::move(item);
            ready[k] = 1;
            if (k == awaited) arrived.notify_one();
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
      std::optional<T> item;  // T need not be default-constructible
      {
        std::unique_lock lock(mutex);
        // Every item before a failed one was started, and is consumed.
        awaited = k;
        arrived.wait(lock, [&] { return ready[k] != 0; });
        awaited = none;
        if (!done[k]) {
          all = false;
          break;
        }
        item = std::move(done[k]);
        done[k].reset();
        consumed = k + 1;
        if (waiting_workers > 0) room.notify_one();  // one more item may be started
      }
      all = consume(k, std::move(*item));
    }
    const std::lock_guard lock(mutex);
    stopping = true;
    room.notify_all();
  }
  return all;
}

}  // namespace cascade

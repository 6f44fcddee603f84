// Work on several threads of a caller's runtime (base/runtime.hpp): work
// done in any order (parallel_for), work handed on in order
// (ordered_parallel), and tasks beside the caller (background_tasks). All of it runs on
// oneTBB, in the runtime's arena, work nested in it too. No call starts a
// thread of its own. An exception the work throws reaches the caller (the
// first one, the rest of the work given up); nothing hangs, nothing ends
// the process.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <cascade/base/interruption.hpp>
#include <cascade/base/runtime.hpp>

namespace cascade {

namespace detail {

// fn(k) for k in [0, count) in the runtime's arena, the calling thread among
// its threads.
void run_parallel_for(std::size_t count, const runtime& run, const std::function<void(std::size_t)>& fn);

// produce(k) in the runtime's arena, at most `window` items ahead of
// consume(k), which runs for k = 0, 1, ... in turn, one at a time; a false
// from either stops the work (nothing new is started, the items before it
// are consumed). False when it stopped; the calling thread's interruption
// check is asked between items.
bool run_ordered(std::size_t count, const runtime& run, std::size_t window,
                 const std::function<bool(std::size_t)>& produce,
                 const std::function<bool(std::size_t)>& consume);

}  // namespace detail

// Runs fn(k) for k in [0, count) on the runtime's threads, the calling
// thread among them, in no particular order.
template <class Fn>
void parallel_for(std::size_t count, const runtime& run, Fn fn) {
  if (run.jobs() <= 1 || count <= 1) {
    for (std::size_t k = 0; k < count; ++k) fn(k);
    return;
  }
  detail::run_parallel_for(count, run, [&](std::size_t k) { fn(k); });
}

// Work done in parallel and handed on in order: produce(k) runs on the
// runtime's threads, at most `window` items ahead of the consumer, and
// consume(k, result) runs for k = 0, 1, ... in turn, one at a time (on any
// of the threads). The output is the same whatever the number of threads.
// produce: std::size_t -> std::optional<T> (empty: failed); consume:
// (std::size_t, T&&) -> bool (false: stop). True when every item was
// produced and consumed; the items before a failed one are consumed. The
// calling thread's interruption check (base/interruption.hpp) stops it
// between items.
template <class T, class Produce, class Consume>
bool ordered_parallel(std::size_t count, const runtime& run, std::size_t window, Produce produce,
                      Consume consume) {
  if (run.jobs() <= 1 || count <= 1) {
    for (std::size_t k = 0; k < count; ++k) {
      if (interrupted()) return false;
      std::optional<T> item = produce(k);
      if (!item || !consume(k, std::move(*item))) return false;
    }
    return true;
  }
  // The items in flight are consecutive and at most `window`: item k has
  // slot k % window to itself until it is consumed.
  window = std::max<std::size_t>(window, 2);
  std::vector<std::optional<T>> slots(window);
  // The count consumed, read before a slot is filled again: what orders the
  // refill after the slot's last consumer in terms the thread checker sees
  // too (the pipeline hands tokens on through fences it does not follow).
  std::atomic<std::size_t> consumed{0};
  return detail::run_ordered(
      count, run, window,
      [&](std::size_t k) {
        (void)consumed.load(std::memory_order_acquire);
        std::optional<T>& slot = slots[k % window];
        slot = produce(k);
        return slot.has_value();
      },
      [&](std::size_t k) {
        std::optional<T>& slot = slots[k % window];
        const bool go_on = consume(k, std::move(*slot));
        slot.reset();
        consumed.fetch_add(1, std::memory_order_acq_rel);
        return go_on;
      });
}

// Tasks that run beside the calling thread on the runtime's threads, where
// its parallel calls run too (for a reader whose results a loop takes one
// by one): run() hands one over and returns at once; wait(), and the
// destructor, waits for every task handed over. A task that throws ends
// nothing else: wait() rethrows the first exception. Where the runtime has
// no arena (one thread, or a forked child), a task runs as it is handed over.
class background_tasks {
 public:
  explicit background_tasks(const runtime& run);
  // False where the pool has no threads beside the caller's (one core):
  // there a task handed over waits for wait().
  static bool available() noexcept;
  ~background_tasks();
  background_tasks(const background_tasks&) = delete;
  background_tasks& operator=(const background_tasks&) = delete;

  void run(std::function<void()> task);
  void wait();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace cascade

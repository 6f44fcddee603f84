// Work on several threads: the processors this process may use, work done
// in any order (parallel_for), and work handed on in order
// (ordered_parallel). All of it runs on oneTBB, in an arena of the calling
// thread's (one per thread count, made on first use and kept while the
// thread lives), so that concurrent callers (threads of a host such as
// Python) each reach their own `jobs`; work nested inside a parallel call
// runs in that call's arena where it has the threads asked for. No call
// starts a thread of its own. An exception the work throws reaches the
// caller (the first one, the rest of the work given up); nothing hangs,
// nothing ends the process.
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

namespace cascade {

// The number of processors this process may run on (at least 1).
unsigned available_cores() noexcept;

// For a program whose main owns the process (the tools), never for a
// library's host (Python, a simulation code): from now on each worker of
// the pool, as it joins the work, moves off the core of the thread that
// started it, and blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT, so that they
// reach the threads that started the work (a commit that holds them back
// on its own thread is then not cut short). Without it the library sets
// nothing on threads it does not own. Nothing raises oneTBB's limit on
// threads: work that waits on the disk waits on threads of its own
// (files/io_waiter.hpp).
void claim_worker_threads() noexcept;

namespace detail {

// `jobs`, or fewer where the process may not hold that many threads (under
// a limit on its address space, as each thread takes a stack and a heap of
// its own): at least 1. A thread that cannot be started would end the
// process from inside the pool. 1 in a child forked after the pool
// started, which has none of its threads.
unsigned threads_for(unsigned jobs) noexcept;

// fn(k) for k in [0, count) on the arena of `jobs` threads, the calling
// thread among them.
void run_parallel_for(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& fn);

// produce(k) on the arena of `jobs` threads, at most `window` items ahead
// of consume(k), which runs for k = 0, 1, ... in turn, one at a time; a
// false from either stops the work (nothing new is started, the items
// before it are consumed). False when it stopped; the calling thread's
// interruption check is asked between items.
bool run_ordered(std::size_t count, unsigned jobs, std::size_t window,
                 const std::function<bool(std::size_t)>& produce,
                 const std::function<bool(std::size_t)>& consume);

}  // namespace detail

// Runs fn(k) for k in [0, count) on up to `jobs` threads, the calling
// thread among them, in no particular order.
template <class Fn>
void parallel_for(std::size_t count, unsigned jobs, Fn fn) {
  jobs = detail::threads_for(jobs);
  if (jobs <= 1 || count <= 1) {
    for (std::size_t k = 0; k < count; ++k) fn(k);
    return;
  }
  detail::run_parallel_for(count, jobs, [&](std::size_t k) { fn(k); });
}

// Work done in parallel and handed on in order: produce(k) runs on up to
// `jobs` threads, at most `window` items ahead of the consumer, and
// consume(k, result) runs for k = 0, 1, ... in turn, one at a time (on any
// of the threads). The output is the same whatever the number of threads.
// produce: std::size_t -> std::optional<T> (empty: failed); consume:
// (std::size_t, T&&) -> bool (false: stop). True when every item was
// produced and consumed; the items before a failed one are consumed. The
// calling thread's interruption check (base/interruption.hpp) stops it
// between items.
template <class T, class Produce, class Consume>
bool ordered_parallel(std::size_t count, unsigned jobs, std::size_t window, Produce produce,
                      Consume consume) {
  jobs = detail::threads_for(jobs);
  if (jobs <= 1 || count <= 1) {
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
      count, jobs, window,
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

// Tasks that run beside the calling thread on its arena's threads for
// `jobs`, where parallel_for(..., jobs, ...) runs too (for a reader whose
// results a loop takes one by one): run() hands one over and returns at
// once; wait(), and the destructor, waits for every task handed over. A
// task that throws ends nothing else: wait() rethrows the first exception.
class background_tasks {
 public:
  // `jobs`: the threads of the pool, the caller's among them.
  explicit background_tasks(unsigned jobs);
  // False where the pool has no threads beside the caller's (one core):
  // there a task would run only in wait().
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

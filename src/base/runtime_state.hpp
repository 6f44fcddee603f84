// What a runtime holds, for the parallel algorithms (base/parallel.cpp).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <cascade/base/big_array.hpp>
#include <cascade/base/io_waiter.hpp>
#include <cascade/base/memory_budget.hpp>
#include <cascade/base/runtime.hpp>

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

namespace cascade {

namespace detail {

// `jobs`, or fewer where the process may not hold that many threads (under
// a limit on its address space, as each thread takes a stack and a heap of
// its own, or on the tasks of its pids cgroup): at least 1. A thread that
// cannot be started would end the process from inside the pool.
unsigned threads_for(unsigned jobs) noexcept;

// True in a child forked after the pool's threads started: it has none of
// them (oneTBB would wait for them for ever), and works on its own thread.
bool pool_left_behind() noexcept;

class worker_setup;
struct owned_arena;

}  // namespace detail

struct runtime::state {
  explicit state(unsigned jobs);
  ~state();

  unsigned jobs;                               // after the process's limits
  std::unique_ptr<detail::owned_arena> owned;  // where jobs > 1
  mutable std::once_flag scratch_made;
  mutable std::unique_ptr<scratch> memory;
  mutable std::once_flag copies_set;
  mutable std::unique_ptr<memory_budget> copies;
  mutable std::once_flag waiter_started;
  mutable std::unique_ptr<io_waiter> waiter;

  // The arena, noting the caller's core; nullptr where the work is serial.
  oneapi::tbb::task_arena* arena_for_work();
};

}  // namespace cascade

#include <cascade/base/parallel.hpp>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "base/runtime_state.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

namespace cascade {

namespace {

// fn in the runtime's arena; on the calling thread where it has none.
template <class Fn>
void in_arena(const runtime& run, Fn&& fn) {
  oneapi::tbb::task_arena* arena = run.internals().arena_for_work();
  if (arena == nullptr) {
    fn();
    return;
  }
  arena->execute(fn);
}

}  // namespace

void detail::run_parallel_for(std::size_t count, const runtime& run,
                              const std::function<void(std::size_t)>& fn) {
  // Isolated: a thread waiting for the items takes no other work meanwhile
  // (a task that waits for a loop to take its result would stall them).
  in_arena(run, [&] {
    oneapi::tbb::this_task_arena::isolate([&] {
      // One item a task, as the items are shares of work already.
      oneapi::tbb::parallel_for(
          oneapi::tbb::blocked_range<std::size_t>(0, count, 1),
          [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
            for (std::size_t k = r.begin(); k != r.end(); ++k) fn(k);
          },
          oneapi::tbb::simple_partitioner());
    });
  });
}

bool detail::run_ordered(std::size_t count, const runtime& run, std::size_t window,
                         const std::function<bool(std::size_t)>& produce,
                         const std::function<bool(std::size_t)>& consume) {
  struct item {
    std::size_t k = 0;
    bool made = false;
  };
  const std::thread::id caller = std::this_thread::get_id();
  // Only the calling thread has the interruption check it set.
  const auto heard = [&] { return std::this_thread::get_id() == caller && interrupted(); };
  std::atomic<bool> stopped{false};
  std::size_t next = 0;
  bool all = true;  // written by the last stage only
  in_arena(run, [&] {
    oneapi::tbb::this_task_arena::isolate([&] {
      oneapi::tbb::parallel_pipeline(
          window,
          oneapi::tbb::make_filter<void, std::size_t>(
              oneapi::tbb::filter_mode::serial_in_order,
              [&](oneapi::tbb::flow_control& flow) -> std::size_t {
                if (next == count || stopped.load(std::memory_order_relaxed) || heard()) {
                  flow.stop();
                  return 0;
                }
                return next++;
              }) &
              oneapi::tbb::make_filter<std::size_t, item>(oneapi::tbb::filter_mode::parallel,
                                                          [&](std::size_t k) {
                                                            if (stopped.load(std::memory_order_relaxed))
                                                              return item{k, false};
                                                            return item{k, produce(k)};
                                                          }) &
              oneapi::tbb::make_filter<item, void>(oneapi::tbb::filter_mode::serial_in_order, [&](item done) {
                if (!all) return;
                if (!done.made || heard() || !consume(done.k)) {
                  all = false;
                  stopped.store(true, std::memory_order_relaxed);
                }
              }));
    });
  });
  return all && next == count;
}

// The tasks are enqueued, which the arena's threads take up as they come
// free (a worker is found for them even where the arena has none), and
// counted, so that wait() need not join in.
struct background_tasks::state {
  explicit state(const runtime& run) : arena(run.internals().arena_for_work()) {}
  oneapi::tbb::task_arena* arena;  // nullptr: the tasks run as they are handed over
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t running = 0;
  std::exception_ptr failure;  // the first
};

background_tasks::background_tasks(const runtime& run) : state_(std::make_unique<state>(run)) {}

bool background_tasks::available() noexcept {
  return oneapi::tbb::info::default_concurrency() > 1 && !detail::pool_left_behind();
}

background_tasks::~background_tasks() {
  try {
    wait();
  } catch (...) {
    // The owner that wanted the exception called wait() itself.
  }
}

void background_tasks::run(std::function<void()> task) {
  state* s = state_.get();
  if (s->arena == nullptr) {
    try {
      task();
    } catch (...) {
      if (!s->failure) s->failure = std::current_exception();
    }
    return;
  }
  {
    const std::lock_guard lock(s->mutex);
    ++s->running;
  }
  s->arena->enqueue([s, task = std::move(task)] {
    std::exception_ptr failed;
    try {
      task();
    } catch (...) {
      failed = std::current_exception();
    }
    const std::lock_guard lock(s->mutex);
    if (failed && !s->failure) s->failure = failed;
    if (--s->running == 0) s->finished.notify_all();
  });
}

void background_tasks::wait() {
  std::unique_lock lock(state_->mutex);
  state_->finished.wait(lock, [&] { return state_->running == 0; });
  if (state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
}

}  // namespace cascade

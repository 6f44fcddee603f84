#include <cascade/base/parallel.hpp>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/process_limits.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

namespace cascade {

unsigned available_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// The pool's threads are not copied into a child a fork makes: there, once
// the parent had started them, work runs on the calling thread alone
// (oneTBB would wait for its threads for ever).
std::atomic<bool> pool_left_behind{false};
std::atomic<bool> pool_started{false};

void note_pool_started() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] {
      if (pool_started.load(std::memory_order_relaxed))
        pool_left_behind.store(true, std::memory_order_relaxed);
    });
    return true;
  }();
  (void)registered;
  pool_started.store(true, std::memory_order_relaxed);
}

}  // namespace

unsigned detail::threads_for(unsigned jobs) noexcept {
  if (pool_left_behind.load(std::memory_order_relaxed)) return 1;
  static const unsigned most = [] {
    unsigned threads = ~0u;
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
      // A thread's stack (8 MiB) and its heap arena (64 MiB), in half the space.
      constexpr rlim_t per_thread = rlim_t{72} << 20;
      threads = static_cast<unsigned>(std::clamp<rlim_t>(space.rlim_cur / 2 / per_thread, 1, ~0u));
    }
    // Half the tasks the pids cgroup (a Slurm job's, a container's) still
    // allows, the caller's thread beside them: the rest for the threads
    // that wait on the disk, and for what else the process starts.
    try {
      if (const std::optional<std::uint64_t> room = threads_allowed_now()) {
        threads =
            std::min<unsigned>(threads, static_cast<unsigned>(std::min<std::uint64_t>(*room / 2 + 1, ~0u)));
      }
    } catch (...) {
      // Unreadable: nothing known.
    }
    return threads;
  }();
  return std::clamp(jobs, 1u, most);
}

namespace {

// claim_worker_threads() was called: the program owns the pool's workers.
std::atomic<bool> workers_claimed{false};

// A worker woken onto the core of the thread that woke it shares that core
// with it until the scheduler moves one of them, which on a virtual
// machine of two cores can take a good part of a short run (the other
// core, halted, counts as busy; docs/performance.md). The worker moves
// itself to another core at once.
void leave_caller_core(int caller_core) noexcept {
  const int here = ::sched_getcpu();
  if (here < 0 || here != caller_core) return;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  cpu_set_t others = allowed;
  CPU_CLR(here, &others);
  if (::sched_setaffinity(0, sizeof others, &others) == 0) ::sched_setaffinity(0, sizeof allowed, &allowed);
}

// In a program that claimed the workers, each time a worker joins the
// arena: off the core of the arena's caller; and, the first time, the
// signals that end a program (and that a program handles, such as Ctrl-C)
// blocked, so that they go to the threads that started the work, never to
// the pool's: a step that holds them back on its own thread (a commit of
// several files) is then not cut short by one arriving on another.
class worker_setup final : public oneapi::tbb::task_scheduler_observer {
 public:
  worker_setup(oneapi::tbb::task_arena& arena, const std::atomic<int>& caller_core)
      : task_scheduler_observer(arena), caller_core_(caller_core) {
    observe(true);
  }
  ~worker_setup() override { observe(false); }

  void on_scheduler_entry(bool is_worker) override {
    thread_local bool quiet = false;
    if (!is_worker || !workers_claimed.load(std::memory_order_relaxed)) return;
    leave_caller_core(caller_core_.load(std::memory_order_relaxed));
    if (quiet) return;
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    quiet = true;
  }

 private:
  const std::atomic<int>& caller_core_;
};

// An arena of its caller's, and the core that caller last started work on.
struct owned_arena {
  oneapi::tbb::task_arena arena;
  std::atomic<int> caller_core{-1};
  worker_setup setup{arena, caller_core};
  explicit owned_arena(unsigned jobs) : arena(static_cast<int>(std::min(jobs, 1u << 16))) {
    arena.initialize();
  }
};

// The arenas of the calling thread, one per thread count, made on first use
// and kept while the thread lives: each caller (a tool's main, each thread
// of a Python host) has its own, so that concurrent callers each reach
// their `jobs`. The process's main thread keeps its own to the end, as a
// worker may still be in one while the process ends.
struct caller_arenas {
  std::map<unsigned, std::unique_ptr<owned_arena>> by_jobs;
  ~caller_arenas() {
    if (::getpid() != static_cast<pid_t>(::syscall(SYS_gettid))) return;
    // Kept where the process's end still reaches them.
    static auto* kept = new std::vector<std::unique_ptr<owned_arena>>;
    for (auto& [jobs, arena] : by_jobs) kept->push_back(std::move(arena));
  }
};

// The calling thread's arena of `jobs` threads, the calling one among them.
oneapi::tbb::task_arena& arena_of(unsigned jobs) {
  thread_local caller_arenas arenas;
  std::unique_ptr<owned_arena>& found = arenas.by_jobs[jobs];
  if (!found) {
    note_pool_started();
    found = std::make_unique<owned_arena>(jobs);
  }
  found->caller_core.store(::sched_getcpu(), std::memory_order_relaxed);
  return found->arena;
}

// fn inside the arena the work runs in: the one the calling thread works in
// already, where it has the threads asked for (work nested in a parallel
// loop, on any of its threads, stays in its arena), else the calling
// thread's own of `jobs` threads.
template <class Fn>
void in_arena(unsigned jobs, Fn&& fn) {
  if (oneapi::tbb::this_task_arena::current_thread_index() != oneapi::tbb::task_arena::not_initialized &&
      oneapi::tbb::this_task_arena::max_concurrency() >= static_cast<int>(std::min(jobs, 1u << 16))) {
    fn();
    return;
  }
  arena_of(jobs).execute(fn);
}

}  // namespace

void claim_worker_threads() noexcept { workers_claimed.store(true, std::memory_order_relaxed); }

void detail::run_parallel_for(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& fn) {
  // Isolated: a thread waiting for the items takes no other work meanwhile
  // (a task that waits for a loop to take its result would stall them).
  in_arena(jobs, [&] {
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

bool detail::run_ordered(std::size_t count, unsigned jobs, std::size_t window,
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
  in_arena(jobs, [&] {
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

// The tasks are enqueued, which the pool's threads take up as they come
// free (a worker is found for them even where the pool has none), and
// counted, so that wait() need not join in.
struct background_tasks::state {
  // In a forked child the pool is gone: the tasks run as they are handed over.
  explicit state(unsigned jobs)
      : arena(detail::threads_for(2) > 1 ? &arena_of(std::max(jobs, 1u)) : nullptr) {}
  oneapi::tbb::task_arena* arena;
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t running = 0;
  std::exception_ptr failure;  // the first
};

background_tasks::background_tasks(unsigned jobs) : state_(std::make_unique<state>(jobs)) {}

bool background_tasks::available() noexcept {
  return oneapi::tbb::info::default_concurrency() > 1 && detail::threads_for(2) > 1;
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

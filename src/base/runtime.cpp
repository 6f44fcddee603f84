#include <cascade/base/runtime.hpp>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/process_limits.hpp"
#include "base/runtime_state.hpp"

#include <oneapi/tbb/global_control.h>

namespace cascade {

namespace {

// Once the parent had started the pool's threads, a forked child works on
// its own thread.
std::atomic<bool> left_behind{false};
std::atomic<bool> pool_started{false};

void note_pool_started() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] {
      if (pool_started.load(std::memory_order_relaxed)) left_behind.store(true, std::memory_order_relaxed);
    });
    return true;
  }();
  (void)registered;
  pool_started.store(true, std::memory_order_relaxed);
}

// claim_worker_threads() was called: the program owns the pool's workers.
std::atomic<bool> workers_claimed{false};

}  // namespace

unsigned available_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

bool detail::pool_left_behind() noexcept { return left_behind.load(std::memory_order_relaxed); }

unsigned detail::threads_for(unsigned jobs) noexcept {
  if (pool_left_behind()) return 1;
  unsigned most = ~0u;
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
    // A thread's stack (8 MiB) and its heap arena (64 MiB), in half the space.
    constexpr rlim_t per_thread = rlim_t{72} << 20;
    most = static_cast<unsigned>(std::clamp<rlim_t>(space.rlim_cur / 2 / per_thread, 1, ~0u));
  }
  // Half the tasks the pids cgroup (a Slurm job's, a container's) still
  // allows, the caller's thread beside them: the rest for the threads that
  // wait on the disk, and for what else the process starts.
  try {
    if (const std::optional<std::uint64_t> room = threads_allowed_now()) {
      most = std::min<unsigned>(most, static_cast<unsigned>(std::min<std::uint64_t>(*room / 2 + 1, ~0u)));
    }
  } catch (...) {
    // Unreadable: nothing known.
  }
  return std::clamp(jobs, 1u, most);
}

namespace detail {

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

// The arena, the core its caller last started work on, and (in a program
// that claimed the workers) what sets each worker up as it joins.
struct owned_arena {
  std::atomic<int> caller_core{-1};
  oneapi::tbb::task_arena arena;
  std::optional<worker_setup> setup;
  explicit owned_arena(int concurrency) : arena(concurrency) {
    arena.initialize();
    if (workers_claimed.load(std::memory_order_relaxed)) setup.emplace(arena, caller_core);
  }
};

}  // namespace detail

void claim_worker_threads() noexcept { workers_claimed.store(true, std::memory_order_relaxed); }

runtime::state::state(unsigned wanted) : jobs(wanted <= 1 ? 1 : detail::threads_for(wanted)) {
  if (jobs <= 1) return;
  note_pool_started();
  // No more than oneTBB's limit (one a core, or what the host set), which
  // only a program may raise: an arena beyond it would not get the
  // workers, and oneTBB would say so on the terminal.
  using oneapi::tbb::global_control;
  const auto limit = static_cast<unsigned>(
      std::max<std::size_t>(1, global_control::active_value(global_control::max_allowed_parallelism)));
  owned = std::make_unique<detail::owned_arena>(static_cast<int>(std::min(jobs, limit)));
}

// The waiter's tasks end first, then the arena. One whose workers are set
// up by an observer is kept to the process's end (a tool's one runtime):
// oneTBB may still hold the observer for a worker that was in the arena.
runtime::state::~state() {
  waiter.reset();
  memory.reset();
  if (owned && owned->setup) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::unique_ptr<detail::owned_arena>>;
    const std::lock_guard lock(mutex);
    kept->push_back(std::move(owned));
  }
}

oneapi::tbb::task_arena* runtime::state::arena_for_work() {
  if (!owned || detail::pool_left_behind()) return nullptr;
  owned->caller_core.store(::sched_getcpu(), std::memory_order_relaxed);
  return &owned->arena;
}

runtime::runtime(unsigned jobs) : state_(std::make_unique<state>(jobs)) {}

runtime::~runtime() = default;

unsigned runtime::jobs() const noexcept { return detail::pool_left_behind() ? 1 : state_->jobs; }

scratch& runtime::scratch_memory() const {
  std::call_once(state_->scratch_made, [&] { state_->memory = std::make_unique<scratch>(*this); });
  return *state_->memory;
}

memory_budget& runtime::copies() const {
  std::call_once(state_->copies_set,
                 [&] { state_->copies = std::make_unique<memory_budget>(detail::memory_for_copies()); });
  return *state_->copies;
}

io_waiter& runtime::waiter() const {
  std::call_once(state_->waiter_started,
                 [&] { state_->waiter = std::make_unique<io_waiter>(io_waiter::most_waiting); });
  return *state_->waiter;
}

}  // namespace cascade

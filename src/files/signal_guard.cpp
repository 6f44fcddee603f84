#include "files/signal_guard.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <new>

#include "files/file_size_signal.hpp"

namespace cascade {

namespace {

// While a new file has a name, a terminating signal removes it before the
// process ends. The names live where the handler can read them without
// taking a lock or allocating: a table of slots in chunks, the first static
// and the others allocated as more names are under way at once (one per
// movie format, one per file of a batch that waits for its sync) and kept
// for the life of the process. A slot is claimed before its name is made,
// then filled and armed with its folder, and disarmed before the rename, so
// the handler never removes anything else and no name is ever unguarded.
constexpr int slots_per_chunk = 64;
constexpr int max_chunks = 1024;  // 65,536 names at once
constexpr int slot_free = -1, slot_claimed = -2;

struct slot_chunk {
  char name[slots_per_chunk][PATH_MAX + 1];
  std::atomic<int> dir[slots_per_chunk];
  slot_chunk() noexcept {
    for (auto& d : dir) d.store(slot_free);
  }
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");
static_assert(std::atomic<slot_chunk*>::is_always_lock_free, "the signal handler reads the chunks");

slot_chunk first_chunk;
std::atomic<slot_chunk*> chunks[max_chunks] = {&first_chunk};

// Steps that make, move or remove a new file's name run with the signals
// held on their own thread; a signal handled on another thread meanwhile
// waits for them to end (they are a few quick system calls), so that it
// sees every name they leave, and steps that would start after it do not.
std::atomic<int> naming_steps{0};
std::atomic<bool> ending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets the flag");

// held_signals alive, on any thread, and a signal that came meanwhile on
// another thread: it is raised again when the last of them ends.
std::atomic<int> holding{0};
std::atomic<int> deferred{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler defers a signal");

extern "C" void remove_pending_and_die(int sig) {
  if (holding.load() != 0) {
    deferred.store(sig);
    // Unless the holding ended meanwhile and did not see it: then it is ours.
    if (holding.load() != 0 || deferred.exchange(0) == 0) return;
  }
  ending.store(true);
  while (naming_steps.load() != 0) {
  }
  for (auto& chunk : chunks) {
    slot_chunk* c = chunk.load();
    if (c == nullptr) break;
    for (int i = 0; i < slots_per_chunk; ++i) {
      const int dir = c->dir[i].load();
      if (dir >= 0) ::unlinkat(dir, c->name[i], 0);
    }
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Set once by remove_new_files_on_signals(); read by every replacement.
std::atomic<bool> handling_signals{false};

constexpr int terminating[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The handlers in place while any guard lives, and those they replaced.
std::mutex handlers_mutex;
int handler_users = 0;
struct sigaction saved_handlers[std::size(terminating) + 1]{};

std::atomic<int>& slot_dir(int slot) noexcept {
  return chunks[slot / slots_per_chunk].load()->dir[slot % slots_per_chunk];
}

}  // namespace

// Claims a free slot, adding a chunk when all are taken; -1 when the table
// is full (the caller then makes no name).
int detail::claim_slot() noexcept {
  for (int c = 0; c < max_chunks; ++c) {
    slot_chunk* chunk = chunks[c].load();
    if (chunk == nullptr) {
      auto* fresh = new (std::nothrow) slot_chunk;
      if (fresh == nullptr) return -1;
      if (chunks[c].compare_exchange_strong(chunk, fresh)) {
        chunk = fresh;
      } else {
        delete fresh;  // another thread added this chunk first
      }
    }
    for (int i = 0; i < slots_per_chunk; ++i) {
      int expected = slot_free;
      if (chunk->dir[i].compare_exchange_strong(expected, slot_claimed)) return c * slots_per_chunk + i;
    }
  }
  return -1;
}

// Arms a claimed slot: from now on a signal removes `name` in `dir`.
void detail::arm_slot(int slot, int dir, const std::string& name) noexcept {
  slot_chunk* chunk = chunks[slot / slots_per_chunk].load();
  std::snprintf(chunk->name[slot % slots_per_chunk], PATH_MAX + 1, "%s", name.c_str());
  slot_dir(slot).store(dir);
}

// Back to claimed: the name is about to go (a rename), and may be armed again.
void detail::unarm_slot(int slot) noexcept { slot_dir(slot).store(slot_claimed); }

void detail::free_slot(int& slot) noexcept {
  if (slot >= 0) slot_dir(slot).store(slot_free);
  slot = -1;
}

void remove_new_files_on_signals() { handling_signals.store(true); }

bool detail::signals_handled() noexcept { return handling_signals.load(); }

held_signals::held_signals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : terminating) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  holding.fetch_add(1);
}

held_signals::~held_signals() {
  const int sig = holding.fetch_sub(1) == 1 ? deferred.exchange(0) : 0;
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  // One that another thread took meanwhile: sent to the process again, for
  // a thread that does not block it (this one may, for good: a worker of
  // a pool that keeps such signals off its threads).
  if (sig != 0) ::kill(::getpid(), sig);
}

detail::signal_guard::signal_guard() : active_(handling_signals.load()) {
  if (!active_) return;
  const std::lock_guard lock(handlers_mutex);
  if (handler_users++ != 0) return;
  struct sigaction action {};
  action.sa_handler = remove_pending_and_die;
  sigemptyset(&action.sa_mask);
  // A signal the program was started with ignored (a background job's
  // SIGINT, nohup's SIGHUP) stays ignored: the user asked not to be ended by it.
  for (std::size_t i = 0; i < std::size(terminating); ++i) {
    ::sigaction(terminating[i], nullptr, &saved_handlers[i]);
    if (saved_handlers[i].sa_handler != SIG_IGN) ::sigaction(terminating[i], &action, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, &saved_handlers[std::size(terminating)]);
}

detail::signal_guard::~signal_guard() {
  if (!active_) return;
  const std::lock_guard lock(handlers_mutex);
  if (--handler_users != 0) return;
  for (std::size_t i = 0; i < std::size(terminating); ++i) {
    ::sigaction(terminating[i], &saved_handlers[i], nullptr);
  }
  ::sigaction(SIGXFSZ, &saved_handlers[std::size(terminating)], nullptr);
}

detail::naming_step::naming_step() noexcept { naming_steps.fetch_add(1); }
detail::naming_step::~naming_step() { naming_steps.fetch_sub(1); }
bool detail::naming_step::process_ending() noexcept { return ending.load(); }

}  // namespace cascade

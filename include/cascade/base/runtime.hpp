// What a caller lends the library for its work: a tool's main makes one
// runtime for the run, a Python call (or object) one of its own. It holds
//  - an arena of `jobs` threads, the caller's among them, in which every
//    parallel call given it runs (work nested in one too), so that
//    concurrent callers, each with a runtime of its own, each reach their
//    own `jobs`;
//  - a waiter for syncs and commits (base/io_waiter.hpp), started on first
//    use;
//  - the scratch memory that the phases of its work hand on to each other
//    (base/big_array.hpp), made on first use;
//  - the memory its work may hold at once in copies of decompressed files
//    (base/memory_budget.hpp): a quarter of what the process may use (its
//    memory cgroup's limit, its address-space limit, the memory available).
// The library keeps no runtime of its own: every function that may work on
// several threads takes one, and an object that works later (a reader of
// frames) keeps the one it was given, which must outlive it. The caller's
// interruption check is its thread's (base/interruption.hpp), set for the
// length of a call.
#pragma once

#include <cstddef>
#include <memory>

namespace cascade {

class io_waiter;
class memory_budget;
class scratch;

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
// (base/io_waiter.hpp).
void claim_worker_threads() noexcept;

class runtime {
 public:
  // `jobs` threads (fewer where the process may not start them: an
  // address-space limit, a pids cgroup); one costs nothing to make.
  explicit runtime(unsigned jobs = 1);
  ~runtime();
  runtime(const runtime&) = delete;
  runtime& operator=(const runtime&) = delete;

  // The threads the work may use, at least 1; 1 in a child forked after
  // the pool's threads started (the child has none of them).
  [[nodiscard]] unsigned jobs() const noexcept;

  // The waiter for syncs and commits, started on first use (from any thread).
  [[nodiscard]] io_waiter& waiter() const;

  // The budget of the copies of decompressed files, shared by the files
  // the work decompresses at once.
  [[nodiscard]] memory_budget& copies() const;

  // The scratch memory of its work (a clustering's arrays), made on first
  // use (from any thread) and given back as the runtime ends.
  [[nodiscard]] scratch& scratch_memory() const;

  struct state;  // the arena and the waiter (base/parallel.cpp)
  [[nodiscard]] state& internals() const noexcept { return *state_; }

 private:
  std::unique_ptr<state> state_;
};

}  // namespace cascade

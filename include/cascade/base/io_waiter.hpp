// Threads that wait on the disk for the work that computes: a sync and
// commit of a written file takes far longer than writing it (the disk
// confirms many at once), and a worker of the pool that waited for it
// would idle a core's share of the work. A runtime (base/runtime.hpp)
// holds its caller's waiter; the threads start as the work comes, up to
// the most given, and end with the waiter.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <cascade/base/error.hpp>

namespace cascade {

class io_waiter {
 public:
  // What a runtime's waiter takes at most: the disk confirms this many
  // syncs at once and more, and a batch's small files each wait for one.
  static constexpr std::size_t most_waiting = 64;

  // At most `most` (at least 1) tasks wait at once, and no more than a
  // quarter of the threads the process may still start (a pids cgroup's
  // room): the pool that computes takes half.
  explicit io_waiter(std::size_t most);
  ~io_waiter();
  io_waiter(const io_waiter&) = delete;
  io_waiter& operator=(const io_waiter&) = delete;

  // Runs `task` on a waiting thread; its status comes through the future.
  // Where no thread can be started, the task runs here, now.
  std::future<status> submit(std::function<status()> task);

 private:
  void serve();

  std::size_t most_;
  std::mutex mutex_;
  std::condition_variable more_;
  std::deque<std::packaged_task<status()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool ending_ = false;
};

}  // namespace cascade

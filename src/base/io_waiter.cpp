#include <cascade/base/io_waiter.hpp>

#include <algorithm>
#include <system_error>

#include "base/process_limits.hpp"

namespace cascade {

namespace {

// A quarter of the threads the process may still start, at least 1; no
// bound where nothing limits them.
std::size_t room_share() noexcept {
  static const std::size_t share = [] {
    try {
      if (const std::optional<std::uint64_t> room = detail::threads_allowed_now())
        return static_cast<std::size_t>(std::max<std::uint64_t>(1, *room / 4));
    } catch (...) {
      // Unreadable: nothing known.
    }
    return ~std::size_t{0};
  }();
  return share;
}

}  // namespace

io_waiter::io_waiter(std::size_t most) : most_(std::clamp<std::size_t>(most, 1, room_share())) {}

io_waiter::~io_waiter() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  more_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::future<status> io_waiter::submit(std::function<status()> task) {
  std::packaged_task<status()> packaged(std::move(task));
  std::future<status> done = packaged.get_future();
  std::unique_lock lock(mutex_);
  if (idle_ == 0 && threads_.size() < most_) {
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      // No thread to be had (a limit on threads or memory): the task waits
      // here, as it would have without a waiter.
      if (threads_.empty()) {
        lock.unlock();
        packaged();
        return done;
      }
    }
  }
  tasks_.push_back(std::move(packaged));
  lock.unlock();
  more_.notify_one();
  return done;
}

void io_waiter::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    more_.wait(lock, [&] { return ending_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // ending, and nothing left
    std::packaged_task<status()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace cascade

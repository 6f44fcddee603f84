// One line of progress on standard error, for the long runs of the tools:
// how far (files or frames done of all, or a large file's percentage), how
// fast, how long left. Redrawn by a thread of its own at most ten times a
// second and erased at the end; shown only when standard error is a
// terminal, unless asked for (--progress) or turned off (--no-progress).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace cascade_app {

// --progress: 1, --no-progress: 0, neither: -1 (a terminal decides).
bool progress_wanted(int asked);

class progress_line {
 public:
  // `total` items (files, frames) named `unit`; `total_bytes` their size,
  // or 0 when unknown.
  progress_line(std::string tool, std::string unit, std::size_t total, std::int64_t total_bytes);
  ~progress_line();
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;

  std::atomic<std::size_t> done{0};
  std::atomic<std::int64_t> bytes{0};

  // Erases the line and keeps it away while the lock lives, so that the
  // caller's output does not mix with it.
  [[nodiscard]] std::unique_lock<std::mutex> pause();

 private:
  void draw();
  void erase();

  std::string tool_, unit_;
  std::size_t total_;
  std::int64_t total_bytes_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::size_t shown_ = 0;  // characters on the line now
  std::mutex mutex_;
  std::jthread thread_;
};

}  // namespace cascade_app

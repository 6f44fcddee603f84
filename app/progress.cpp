/*
 * Keeps one line of progress on standard error, redrawn in place about ten times a second by a
 * thread of its own. draw() and erase() share shown_, the length now on screen, and need the mutex
 * while that thread runs. pause() hands the lock to the caller, who must release it before the
 * line is destroyed, or the join could wait for ever.
 */
#include "progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <cascade/files/fd_sink.hpp>

namespace cascade_app {

bool progress_wanted(int asked) { return asked >= 0 ? asked == 1 : ::isatty(2) == 1; }

progress_line::progress_line(std::string tool, std::string unit, std::size_t total, std::int64_t total_bytes)
    : tool_(std::move(tool)), unit_(std::move(unit)), total_(total), total_bytes_(total_bytes) {
  draw();  // at once: a run may end before the first tick
  thread_ = std::jthread([this](const std::stop_token& stop) {
    using namespace std::chrono_literals;
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(100ms);
      const std::scoped_lock hold(mutex_);
      // A stop may be requested during the sleep or the wait for the mutex, so it is tested again.
      if (!stop.stop_requested()) draw();
    }
  });
}

progress_line::~progress_line() {
  // The thread must have ended before the erase, or it could draw the line again.
  thread_.request_stop();
  thread_.join();
  erase();
}

std::unique_lock<std::mutex> progress_line::pause() {
  std::unique_lock hold(mutex_);
  erase();
  return hold;
}

namespace {

std::string duration(double seconds) {
  // Rounding to whole seconds first lets 59.6 carry over to 1:00; 3725 gives 1:02:05.
  const auto s = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

}  // namespace

void progress_line::draw() {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const std::size_t done = this->done.load();
  const std::int64_t bytes = this->bytes.load();
  char text[256];
  std::string line = tool_ + ": ";
  if (total_ > 1) {
    line += std::to_string(done) + " of " + std::to_string(total_) + " " + unit_;
  } else if (total_bytes_ > 0) {
    std::snprintf(text, sizeof text, "%.0f%%",
                  std::min(100.0, 100.0 * static_cast<double>(bytes) / static_cast<double>(total_bytes_)));
    line += text;
  }
  double fraction = 0;
  // The draw in the constructor comes too early for a rate, and dividing by a time near 0 would
  // show a wild one. Bytes are preferred to units when their total is known.
  if (total_bytes_ > 0 && elapsed >= 0.1) {
    std::snprintf(text, sizeof text, ", %.1f MB/s", static_cast<double>(bytes) / 1e6 / elapsed);
    line += text;
    fraction = static_cast<double>(bytes) / static_cast<double>(total_bytes_);
  } else if (total_ > 0 && elapsed >= 0.1) {
    std::snprintf(text, sizeof text, ", %.1f %s/s", static_cast<double>(done) / elapsed, unit_.c_str());
    line += text;
    fraction = static_cast<double>(done) / static_cast<double>(total_);
  }
  // Assumes the pace so far: a quarter done in 10 s leaves 10 * 0.75 / 0.25 = 30 s.
  if (fraction > 0.01 && fraction < 1) line += ", " + duration(elapsed * (1 - fraction) / fraction) + " left";
  std::string out = "\r" + line;
  // Spaces cover the end of a longer line before: 35 characters after 40 get 5.
  if (line.size() < shown_) out.append(shown_ - line.size(), ' ');
  shown_ = line.size();
  static_cast<void>(cascade::write_all(2, out));
}

void progress_line::erase() {
  if (shown_ == 0) return;
  std::string out = "\r";
  out.append(shown_, ' ');
  out += '\r';
  static_cast<void>(cascade::write_all(2, out));
  // Makes a second erase do nothing and the next draw go without padding.
  shown_ = 0;
}

}  // namespace cascade_app

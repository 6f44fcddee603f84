// While one of these lives, in a program that lets the library handle its
// signals (remove_new_files_on_signals), exceeding the file-size limit
// (RLIMIT_FSIZE) makes write() fail with EFBIG instead of killing the
// process with SIGXFSZ, so that a writer can still clean up after itself.
// Other programs keep SIGXFSZ as they set it.
#pragma once

#include <csignal>

namespace cascade::detail {

// True once the program called remove_new_files_on_signals().
bool signals_handled() noexcept;

class file_size_signal_guard {
 public:
  file_size_signal_guard() noexcept : active_(signals_handled()) {
    if (!active_) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &old_);
  }
  ~file_size_signal_guard() {
    if (active_) ::sigaction(SIGXFSZ, &old_, nullptr);
  }
  file_size_signal_guard(const file_size_signal_guard&) = delete;
  file_size_signal_guard& operator=(const file_size_signal_guard&) = delete;

 private:
  bool active_;
  struct sigaction old_ {};
};

}  // namespace cascade::detail

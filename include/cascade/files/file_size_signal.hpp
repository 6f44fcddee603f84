// While one of these lives, exceeding the file-size limit (RLIMIT_FSIZE)
// makes write() fail with EFBIG instead of killing the process with SIGXFSZ,
// so that a writer can still clean up after itself.
#pragma once

#include <csignal>

namespace cascade::detail {

class file_size_signal_guard {
 public:
  file_size_signal_guard() noexcept {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &old_);
  }
  ~file_size_signal_guard() { ::sigaction(SIGXFSZ, &old_, nullptr); }
  file_size_signal_guard(const file_size_signal_guard&) = delete;
  file_size_signal_guard& operator=(const file_size_signal_guard&) = delete;

 private:
  struct sigaction old_ {};
};

}  // namespace cascade::detail

#include "standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <cascade/files/fd_sink.hpp>

namespace cascade_app {

namespace {

// The first failure of each stream (errno), or 0. Any thread may write the
// streams: a batch's reports are handed on in order by whichever thread of
// the pool has the next one, and a progress line redraws from its own.
std::atomic<int> failed[3] = {0, 0, 0};

void remember(int fd, int error) {
  int none = 0;
  if (error != 0 && fd >= 1 && fd <= 2) failed[fd].compare_exchange_strong(none, error);
}

}  // namespace

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number: this one.
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null != fd) {
      if (null >= 0) ::close(null);
      std::_Exit(127);  // no safe way on
    }
  }
}

bool write_all(int fd, std::string_view text) {
  const int error = cascade::write_all(fd, text);
  remember(fd, error);
  return error == 0;
}

int finish(std::string_view tool, int status) {
  // A stream that failed earlier may have left errno as it was: EIO then.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) remember(1, errno != 0 ? errno : EIO);
  if (std::fflush(stderr) != 0 || std::ferror(stderr) != 0) remember(2, errno != 0 ? errno : EIO);
  if (failed[1] == 0 && failed[2] == 0) return status;
  for (const int fd : {1, 2}) {
    if (failed[fd] == 0) continue;
    const std::string text = std::string(tool) + ": cannot write standard " + (fd == 1 ? "output" : "error") +
                             ": " + std::strerror(failed[fd].load()) + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(2, text.data(), text.size());
  }
  return status == 0 ? 1 : status;
}

int main_of(std::string_view tool, int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    write_all(2, std::string(tool) + ": not enough memory\n");
    return finish(tool, 1);
  }
}

}  // namespace cascade_app

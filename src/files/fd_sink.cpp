#include <cascade/files/fd_sink.hpp>

#include <cerrno>

#include "files/system_calls.hpp"

namespace cascade {

bool fd_sink::write(const char* data, std::size_t size) {
  while (size != 0) {
    const ssize_t done = detail::system_calls::write(fd_, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) {
      errno = EIO;
      return false;
    }
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

}  // namespace cascade

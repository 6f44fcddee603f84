/*
 * Writes all of a text to a descriptor, resuming after each short write.
 */
#include <cascade/files/fd_sink.hpp>

#include <cerrno>

#include <cascade/files/retry.hpp>
#include "files/system_calls.hpp"

namespace cascade {

int write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t done = detail::system_calls::write(fd, text.data(), text.size());
    if (done < 0) return errno;
    // Without this, a write that takes nothing would repeat forever.
    if (done == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(done));
  }
  return 0;
}

}  // namespace cascade

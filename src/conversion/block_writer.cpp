/*
 * Collects text in a buffer and writes it to a file descriptor, repeating short writes until all
 * bytes are out or one fails.
 */
#include "conversion/block_writer.hpp"

#include "conversion/write_path.hpp"


#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cascade {

bool fd_sink::write(const char* data, std::size_t size) {
  while (size != 0) {
    const ssize_t done = write_path::write(fd_, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) {
      // A write of nothing sets no errno, and flush() reads errno to record the cause.
      errno = EIO;
      return false;
    }
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

void block_writer::put_text(std::string_view text) {
  while (!text.empty()) {
    room();
    const std::size_t n = std::min(text.size(), slack);
    std::memcpy(cursor_, text.data(), n);
    cursor_ += n;
    text.remove_prefix(n);
  }
}

bool block_writer::flush() {
  const auto size = static_cast<std::size_t>(cursor_ - buffer_.get());
  // Emptied whatever the result: after a failure, later text is discarded.
  cursor_ = buffer_.get();
  if (ok_ && size != 0) {
    if (!sink_.write(buffer_.get(), size)) {
      ok_ = false;
      errno_ = errno;
    }
  }
  return ok_;
}

}  // namespace cascade

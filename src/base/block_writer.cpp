/*
 * Gathers output text in a buffer and hands it to the sink in blocks, keeping the first failure,
 * after which nothing more is written.
 */
#include <cascade/base/block_writer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cascade {

void block_writer::put_text(std::string_view text) {
  while (!text.empty()) {
    room();
    const std::size_t n = std::min(text.size(), slack);
    std::memcpy(cursor_, text.data(), n);
    cursor_ += n;
    text.remove_prefix(n);
  }
}

bool block_writer::write_piece(std::string_view text) {
  if (text.size() < block_) {
    for (;;) {
      const auto used = static_cast<std::size_t>(cursor_ - buffer_.get());
      // With a block of 100 bytes and 90 used, a 30-byte text fills 10, flushes and leaves 20
      // buffered.
      const std::size_t n = std::min(text.size(), used < block_ ? block_ - used : 0);
      if (n > 0) std::memcpy(cursor_, text.data(), n);
      cursor_ += n;
      text.remove_prefix(n);
      if (text.empty()) return ok_;
      if (!flush()) return false;
    }
  }
  // Buffered bytes go out first, so the sink gets the long text in order.
  if (!flush()) return false;
  if (const int failed = sink_.write(text.data(), text.size()); failed != 0) {
    ok_ = false;
    errno_ = failed;
  }
  return ok_;
}

bool block_writer::flush() {
  const auto size = static_cast<std::size_t>(cursor_ - buffer_.get());
  // Reset even after a failure: text put later is then dropped.
  cursor_ = buffer_.get();
  if (ok_ && size != 0) {
    if (const int failed = sink_.write(buffer_.get(), size); failed != 0) {
      ok_ = false;
      errno_ = failed;
    }
  }
  return ok_;
}

}  // namespace cascade

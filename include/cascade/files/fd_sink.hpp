// Writing whole blocks to a file descriptor.
#pragma once

#include <cstddef>
#include <string_view>

#include <cascade/base/block_writer.hpp>

namespace cascade {

// Writes all of `text` to `fd`, retrying short and interrupted writes.
// 0, or the errno of the write that failed (EIO for one that wrote nothing).
int write_all(int fd, std::string_view text) noexcept;

class fd_sink final : public output_sink {
 public:
  explicit fd_sink(int fd) noexcept : fd_(fd) {}
  int write(const char* data, std::size_t size) override { return write_all(fd_, {data, size}); }

 private:
  int fd_;
};

}  // namespace cascade

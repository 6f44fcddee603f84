// An output sink that writes every block whole to a file descriptor.
#pragma once

#include <cascade/base/block_writer.hpp>

namespace cascade {

class fd_sink final : public output_sink {
 public:
  explicit fd_sink(int fd) noexcept : fd_(fd) {}
  // Retries short and interrupted writes; false with errno set on failure.
  bool write(const char* data, std::size_t size) override;

 private:
  int fd_;
};

}  // namespace cascade

// A byte source that gives its text a few bytes per read, so that tokens
// straddle the reads; optionally failing once the text is used up.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <cascade/base/byte_source.hpp>

namespace test_support {

class trickle_source final : public cascade::byte_source {
 public:
  trickle_source(std::string text, std::size_t step, int fail_errno = 0)
      : text_(std::move(text)), step_(step), fail_errno_(fail_errno) {}

  std::ptrdiff_t read(char* buffer, std::size_t size) override {
    if (at_ == text_.size() && fail_errno_ != 0) {
      errno = fail_errno_;
      return -1;
    }
    const std::size_t n = std::min({size, step_, text_.size() - at_});
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t at_ = 0;
  int fail_errno_;
};

}  // namespace test_support

// Where the bytes of an input come from, when it is not all in memory.
#pragma once

#include <cstddef>
#include <string_view>

namespace cascade {

class byte_source {
 public:
  virtual ~byte_source() = default;
  // Fills up to `size` bytes of `buffer`; returns how many it gave, 0 at
  // the end, or -1 with errno set, or -1 with failure() saying why when no
  // system call failed (the source's data is corrupt).
  virtual std::ptrdiff_t read(char* buffer, std::size_t size) = 0;
  [[nodiscard]] virtual std::string_view failure() const noexcept { return {}; }
};

}  // namespace cascade

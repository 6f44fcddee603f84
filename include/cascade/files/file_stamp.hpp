// Identity of a file at the moment it was read, so that a rewrite can refuse
// to replace a file that changed in the meantime.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <cascade/base/error.hpp>

struct stat;

namespace cascade {

struct file_stamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = -1;
  std::int64_t mtime_ns = 0;

  [[nodiscard]] bool known() const noexcept { return size >= 0; }
  friend bool operator==(const file_stamp&, const file_stamp&) = default;
};

// The stamp of a file as stat() describes it.
file_stamp stamp_of(const struct ::stat& st) noexcept;

// True when the paths name one file now: equal, or the same inode.
bool same_file(const std::string& a, const std::string& b);

// For each of `inputs`, true when it names an input given before it that
// can be read only once ("-", standard input; a pipe, a FIFO, a device):
// the first reading takes its bytes, so the second would find none, or wait
// for ever.
std::vector<bool> read_once_repeats(const std::vector<std::string>& inputs);

// The refusal of such a repeat.
error given_twice(const std::string& input);

}  // namespace cascade

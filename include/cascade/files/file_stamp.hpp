// Identity of a file at the moment it was read, so that a rewrite can refuse
// to replace a file that changed in the meantime.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace cascade {

struct file_stamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = -1;
  std::int64_t mtime_ns = 0;

  [[nodiscard]] bool known() const noexcept { return size >= 0; }
  friend bool operator==(const file_stamp&, const file_stamp&) = default;
};

inline file_stamp stamp_of(const struct stat& st) noexcept {
  file_stamp s;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

// True when the paths name one file now: equal, or the same inode.
inline bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace cascade

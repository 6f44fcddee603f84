/*
 * Tells files apart by device and inode, so that two spellings of a path, or two links to one
 * file, count as the same.
 */
#include <cascade/files/file_stamp.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace cascade {

file_stamp stamp_of(const struct ::stat& st) noexcept {
  file_stamp s;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// An input is marked when an earlier one had the same device and inode: "-" and "/dev/stdin" on
// one pipe give false, true. One that cannot be inspected stays false.
std::vector<bool> read_once_repeats(const std::vector<std::string>& inputs) {
  std::vector<bool> repeats(inputs.size(), false);
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const std::string& input = inputs[k];
    struct stat st {};
    if ((input == "-" ? ::fstat(0, &st) : ::stat(input.c_str(), &st)) != 0) continue;
    // A named file or folder can be opened afresh, but "-" is kept even when it is a regular file.
    if (input != "-" && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) continue;
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    repeats[k] = std::find(seen.begin(), seen.end(), id) != seen.end();
    if (!repeats[k]) seen.push_back(id);
  }
  return repeats;
}

error given_twice(const std::string& input) {
  return make_error(error_kind::rejected, input,
                    "given twice, but it can be read only once (standard input, a pipe or a device)", 0,
                    "it is read where it comes first");
}

}  // namespace cascade

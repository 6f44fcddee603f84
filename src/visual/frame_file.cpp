#include "visual/frame_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "conversion/block_writer.hpp"
#include "conversion/file_size_signal.hpp"

namespace cascade {

namespace {

frame_status failure(const std::string& path, const char* what, int err) {
  return {false, "ERROR: " + path + ": " + what + ": " + std::strerror(err)};
}

}  // namespace

frame_status append_frame(const std::string& path, std::string_view frame) {
  const file_size_signal_guard guard;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return failure(path, "cannot open the movie file", errno);
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    const int err = errno;
    ::close(fd);
    return failure(path, "cannot inspect the movie file", err);
  }
  fd_sink sink(fd);
  if (!sink.write(frame.data(), frame.size())) {
    const int err = errno;
    // No half frame may stay: readers would misread every frame after it.
    const bool cut = ::ftruncate(fd, before.st_size) == 0;
    ::close(fd);
    return {false, "ERROR: " + path + ": cannot write the frame: " + std::strerror(err) +
                       (cut ? "; the file keeps its earlier frames"
                            : "; the file could not be cut back and may end in a partial frame")};
  }
  if (::close(fd) != 0) return failure(path, "cannot close the movie file", errno);
  return {};
}

}  // namespace cascade

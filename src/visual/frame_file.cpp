#include "visual/frame_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "conversion/block_writer.hpp"
#include "conversion/file_size_signal.hpp"
#include "conversion/write_path.hpp"

namespace cascade {

namespace {

frame_status failure(const std::string& path, const char* what, int err) {
  return {false, "ERROR: " + path + ": " + what + ": " + std::strerror(err)};
}

// A failed frame is taken out again: readers would misread every frame
// after a partial one.
frame_status cut_back(const std::string& path, const char* what, int err, bool cut) {
  frame_status status = failure(path, what, err);
  status.message += cut ? "; the file keeps its earlier frames"
                        : "; the file could not be cut back and may end in a partial frame";
  return status;
}

}  // namespace

frame_status append_frame(const std::string& path, std::string_view frame) {
  const file_size_signal_guard guard;
  const int fd = write_path::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return failure(path, "cannot open the movie file", errno);
  struct stat before {};
  if (write_path::fstat(fd, &before) != 0) {
    const int err = errno;
    ::close(fd);
    return failure(path, "cannot inspect the movie file", err);
  }
  fd_sink sink(fd);
  if (!sink.write(frame.data(), frame.size())) {
    const int err = errno;
    const bool cut = write_path::ftruncate(fd, before.st_size) == 0;
    ::close(fd);
    return cut_back(path, "cannot write the frame", err, cut);
  }
  if (write_path::close(fd) != 0) {
    // The frame may not have reached the disk (network file systems report
    // write errors here); the descriptor is gone, so cut back by name.
    const int err = errno;
    return cut_back(path, "cannot close the movie file", err,
                    ::truncate(path.c_str(), before.st_size) == 0);
  }
  return {};
}

}  // namespace cascade

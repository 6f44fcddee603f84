#include <cascade/files/frame_append.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cascade/files/fd_sink.hpp>
#include <cascade/files/unique_fd.hpp>
#include "files/file_size_signal.hpp"
#include "files/system_calls.hpp"

namespace cascade {

namespace {

using calls = detail::system_calls;

// A failed frame is taken out again: readers would misread every frame
// after a partial one.
error cut_back(const std::string& path, const char* what, int err, bool cut) {
  return make_error(error_kind::failed, path, what, err,
                    cut ? "the file keeps its earlier frames"
                        : "the file could not be cut back and may end in a partial frame");
}

}  // namespace

status append_frame(const std::string& path, const std::function<status(block_writer&)>& fill) {
  const detail::file_size_signal_guard guard;
  unique_fd fd(calls::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return make_error(error_kind::failed, path, "cannot open the movie file", errno);
  struct stat before {};
  if (calls::fstat(fd.get(), &before) != 0) {
    return make_error(error_kind::failed, path, "cannot inspect the movie file", errno);
  }
  fd_sink sink(fd.get());
  status filled;
  int err = 0;
  {
    block_writer out(sink);
    filled = fill(out);
    if (filled && !out.flush()) err = out.error_number() != 0 ? out.error_number() : EIO;
  }
  if (!filled || err != 0) {
    const bool cut = calls::ftruncate(fd.get(), before.st_size) == 0;
    if (!filled) return filled;
    return cut_back(path, "cannot write the frame", err, cut);
  }
  if (calls::close(fd.release()) != 0) {
    // The frame may not have reached the disk (network file systems report
    // write errors here); the descriptor is gone, so cut back by name.
    const int close_err = errno;
    return cut_back(path, "cannot close the movie file", close_err,
                    ::truncate(path.c_str(), before.st_size) == 0);
  }
  return {};
}

}  // namespace cascade

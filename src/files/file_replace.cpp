#include <cascade/files/file_replace.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <cascade/files/fd_sink.hpp>
#include <cascade/files/file_size_signal.hpp>
#include <cascade/files/system_calls.hpp>

namespace cascade {

namespace {

using calls = detail::system_calls;

// A system call failed; nothing was changed.
error failure(const std::string& path, const std::string& what, int err) {
  return make_error(error_kind::failed, path, what, err, "the file is left as it was");
}

// While the new file has a name, a terminating signal removes it before the
// process ends. The name lives in static storage because the handler may
// use nothing else; it is armed only once the name is ours, and disarmed
// before the rename, so the handler never removes anything else.
char pending_name[PATH_MAX + 1];
volatile std::sig_atomic_t pending_dir = -1;

extern "C" void remove_pending_and_die(int sig) {
  if (pending_dir >= 0) ::unlinkat(pending_dir, pending_name, 0);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void arm_pending(int dir, const std::string& name) noexcept {
  pending_dir = -1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::snprintf(pending_name, sizeof pending_name, "%s", name.c_str());
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pending_dir = dir;
}

void disarm_pending() noexcept { pending_dir = -1; }

class signal_guard {
 public:
  signal_guard() {
    struct sigaction action {};
    action.sa_handler = remove_pending_and_die;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(signals); ++i) ::sigaction(signals[i], &action, &old_[i]);
  }
  ~signal_guard() {
    for (std::size_t i = 0; i < std::size(signals); ++i) ::sigaction(signals[i], &old_[i], nullptr);
  }
  signal_guard(const signal_guard&) = delete;
  signal_guard& operator=(const signal_guard&) = delete;

 private:
  static constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction old_[std::size(signals)] {};
  detail::file_size_signal_guard file_size_;  // a full disk must show as a failed write
};

// A name for the new file beside the target: hidden, and unlikely to clash.
std::string temporary_name(const std::string& base, unsigned attempt) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
                            (static_cast<unsigned long>(::getpid()) << 20) ^ (attempt * 2654435761u);
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%08lx.tmp", mix & 0xffffffffUL);
  std::string name(1, '.');
  name.append(base, 0, 200);
  name += suffix;
  return name;
}

// Writes blocks to the new file and starts their write-back to disk as it
// goes, so that the final fsync finds little left to do.
class writeback_sink final : public output_sink {
 public:
  explicit writeback_sink(int fd) noexcept : fd_(fd), plain_(fd) {}
  bool write(const char* data, std::size_t size) override {
    if (!plain_.write(data, size)) return false;
    written_ += static_cast<off_t>(size);
    if (written_ - started_ >= chunk) {
      // Only a hint to the kernel; fsync still decides success.
      ::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
    return true;
  }

 private:
  static constexpr off_t chunk = off_t{8} << 20;
  int fd_;
  fd_sink plain_;
  off_t written_ = 0;
  off_t started_ = 0;
};

class replacement {
 public:
  replacement(const std::string& shown, const std::string& target) : shown_(shown) {
    const auto slash = target.rfind('/');
    dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    base_ = slash == std::string::npos ? target : target.substr(slash + 1);
  }
  ~replacement() { discard(); }
  replacement(const replacement&) = delete;
  replacement& operator=(const replacement&) = delete;

  status run(const struct stat* old, const file_stamp& expected,
             const std::function<status(block_writer&)>& fill) {
    dir_fd_ = calls::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return failure(shown_, "cannot open its folder " + dir_, errno);
    if (status s = create(); !s) return s;

    {
      writeback_sink sink(fd_);
      block_writer out(sink);
      if (status filled = fill(out); !filled) return filled;
      if (!out.flush()) return failure(shown_, "cannot write the new content", out.error_number());
    }
    if (old != nullptr) {
      if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
        // Keeps the owner when the process may (root converting a user's
        // file); otherwise the new file is the user's own, as any edit makes it.
        [[maybe_unused]] const int ignored = ::fchown(fd_, old->st_uid, old->st_gid);
      }
      if (calls::fchmod(fd_, old->st_mode & 07777) != 0) {
        return failure(shown_, "cannot set the permission bits", errno);
      }
    } else {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      if (calls::fchmod(fd_, 0666 & ~mask) != 0) {
        return failure(shown_, "cannot set the permission bits", errno);
      }
    }
    if (calls::fsync(fd_) != 0) return failure(shown_, "cannot sync the new content", errno);
    if (unnamed_) {
      if (status s = give_name(); !s) return s;
    }
    const int fd = fd_;
    fd_ = -1;
    if (calls::close(fd) != 0) return failure(shown_, "cannot close the new content", errno);

    if (expected.known()) {
      struct stat now {};
      if (::fstatat(dir_fd_, base_.c_str(), &now, 0) != 0 || !(stamp_of(now) == expected)) {
        return make_error(error_kind::rejected, shown_, "the file changed after it was read", 0,
                          "it is left as it is, not converted");
      }
    }
    disarm_pending();
    if (calls::renameat(dir_fd_, name_.c_str(), dir_fd_, base_.c_str()) != 0) {
      return failure(shown_, "cannot move the new content into place", errno);
    }
    name_.clear();
    if (calls::fsync(dir_fd_) != 0) {
      return make_error(error_kind::failed, shown_,
                        "the file is converted, but its folder " + dir_ + " could not be synced",
                        errno);
    }
    return {};
  }

 private:
  // Prefers an unnamed file, which vanishes by itself if the process dies;
  // falls back to a named one where the file system has no such files.
  status create() {
    fd_ = calls::openat(dir_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      unnamed_ = true;
      return {};
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
      return failure(shown_, "cannot create a new file in its folder " + dir_, errno);
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      const std::string name = temporary_name(base_, attempt);
      fd_ = calls::openat(dir_fd_, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        name_ = name;
        arm_pending(dir_fd_, name);
        return {};
      }
      if (errno != EEXIST) break;
    }
    return failure(shown_, "cannot create a new file in its folder " + dir_, errno);
  }

  status give_name() {
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd_);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      const std::string name = temporary_name(base_, attempt);
      if (calls::linkat(AT_FDCWD, proc_path, dir_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        name_ = name;
        arm_pending(dir_fd_, name);
        return {};
      }
      if (errno != EEXIST) break;
    }
    return failure(shown_, "cannot name the new file in its folder " + dir_, errno);
  }

  void discard() noexcept {
    disarm_pending();
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }

  std::string shown_;
  std::string dir_;
  std::string base_;
  std::string name_;  // the new file's name while it has one
  int dir_fd_ = -1;
  int fd_ = -1;
  bool unnamed_ = false;
};

}  // namespace

status replace_file(const std::string& path, const file_stamp& expected,
                    const std::function<status(block_writer&)>& fill) {
  std::string target = path;
  struct stat old {};
  const bool exists = ::stat(path.c_str(), &old) == 0;
  if (exists) {
    if (!S_ISREG(old.st_mode)) {
      return make_error(error_kind::rejected, path, "not a regular file", 0, "it is left as it was");
    }
    // The rename would replace a file this user has no right to change.
    if (::access(path.c_str(), W_OK) != 0) return failure(path, "cannot write the file", errno);
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
      return failure(path, "cannot resolve the path", errno);
    }
    target = resolved;
  } else {
    struct stat link {};
    if (errno != ENOENT || expected.known() || ::lstat(path.c_str(), &link) == 0) {
      return failure(path, "cannot find the file", errno == 0 ? ENOENT : errno);
    }
  }
  if (target.empty() || target.back() == '/') {
    return make_error(error_kind::rejected, path, "not a file name", 0, "nothing was written");
  }
  signal_guard guard;
  replacement r(path, target);
  return r.run(exists ? &old : nullptr, expected, fill);
}

}  // namespace cascade

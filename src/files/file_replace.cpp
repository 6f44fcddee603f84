#include <cascade/files/file_replace.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <cascade/files/fd_sink.hpp>
#include <cascade/files/retry.hpp>
#include <cascade/files/unique_fd.hpp>
#include "files/background_sync.hpp"
#include "files/place_beneath.hpp"
#include "files/signal_guard.hpp"
#include "files/system_calls.hpp"

namespace cascade {

namespace {

using calls = detail::system_calls;
using detail::arm_slot;
using detail::claim_slot;
using detail::free_slot;
using detail::naming_step;
using detail::signal_guard;
using detail::unarm_slot;
using signals_held = held_signals;

// A system call failed; nothing was changed.
error failure(const std::string& path, const std::string& what, int err) {
  return make_error(error_kind::failed, path, what, err, "the file is left as it was");
}

error interrupted(const std::string& path) {
  return make_error(error_kind::failed, path, "interrupted by a signal", EINTR, "the file is left as it was");
}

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
// goes, so that the final fsync finds little left to do: each megabyte's
// write-back is started, and its data synced in the background.
class writeback_sink final : public output_sink {
 public:
  explicit writeback_sink(int fd) noexcept : fd_(fd), plain_(fd), synced_(fd) {}
  int write(const char* data, std::size_t size) override {
    if (const int failed = plain_.write(data, size); failed != 0) return failed;
    written_ += static_cast<off_t>(size);
    if (written_ - started_ >= chunk) {
      // Only a hint to the kernel; fsync still decides success.
      calls::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
      started_ = written_;
      // A file under a megabyte is synced once, at its end (each sync may
      // cost the disk a flush of its cache).
      synced_.start();
    }
    return 0;
  }
  // Waits for the background sync: 0, or the error it met.
  [[nodiscard]] int finish() noexcept { return synced_.finish(); }

 private:
  static constexpr off_t chunk = off_t{1} << 20;
  int fd_;
  fd_sink plain_;
  detail::background_sync synced_;
  off_t written_ = 0;
  off_t started_ = 0;
};

// The folder descriptors of replacements under way, one per folder however
// many of its files wait for their commit (the frames of a long import).
std::shared_ptr<const unique_fd> shared_folder(unique_fd fd) {
  struct stat st {};
  // Not through the seam: a folder that cannot be looked at is only not shared.
  if (::fstat(fd.get(), &st) != 0) return std::make_shared<const unique_fd>(std::move(fd));
  static std::mutex mutex;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<const unique_fd>> open;
  const std::lock_guard lock(mutex);
  std::weak_ptr<const unique_fd>& entry = open[{st.st_dev, st.st_ino}];
  if (auto held = entry.lock()) return held;  // `fd` closes: the folder is open already
  auto held = std::make_shared<const unique_fd>(std::move(fd));
  entry = held;
  std::erase_if(open, [](const auto& e) { return e.second.expired(); });
  return held;
}

// An unnamed new file exists only while its descriptor is open, and a
// SIGKILL before its commit then leaves nothing. Synced files that wait for
// their commit keep theirs open up to a quarter of the process's limit;
// past it, each is named and closed, to be found again by its name.
std::atomic<long> held_open{0};

bool take_held_descriptor() noexcept {
  struct rlimit files {};
  long budget = 64;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    budget = files.rlim_cur == RLIM_INFINITY ? long{1} << 20 : static_cast<long>(files.rlim_cur / 4);
  }
  if (held_open.fetch_add(1) < budget) return true;
  held_open.fetch_sub(1);
  return false;
}

class replacement {
  // How the step that moves a new file into place ended.
  enum class moved { in_place, interrupted, naming_failed, changed, stuck, old_kept, failed };

 public:
  // `named_early`: a signal handler removes named new files, so a new file
  // that waits for its commit may be named and closed once it is synced;
  // otherwise it is named only in the held step that moves it into place.
  replacement(const std::string& shown, const std::string& target, bool named_early)
      : shown_(shown), named_early_(named_early) {
    const auto slash = target.rfind('/');
    dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    base_ = slash == std::string::npos ? target : target.substr(slash + 1);
  }
  // In a folder already open (resolved below an output folder, say).
  replacement(const std::string& shown, unique_fd folder, const std::string& folder_shown,
              const std::string& base, bool named_early)
      : shown_(shown), dir_(folder_shown), base_(base), named_early_(named_early) {
    dir_fd_ = shared_folder(std::move(folder));
  }
  ~replacement() { discard(); }
  replacement(const replacement&) = delete;
  replacement& operator=(const replacement&) = delete;

  // Opens the folder (unless it came open) and creates the new file in it.
  // A fresh target's file is made with the bits a new file gets (0666, less
  // what the umask or the folder's default ACL take away), as the kernel
  // applies them: the umask is never read, since changing it to read it
  // would change it under the threads that create files meanwhile. A file
  // that replaces one starts private and takes the old one's bits in sync().
  status begin(std::size_t block, bool fresh) {
    if (!dir_fd_) {
      unique_fd folder(calls::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!folder) return failure(shown_, "cannot open its folder " + shown_bytes(dir_), errno);
      dir_fd_ = shared_folder(std::move(folder));
    }
    if (status s = create(fresh ? 0666 : 0600); !s) return s;
    sink_.emplace(fd_.get());
    out_.emplace(*sink_, block);
    return {};
  }

  [[nodiscard]] block_writer& out() noexcept { return *out_; }

  // Writes `bytes` over the start of the new file, which out() has
  // written at least as many bytes of.
  status overwrite_start(std::string_view bytes) {
    if (!out_->flush()) return failure(shown_, "cannot write the new content", out_->error_number());
    for (off_t at = 0; !bytes.empty();) {
      const ssize_t done = calls::pwrite(fd_.get(), bytes.data(), bytes.size(), at);
      if (done <= 0) return failure(shown_, "cannot write the new content", done < 0 ? errno : EIO);
      bytes.remove_prefix(static_cast<std::size_t>(done));
      at += done;
    }
    return {};
  }

  // Flushes and syncs the new file and gives it the old one's permission
  // bits, if it replaces one: all but the move into place.
  status sync(const struct stat* old) {
    if (!out_->flush()) return failure(shown_, "cannot write the new content", out_->error_number());
    // Written out: the buffer goes, so that replacements that wait to be
    // committed together (many outputs of one run) hold no memory.
    out_.reset();
    if (old != nullptr) {
      if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
        // Keeps the owner when the process may (root converting a user's
        // file); otherwise the new file is the user's own, as any edit makes it.
        [[maybe_unused]] const int ignored = calls::fchown(fd_.get(), old->st_uid, old->st_gid);
      }
      if (calls::fchmod(fd_.get(), old->st_mode & 07777) != 0) {
        return failure(shown_, "cannot set the permission bits", errno);
      }
      // After the bits: an access ACL sets the group bits (its mask) anew.
      if (status s = copy_attributes(); !s) return s;
    }
    if (calls::fsync(fd_.get()) != 0) return failure(shown_, "cannot sync the new content", errno);
    // A sync still under way in the background ran alongside; what it met
    // counts as well.
    if (const int failed = sink_->finish(); failed != 0)
      return failure(shown_, "cannot sync the new content", failed);
    sink_.reset();
    if (unnamed_ && (!named_early_ || take_held_descriptor())) {
      holds_descriptor_ = named_early_;
      return {};  // named and closed in move_into_place
    }
    return name_and_close();
  }

  // Moves the synced new file into place, unless the old one changed, and
  // (with `then_sync_folder`) syncs the folder that records the move.
  // A target that did not exist (`fresh`) is given the new file's name
  // directly, so that no temporary name is ever made for it.
  status move_into_place(const file_stamp& expected, bool fresh, bool then_sync_folder = true) {
    const auto changed = [&] {
      return make_error(error_kind::rejected, shown_, "the file changed after it was read", 0,
                        "it is left as it is, not converted");
    };
    if (expected.known()) {
      struct stat now {};
      if (calls::fstatat(dir(), base_.c_str(), &now, 0) != 0) {
        return failure(shown_, "cannot look at the file before it is replaced", errno);
      }
      if (!(stamp_of(now) == expected)) return changed();
    }
    if (fd_) {
      if (status claimed = claim(); !claimed) return claimed;
    }
    // The step itself: system calls only, its messages made after it.
    moved result = moved::failed;
    int err = 0;
    std::string kept;
    {
      // Between naming or disarming and the rename, a signal would leave the name.
      const naming_step step;
      result = step.process_ending() ? moved::interrupted : move_step(expected, fresh, err, kept);
    }
    switch (result) {
      case moved::in_place: return then_sync_folder ? sync_folder() : status{};
      case moved::interrupted: return interrupted(shown_);
      case moved::naming_failed:
        return failure(shown_, "cannot name the new file in its folder " + shown_bytes(dir_), err);
      case moved::changed: return changed();
      case moved::old_kept:
        return make_error(error_kind::failed, shown_,
                          "the file is converted, but what it held before could not be removed: it is in "
                          "its folder as " +
                              kept,
                          err);
      case moved::stuck:
        return make_error(error_kind::failed, shown_,
                          "the file changed after it was read, and the changed file could not be "
                          "put back: it is in its folder as " +
                              kept,
                          err);
      case moved::failed: break;
    }
    return failure(shown_, "cannot move the new content into place", err);
  }

  // A descriptor that reads the new content from its start, once synced.
  [[nodiscard]] result<unique_fd> read_back() const {
    if (fd_) {
      unique_fd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
      if (!copy || calls::lseek(copy.get(), 0, SEEK_SET) != 0) {
        return failure(shown_, "cannot read back the new content", errno);
      }
      return copy;
    }
    unique_fd named(calls::openat(dir(), name_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!named) return failure(shown_, "cannot read back the new content", errno);
    return named;
  }

  [[nodiscard]] int folder() const noexcept { return dir(); }
  [[nodiscard]] int dir() const noexcept { return dir_fd_ ? dir_fd_->get() : -1; }

  status sync_folder() {
    if (calls::fsync(dir()) != 0) {
      return make_error(error_kind::failed, shown_,
                        "the file is converted, but its folder " + shown_bytes(dir_) + " could not be synced",
                        errno);
    }
    return {};
  }

 private:
  // The inside of move_into_place, with the signals held: names the new
  // file if it has no name yet, then swaps it in and checks what it
  // displaced (or, where the file system cannot swap, renames it).
  moved move_step(const file_stamp& expected, bool fresh, int& err, std::string& kept) {
    if (fd_ && fresh && !expected.known()) {
      if (link_to(base_)) {
        close_file();
        free_slot(slot_);
        return moved::in_place;
      }
      // Made meanwhile (by another program): replaced by a rename, as an old file is.
      if (errno != EEXIST) {
        err = errno;
        return moved::naming_failed;
      }
    }
    if (fd_) {
      if (!link_name()) {
        err = errno;
        return moved::naming_failed;
      }
      close_file();
    }
    unarm_slot(slot_);
    if (expected.known()) {
      // Another process may save the file (by a rename of its own) after
      // the check before this step: swap the new file in, and look at what
      // it displaced. Where the file system cannot swap, that check is all
      // there is.
      if (calls::renameat2(dir(), name_.c_str(), dir(), base_.c_str(), RENAME_EXCHANGE) == 0) {
        struct stat displaced {};
        const bool looked = calls::fstatat(dir(), name_.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) == 0;
        const int not_looked = errno;
        if (looked && stamp_of(displaced) == expected) {
          const bool removed = calls::unlinkat(dir(), name_.c_str(), 0) == 0;  // the file that was read
          err = errno;
          free_slot(slot_);
          if (!removed) {
            kept.swap(name_);
            return moved::old_kept;
          }
          name_.clear();
          return moved::in_place;
        }
        // Another process's save, or a file that cannot be looked at: back
        // in place, and this conversion dropped.
        if (calls::renameat2(dir(), name_.c_str(), dir(), base_.c_str(), RENAME_EXCHANGE) == 0) {
          arm_slot(slot_, dir(), name_);
          if (!looked) {
            err = not_looked;
            return moved::failed;
          }
          return moved::changed;
        }
        err = errno;
        kept.swap(name_);  // it holds the other process's save now: never removed
        free_slot(slot_);
        return moved::stuck;
      }
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        err = errno;
        arm_slot(slot_, dir(), name_);
        return moved::failed;
      }
    }
    if (calls::renameat(dir(), name_.c_str(), dir(), base_.c_str()) != 0) {
      err = errno;
      arm_slot(slot_, dir(), name_);
      return moved::failed;
    }
    name_.clear();
    free_slot(slot_);
    return moved::in_place;
  }

  // An unnamed new file gets its name; then its descriptor is closed.
  status name_and_close() {
    if (unnamed_ && name_.empty()) {
      if (status s = give_name(); !s) return s;
    }
    const bool held = std::exchange(holds_descriptor_, false);
    const int closed = calls::close(fd_.release());
    if (held) held_open.fetch_sub(1);
    if (closed != 0) return failure(shown_, "cannot close the new content", errno);
    return {};
  }

  // Gives the new file the old one's extended attributes, ACLs among them
  // (system.posix_acl_access, ...). One that cannot be given refuses the
  // replacement: the file must not lose an ACL that restricts access.
  status copy_attributes() {
    // Through the folder's descriptor: the path to it may hold links.
    const std::string through = "/proc/self/fd/" + std::to_string(dir());
    const std::string old = (::access(through.c_str(), F_OK) == 0 ? through : dir_) + "/" + base_;
    // Never empty: a call with no room returns the size it needs instead.
    std::vector<char> names(256);
    ssize_t size = 0;
    for (;;) {
      size = calls::llistxattr(old.c_str(), names.data(), names.size());
      if (size >= 0) break;
      if (errno == ENOTSUP) return {};  // a file system without them
      if (errno != ERANGE) return failure(shown_, "cannot list its extended attributes", errno);
      const ssize_t needed = calls::llistxattr(old.c_str(), nullptr, 0);
      if (needed < 0) return failure(shown_, "cannot list its extended attributes", errno);
      names.resize(static_cast<std::size_t>(needed) + 1);
    }
    std::vector<char> value(256), current(256);
    const auto read_value = [](auto&& get, std::vector<char>& into) -> ssize_t {
      for (;;) {
        const ssize_t got = get(into.data(), into.size());
        if (got >= 0 || errno != ERANGE) return got;
        const ssize_t needed = get(nullptr, 0);
        if (needed < 0) return needed;
        into.resize(static_cast<std::size_t>(needed) + 1);
      }
    };
    for (const char* name = names.data(); name < names.data() + size; name += std::strlen(name) + 1) {
      const ssize_t n = read_value(
          [&](char* data, std::size_t room) { return calls::lgetxattr(old.c_str(), name, data, room); },
          value);
      if (n < 0) {
        if (errno == ENODATA) continue;  // removed since it was listed
        return failure(shown_, std::string("cannot read its extended attribute ") + name, errno);
      }
      const ssize_t m = read_value(
          [&](char* data, std::size_t room) { return calls::fgetxattr(fd_.get(), name, data, room); },
          current);
      if (m == n && std::memcmp(value.data(), current.data(), static_cast<std::size_t>(n)) == 0) continue;
      if (calls::fsetxattr(fd_.get(), name, value.data(), static_cast<std::size_t>(n), 0) != 0) {
        return failure(shown_, std::string("cannot give the new file its extended attribute ") + name, errno);
      }
    }
    return {};
  }

  // Prefers an unnamed file, which vanishes by itself if the process dies;
  // falls back to a named one where the file system has no such files.
  status create(mode_t mode) {
    fd_.reset(calls::openat(dir(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (fd_) {
      unnamed_ = true;
      return {};
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
      return failure(shown_, "cannot create a new file in its folder " + shown_bytes(dir_), errno);
    }
    if (status claimed = claim(); !claimed) return claimed;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      const std::string name = temporary_name(base_, attempt);
      int err = 0;
      {
        const naming_step step;  // a name made must be armed before a signal can strike
        if (step.process_ending()) return interrupted(shown_);
        fd_.reset(calls::openat(dir(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode));
        err = errno;
        if (fd_) arm_slot(slot_, dir(), name);
      }
      if (fd_) {
        name_ = name;
        return {};
      }
      errno = err;
      if (errno != EEXIST) break;
    }
    return failure(shown_, "cannot create a new file in its folder " + shown_bytes(dir_), errno);
  }

  status give_name() {
    if (status claimed = claim(); !claimed) return claimed;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      const std::string name = temporary_name(base_, attempt);
      bool linked = false;
      int err = 0;
      {
        const naming_step step;  // a name made must be armed before a signal can strike
        if (step.process_ending()) return interrupted(shown_);
        linked = link_as(name);
        err = errno;
      }
      if (linked) {
        name_ = name;
        return {};
      }
      if (err != EEXIST)
        return failure(shown_, "cannot name the new file in its folder " + shown_bytes(dir_), err);
    }
    return failure(shown_, "cannot name the new file in its folder " + shown_bytes(dir_), EEXIST);
  }

  // Links the unnamed new file as `name` in its folder; false with errno
  // set when it cannot.
  bool link_to(const std::string& name) noexcept {
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd_.get());
    return calls::linkat(AT_FDCWD, proc_path, dir(), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }

  // link_to a temporary name, with its slot armed.
  bool link_as(const std::string& name) noexcept {
    if (!link_to(name)) return false;
    arm_slot(slot_, dir(), name);
    return true;
  }

  // give_name inside a step already under way (the move into place, for a
  // program without our signal handlers).
  bool link_name() {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      const std::string name = temporary_name(base_, attempt);
      if (link_as(name)) {
        name_ = name;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  void close_file() noexcept {
    fd_.reset();
    if (std::exchange(holds_descriptor_, false)) held_open.fetch_sub(1);
  }

  // A slot for the name about to be made, so that it is never unguarded.
  status claim() {
    if (slot_ >= 0) return {};
    slot_ = claim_slot();
    if (slot_ < 0) {
      return failure(shown_, "cannot guard a new file's name: too many are under way at once", ENFILE);
    }
    return {};
  }

  void discard() noexcept {
    const signals_held held;
    free_slot(slot_);
    close_file();
    if (!name_.empty()) calls::unlinkat(dir(), name_.c_str(), 0);
    dir_fd_.reset();
  }

  std::string shown_;
  std::string dir_;
  std::string base_;
  std::string name_;                         // the new file's name while it has one
  std::shared_ptr<const unique_fd> dir_fd_;  // shared with the folder's other replacements
  unique_fd fd_;
  int slot_ = -1;  // the signal handler's slot for the name, claimed before it is made
  bool unnamed_ = false;
  bool named_early_ = true;
  bool holds_descriptor_ = false;  // fd_ counts in held_open
  std::optional<writeback_sink> sink_;
  std::optional<block_writer> out_;
};

}  // namespace

struct file_replacement::state {
  signal_guard guard;
  std::optional<replacement> r;
  struct stat old {};
  bool exists = false;
  bool synced = false;
  file_stamp expected;
};

file_replacement::file_replacement() = default;
file_replacement::~file_replacement() = default;
file_replacement::file_replacement(file_replacement&&) noexcept = default;
file_replacement& file_replacement::operator=(file_replacement&&) noexcept = default;

namespace {

// What a file must be for a replacement to take its place.
status replaceable(const std::string& path, const struct stat& old) {
  if (S_ISDIR(old.st_mode)) {
    return make_error(error_kind::failed, path, "cannot be replaced by a file", EISDIR,
                      "nothing was written");
  }
  if (!S_ISREG(old.st_mode)) {
    return make_error(error_kind::rejected, path, "not a regular file", 0, "it is left as it was");
  }
  return {};
}

}  // namespace

status file_replacement::begin(const std::string& path, const file_stamp& expected, std::size_t block) {
  state_.reset();
  auto s = std::make_unique<state>();
  s->expected = expected;
  std::string target = path;
  s->exists = ::stat(path.c_str(), &s->old) == 0;
  if (s->exists) {
    if (status ok = replaceable(path, s->old); !ok) return ok;
    // The rename would replace a file this user has no right to change.
    if (::access(path.c_str(), W_OK) != 0) return failure(path, "cannot write the file", errno);
    if (!detail::follow_links(target)) return failure(path, "cannot resolve the path", errno);
  } else {
    struct stat link {};
    if (errno != ENOENT || expected.known() || ::lstat(path.c_str(), &link) == 0) {
      return failure(path, "cannot find the file", errno == 0 ? ENOENT : errno);
    }
  }
  if (target.empty() || target.back() == '/') {
    return make_error(error_kind::rejected, path, "not a file name", 0, "nothing was written");
  }
  s->r.emplace(path, target, s->guard.active());
  if (status begun = s->r->begin(block, !s->exists); !begun) return begun;
  state_ = std::move(s);
  return {};
}

status file_replacement::begin_beneath(const std::string& dir, const std::string& relative,
                                       const file_stamp& expected, std::size_t block) {
  state_.reset();
  const std::string shown = (std::filesystem::path(dir) / relative).string();
  unique_fd top(calls::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top && errno == ENOENT) {
    // The folder named is made as named; only what is below it is held to it.
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    top.reset(calls::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!top) return failure(shown, "cannot open the output folder " + shown_bytes(dir), errno);
  result<detail::place_beneath> place = detail::resolve_beneath(top.get(), dir, relative, true);
  if (!place) return std::move(place).error();
  if (place->name.empty() || place->name == "." || place->name == "..") {
    return make_error(error_kind::rejected, shown, "not a file name", 0, "nothing was written");
  }
  auto s = std::make_unique<state>();
  s->expected = expected;
  const int folder = place->folder.get();
  s->exists = calls::fstatat(folder, place->name.c_str(), &s->old, AT_SYMLINK_NOFOLLOW) == 0;
  if (s->exists) {
    if (status ok = replaceable(shown, s->old); !ok) return ok;
    if (::faccessat(folder, place->name.c_str(), W_OK, 0) != 0)
      return failure(shown, "cannot write the file", errno);
  } else if (errno != ENOENT || expected.known()) {
    return failure(shown, "cannot find the file", errno);
  }
  s->r.emplace(shown, std::move(place->folder), place->folder_shown, place->name, s->guard.active());
  if (status begun = s->r->begin(block, !s->exists); !begun) return begun;
  state_ = std::move(s);
  return {};
}

block_writer& file_replacement::out() { return state_->r->out(); }

status file_replacement::overwrite_start(std::string_view bytes) {
  if (!state_ || state_->synced) return make_error(error_kind::failed, "", "no replacement being written");
  return state_->r->overwrite_start(bytes);
}

status file_replacement::sync() {
  if (!state_) return make_error(error_kind::failed, "", "no replacement under way");
  if (state_->synced) return {};
  if (status s = state_->r->sync(state_->exists ? &state_->old : nullptr); !s) {
    state_.reset();
    return s;
  }
  state_->synced = true;
  return {};
}

result<unique_fd> file_replacement::read_back() const {
  if (!state_ || !state_->synced)
    return make_error(error_kind::failed, "", "no synced replacement under way");
  return state_->r->read_back();
}

status file_replacement::commit() {
  if (status s = sync(); !s) return s;
  const std::unique_ptr<state> s = std::move(state_);
  return s->r->move_into_place(s->expected, !s->exists);
}

void file_replacement::discard() noexcept { state_.reset(); }

status commit_together(std::span<file_replacement> replacements) {
  for (file_replacement& r : replacements) {
    if (status s = r.sync(); !s) return s;
  }
  // Moved one after the other; each folder is synced once, after its last move.
  std::vector<std::unique_ptr<file_replacement::state>> moved;
  for (file_replacement& r : replacements) {
    std::unique_ptr<file_replacement::state> s = std::move(r.state_);
    if (status done = s->r->move_into_place(s->expected, !s->exists, false); !done) return done;
    moved.push_back(std::move(s));
  }
  std::vector<std::pair<dev_t, ino_t>> synced;
  for (const auto& s : moved) {
    struct stat folder {};
    if (calls::fstat(s->r->folder(), &folder) == 0) {
      const std::pair<dev_t, ino_t> id{folder.st_dev, folder.st_ino};
      if (std::find(synced.begin(), synced.end(), id) != synced.end()) continue;
      synced.push_back(id);
    }
    if (status done = s->r->sync_folder(); !done) return done;
  }
  return {};
}

status replace_file(const std::string& path, const file_stamp& expected,
                    const std::function<status(block_writer&)>& fill, std::size_t block) {
  file_replacement replacement;
  if (status begun = replacement.begin(path, expected, block); !begun) return begun;
  if (status filled = fill(replacement.out()); !filled) return filled;
  return replacement.commit();
}

}  // namespace cascade

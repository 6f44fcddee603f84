#include "files/system_calls.hpp"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <stdio.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <cascade/files/retry.hpp>

namespace cascade::detail {

namespace {

// The armed fault. Commits and syncs of several files run on several
// threads, so the plan is atomic: every call counts once, and exactly one
// call is the one that fails.
struct fault_plan {
  std::atomic<int> at{0};  // the call that fails; 0: none
  std::atomic<int> error{0};
  std::atomic<int> calls{0};
  std::atomic<bool> fail_next_write{false};
  std::atomic<const char*> only{nullptr};  // the calls counted: those of this name, or all
};

fault_plan plan;

// True when this call is the one to fail. Counting costs one atomic add,
// and these calls happen once per megabyte at most.
bool fails(const char* name) noexcept {
  if (const char* only = plan.only.load(std::memory_order_relaxed);
      only != nullptr && std::strcmp(only, name) != 0)
    return false;
  const int call = plan.calls.fetch_add(1, std::memory_order_relaxed) + 1;
  const int at = plan.at.load(std::memory_order_relaxed);
  if (at == 0 || call != at) return false;
  errno = plan.error.load(std::memory_order_relaxed);
  return true;
}

// The call, failing where the plan says, made again while a signal
// interrupts it (the one retry rule: files/retry.hpp).
template <class Call>
auto seam(const char* name, Call&& call) {
  return retry_interrupted([&] { return fails(name) ? decltype(call())(-1) : call(); });
}

}  // namespace

int system_calls::open(const char* path, int flags, mode_t mode) {
  return seam("open", [&] { return ::open(path, flags, mode); });
}

int system_calls::openat(int dir, const char* path, int flags, mode_t mode) {
  return seam("openat", [&] { return ::openat(dir, path, flags, mode); });
}

int system_calls::openat2(int dir, const char* path, int flags, unsigned long long resolve) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = resolve;
  return seam("openat2",
              [&] { return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how)); });
}

int system_calls::mkdirat(int dir, const char* path, mode_t mode) {
  return seam("mkdirat", [&] { return ::mkdirat(dir, path, mode); });
}

ssize_t system_calls::pread(int fd, void* data, std::size_t size, off_t offset) {
  return seam("pread", [&] { return ::pread(fd, data, size, offset); });
}

ssize_t system_calls::pwrite(int fd, const void* data, std::size_t size, off_t offset) {
  return seam("pwrite", [&] { return ::pwrite(fd, data, size, offset); });
}

off_t system_calls::lseek(int fd, off_t offset, int whence) {
  return seam("lseek", [&] { return ::lseek(fd, offset, whence); });
}

ssize_t system_calls::write(int fd, const void* data, std::size_t size) {
  return retry_interrupted([&]() -> ssize_t {
    if (plan.fail_next_write.exchange(false, std::memory_order_relaxed)) {
      plan.calls.fetch_add(1, std::memory_order_relaxed);
      errno = plan.error.load(std::memory_order_relaxed);
      return -1;
    }
    if (fails("write")) {
      if (size < 2) return -1;
      plan.fail_next_write.store(true, std::memory_order_relaxed);
      return ::write(fd, data, size / 2);
    }
    return ::write(fd, data, size);
  });
}

int system_calls::fsync(int fd) {
  return seam("fsync", [&] { return ::fsync(fd); });
}

int system_calls::background_synced(int result) noexcept {
  // An outcome, not a call: no signal interrupts it.
  if (plan.error.load(std::memory_order_relaxed) != EINTR && fails("background_synced")) return errno;
  return result < 0 ? -result : 0;
}

int system_calls::fchmod(int fd, mode_t mode) {
  return seam("fchmod", [&] { return ::fchmod(fd, mode); });
}

int system_calls::fstat(int fd, struct stat* st) {
  return seam("fstat", [&] { return ::fstat(fd, st); });
}

int system_calls::ftruncate(int fd, off_t size) {
  return seam("ftruncate", [&] { return ::ftruncate(fd, size); });
}

int system_calls::linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return seam("linkat", [&] { return ::linkat(from_dir, from, to_dir, to, flags); });
}

int system_calls::renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return seam("renameat", [&] { return ::renameat(from_dir, from, to_dir, to); });
}

int system_calls::renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return seam("renameat2", [&] { return ::renameat2(from_dir, from, to_dir, to, flags); });
}

ssize_t system_calls::read(int fd, void* data, std::size_t size) {
  return seam("read", [&] { return ::read(fd, data, size); });
}

int system_calls::fstatat(int dir, const char* path, struct stat* st, int flags) {
  return seam("fstatat", [&] { return ::fstatat(dir, path, st, flags); });
}

int system_calls::unlinkat(int dir, const char* path, int flags) {
  return seam("unlinkat", [&] { return ::unlinkat(dir, path, flags); });
}

int system_calls::fchown(int fd, uid_t owner, gid_t group) {
  return seam("fchown", [&] { return ::fchown(fd, owner, group); });
}

ssize_t system_calls::fgetxattr(int fd, const char* name, void* value, std::size_t size) {
  return seam("fgetxattr", [&] { return ::fgetxattr(fd, name, value, size); });
}

int system_calls::fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) {
  return seam("fsetxattr", [&] { return ::fsetxattr(fd, name, value, size, flags); });
}

ssize_t system_calls::lgetxattr(const char* path, const char* name, void* value, std::size_t size) {
  return seam("lgetxattr", [&] { return ::lgetxattr(path, name, value, size); });
}

ssize_t system_calls::llistxattr(const char* path, char* list, std::size_t size) {
  return seam("llistxattr", [&] { return ::llistxattr(path, list, size); });
}

// A hint, whose failure the sync after it reports: never made to fail.
int system_calls::sync_file_range(int fd, off_t offset, off_t bytes, unsigned flags) {
  return retry_interrupted([&] { return ::sync_file_range(fd, offset, bytes, flags); });
}

// Never made again: Linux closes the descriptor whatever close says.
int system_calls::close(int fd) {
  if (fails("close")) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return ::close(fd);
}

void system_calls::inject_fault(int call, int error, const char* only) noexcept {
  plan.at.store(0);
  plan.only.store(only);
  plan.calls.store(0);
  plan.fail_next_write.store(false);
  plan.error.store(error);
  plan.at.store(call);
}

int system_calls::calls_made() noexcept { return plan.calls.load(); }

}  // namespace cascade::detail

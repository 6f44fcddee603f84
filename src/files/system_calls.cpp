#include <cascade/files/system_calls.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace cascade::detail {

namespace {

struct fault_plan {
  int at = 0;           // the call that fails; 0: none
  int error = 0;
  int calls = 0;
  bool fail_next_write = false;
};

fault_plan plan;

// True when this call is the one to fail. Counting costs one branch, and
// these calls happen once per megabyte at most.
bool fails() noexcept {
  ++plan.calls;
  if (plan.at == 0 || plan.calls != plan.at) return false;
  errno = plan.error;
  return true;
}

}  // namespace

int system_calls::open(const char* path, int flags, mode_t mode) {
  return fails() ? -1 : ::open(path, flags, mode);
}

int system_calls::openat(int dir, const char* path, int flags, mode_t mode) {
  return fails() ? -1 : ::openat(dir, path, flags, mode);
}

ssize_t system_calls::write(int fd, const void* data, std::size_t size) {
  if (plan.fail_next_write) {
    plan.fail_next_write = false;
    ++plan.calls;
    errno = plan.error;
    return -1;
  }
  if (fails()) {
    if (size < 2) return -1;
    plan.fail_next_write = true;
    return ::write(fd, data, size / 2);
  }
  return ::write(fd, data, size);
}

int system_calls::fsync(int fd) { return fails() ? -1 : ::fsync(fd); }

int system_calls::fchmod(int fd, mode_t mode) { return fails() ? -1 : ::fchmod(fd, mode); }

int system_calls::fstat(int fd, struct stat* st) { return fails() ? -1 : ::fstat(fd, st); }

int system_calls::ftruncate(int fd, off_t size) { return fails() ? -1 : ::ftruncate(fd, size); }

int system_calls::linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return fails() ? -1 : ::linkat(from_dir, from, to_dir, to, flags);
}

int system_calls::renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return fails() ? -1 : ::renameat(from_dir, from, to_dir, to);
}

int system_calls::close(int fd) {
  if (fails()) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return ::close(fd);
}

void system_calls::inject_fault(int call, int error) noexcept { plan = fault_plan{call, error, 0, false}; }

int system_calls::calls_made() noexcept { return plan.calls; }

}  // namespace cascade::detail

/*
 * Forwards the system calls used in writing a file, and can make a chosen one fail. They all count
 * through one shared plan, so the chosen number is a position in the whole sequence of calls,
 * whatever their kind. inject_fault sets the plan and restarts the count; with call 0 nothing
 * fails.
 */
#include "conversion/write_path.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace cascade {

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

int write_path::open(const char* path, int flags, mode_t mode) {
  return fails() ? -1 : ::open(path, flags, mode);
}

int write_path::openat(int dir, const char* path, int flags, mode_t mode) {
  return fails() ? -1 : ::openat(dir, path, flags, mode);
}

ssize_t write_path::write(int fd, const void* data, std::size_t size) {
  if (plan.fail_next_write) {
    plan.fail_next_write = false;
    ++plan.calls;
    errno = plan.error;
    return -1;
  }
  // A write chosen to fail comes up short first: of 100 bytes, 50 are written, and the next write
  // gets the error. Below 2 bytes there is no half to write, so it fails at once.
  if (fails()) {
    if (size < 2) return -1;
    plan.fail_next_write = true;
    return ::write(fd, data, size / 2);
  }
  return ::write(fd, data, size);
}

int write_path::fsync(int fd) { return fails() ? -1 : ::fsync(fd); }

int write_path::fchmod(int fd, mode_t mode) { return fails() ? -1 : ::fchmod(fd, mode); }

int write_path::fstat(int fd, struct stat* st) { return fails() ? -1 : ::fstat(fd, st); }

int write_path::ftruncate(int fd, off_t size) { return fails() ? -1 : ::ftruncate(fd, size); }

int write_path::linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return fails() ? -1 : ::linkat(from_dir, from, to_dir, to, flags);
}

int write_path::renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return fails() ? -1 : ::renameat(from_dir, from, to_dir, to);
}

int write_path::close(int fd) {
  if (fails()) {
    // The descriptor is closed even though failure is reported, so it does not leak. That close
    // may change errno, hence the copy.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return ::close(fd);
}

void write_path::inject_fault(int call, int error) noexcept { plan = fault_plan{call, error, 0, false}; }

int write_path::calls_made() noexcept { return plan.calls; }

}  // namespace cascade

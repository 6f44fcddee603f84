/*
 * Passes each call on to the kernel unless the shared plan picks it to fail; then errno is set
 * and, for most calls, -1 returned without making the call. The wrappers draw their numbers from
 * one counter, so a fault is placed by the order of calls across all kinds. inject_fault restarts
 * that counter and calls_made reads it, so a run can be counted first and then repeated with a
 * chosen call failing.
 */
#include "files/system_calls.hpp"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdio.h>
#include <atomic>
#include <cerrno>
#include <cstdio>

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
};

fault_plan plan;

// True when this call is the one to fail. Counting costs one atomic add,
// and these calls happen once per megabyte at most.
bool fails() noexcept {
  // fetch_add gives the count before this call, so the first call is number 1 and no two threads
  // get the same number.
  const int call = plan.calls.fetch_add(1, std::memory_order_relaxed) + 1;
  const int at = plan.at.load(std::memory_order_relaxed);
  if (at == 0 || call != at) return false;
  errno = plan.error.load(std::memory_order_relaxed);
  return true;
}

}  // namespace

int system_calls::open(const char* path, int flags, mode_t mode) {
  return fails() ? -1 : ::open(path, flags, mode);
}

int system_calls::openat(int dir, const char* path, int flags, mode_t mode) {
  return fails() ? -1 : ::openat(dir, path, flags, mode);
}

int system_calls::openat2(int dir, const char* path, int flags, unsigned long long resolve) {
  if (fails()) return -1;
  // Zeroed because openat2 rejects a nonzero mode when no file is to be created.
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

int system_calls::mkdirat(int dir, const char* path, mode_t mode) {
  return fails() ? -1 : ::mkdirat(dir, path, mode);
}

ssize_t system_calls::pread(int fd, void* data, std::size_t size, off_t offset) {
  return fails() ? -1 : ::pread(fd, data, size, offset);
}

ssize_t system_calls::pwrite(int fd, const void* data, std::size_t size, off_t offset) {
  return fails() ? -1 : ::pwrite(fd, data, size, offset);
}

off_t system_calls::lseek(int fd, off_t offset, int whence) {
  return fails() ? -1 : ::lseek(fd, offset, whence);
}

ssize_t system_calls::write(int fd, const void* data, std::size_t size) {
  // The second half of an injected fault: exchange lets just one write take it, on whichever
  // thread comes first. It is counted like any other call.
  if (plan.fail_next_write.exchange(false, std::memory_order_relaxed)) {
    plan.calls.fetch_add(1, std::memory_order_relaxed);
    errno = plan.error.load(std::memory_order_relaxed);
    return -1;
  }
  if (fails()) {
    // Half of a single byte would be nothing, so such a write fails at once. A write of 10 bytes
    // puts out 5 and returns 5, and the next write gets the error.
    if (size < 2) return -1;
    plan.fail_next_write.store(true, std::memory_order_relaxed);
    return ::write(fd, data, size / 2);
  }
  return ::write(fd, data, size);
}

int system_calls::fsync(int fd) { return fails() ? -1 : ::fsync(fd); }

int system_calls::background_synced(int result) noexcept {
  // An injected fault is returned as the errno that fails() set; otherwise -5 becomes 5, and 0 or
  // more becomes 0.
  return fails() ? errno : (result < 0 ? -result : 0);
}

int system_calls::fchmod(int fd, mode_t mode) { return fails() ? -1 : ::fchmod(fd, mode); }

int system_calls::fstat(int fd, struct stat* st) { return fails() ? -1 : ::fstat(fd, st); }

int system_calls::ftruncate(int fd, off_t size) { return fails() ? -1 : ::ftruncate(fd, size); }

int system_calls::linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return fails() ? -1 : ::linkat(from_dir, from, to_dir, to, flags);
}

int system_calls::renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return fails() ? -1 : ::renameat(from_dir, from, to_dir, to);
}

int system_calls::renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return fails() ? -1 : ::renameat2(from_dir, from, to_dir, to, flags);
}

int system_calls::close(int fd) {
  if (fails()) {
    // The real close may change errno, so the injected error is kept aside and put back.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return ::close(fd);
}

void system_calls::inject_fault(int call, int error) noexcept {
  // Disarmed first, so that the old number is not matched while the counter restarts, and armed
  // last, once the error is in place.
  plan.at.store(0);
  plan.calls.store(0);
  plan.fail_next_write.store(false);
  plan.error.store(error);
  plan.at.store(call);
}

int system_calls::calls_made() noexcept { return plan.calls.load(); }

}  // namespace cascade::detail

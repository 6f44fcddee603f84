// The system calls on the write paths (the whole-file replacement and the
// frame appends) and the importer's reads in pieces go through here, so
// that tests can make any one of them fail. Each is the plain system call
// unless a fault is armed.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace cascade::detail {

struct system_calls {
  static int open(const char* path, int flags, mode_t mode = 0);
  static int openat(int dir, const char* path, int flags, mode_t mode = 0);
  // openat2(2) with `resolve` (RESOLVE_BENEATH, ...); ENOSYS on a kernel without it.
  static int openat2(int dir, const char* path, int flags, unsigned long long resolve);
  static int mkdirat(int dir, const char* path, mode_t mode);
  // A failing write first writes half its bytes, as a full disk does, and
  // the call after it fails.
  static ssize_t write(int fd, const void* data, std::size_t size);
  static ssize_t pread(int fd, void* data, std::size_t size, off_t offset);
  static ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset);
  static off_t lseek(int fd, off_t offset, int whence);
  static int fsync(int fd);
  // The outcome of a sync the kernel ran in the background (io_uring's
  // result: 0, or an error negated) as an error number, 0 for none.
  static int background_synced(int result) noexcept;
  static int fchmod(int fd, mode_t mode);
  static int fstat(int fd, struct stat* st);
  static int ftruncate(int fd, off_t size);
  static int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
  static int renameat(int from_dir, const char* from, int to_dir, const char* to);
  static int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  // A failing close still closes the descriptor.
  static int close(int fd);

  // Makes the `call`-th of these calls from now on (1 for the next one)
  // fail with `error`; 0 disarms. For tests.
  static void inject_fault(int call, int error) noexcept;
  // Calls made since the last inject_fault.
  static int calls_made() noexcept;
};

}  // namespace cascade::detail

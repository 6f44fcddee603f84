// The system calls of the read and write paths (the whole-file replacement,
// the frame appends, the readers of plain and compressed files) go through
// here: the one place that makes a call again while a signal interrupts it
// (files/retry.hpp; close excepted, which Linux never leaves open), and
// the one where tests make any of them fail. Each is the plain system call
// unless a fault is armed. Reads and writes may still be short.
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
  static ssize_t read(int fd, void* data, std::size_t size);
  static ssize_t pread(int fd, void* data, std::size_t size, off_t offset);
  static ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset);
  static off_t lseek(int fd, off_t offset, int whence);
  static int fsync(int fd);
  // The outcome of a sync the kernel ran in the background (io_uring's
  // result: 0, or an error negated) as an error number, 0 for none.
  static int background_synced(int result) noexcept;
  static int fchmod(int fd, mode_t mode);
  static int fstat(int fd, struct stat* st);
  static int fstatat(int dir, const char* path, struct stat* st, int flags);
  static int unlinkat(int dir, const char* path, int flags);
  static int fchown(int fd, uid_t owner, gid_t group);
  static ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size);
  static int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags);
  static ssize_t lgetxattr(const char* path, const char* name, void* value, std::size_t size);
  static ssize_t llistxattr(const char* path, char* list, std::size_t size);
  // A hint, never made to fail: the sync after it reports what went wrong.
  static int sync_file_range(int fd, off_t offset, off_t bytes, unsigned flags);
  static int ftruncate(int fd, off_t size);
  static int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
  static int renameat(int from_dir, const char* from, int to_dir, const char* to);
  static int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  // A failing close still closes the descriptor.
  static int close(int fd);

  // Makes the `call`-th of these calls from now on (1 for the next one)
  // fail with `error`, counting only the calls named `only` ("openat",
  // "write", ...; it must outlive the plan) where given; 0 disarms. For tests.
  static void inject_fault(int call, int error, const char* only = nullptr) noexcept;
  // Calls made since the last inject_fault.
  static int calls_made() noexcept;
};

}  // namespace cascade::detail

/*
 * Runs one fdatasync at a time through a small io_uring that is set up on the first start().
 * start() first takes the result of an earlier sync that has ended, does nothing if one is still
 * running, and otherwise queues a new one and returns without waiting. finish() waits for the last
 * one and returns the first error kept in failed_. When the ring cannot be used, unavailable_
 * stops further attempts and no error is recorded.
 */
#include "files/background_sync.hpp"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include <cascade/files/retry.hpp>

#include "files/system_calls.hpp"

namespace cascade::detail {

namespace {

template <class T>
T* at(void* base, unsigned offset) noexcept {
  return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

}  // namespace

// A ring of one entry, its queues mapped as the kernel lays them out.
struct background_sync::ring {
  int fd = -1;
  void* queues = MAP_FAILED;  // submissions and completions, in one map
  std::size_t queues_size = 0;
  io_uring_sqe* entry = static_cast<io_uring_sqe*>(MAP_FAILED);
  unsigned *sq_tail = nullptr, *sq_mask = nullptr, *sq_array = nullptr;
  unsigned *cq_head = nullptr, *cq_tail = nullptr, *cq_mask = nullptr;
  io_uring_cqe* completions = nullptr;

  ~ring() {
    // Each resource is tested by itself, as set_up() may have stopped after any step.
    if (entry != MAP_FAILED) ::munmap(entry, sizeof(io_uring_sqe));
    if (queues != MAP_FAILED) ::munmap(queues, queues_size);
    // A sync under way ends on its own; the kernel holds the file meanwhile.
    if (fd >= 0) ::close(fd);
  }
};

background_sync::~background_sync() { delete ring_; }

bool background_sync::set_up() noexcept {
  io_uring_params params{};
  const auto fd = static_cast<int>(::syscall(SYS_io_uring_setup, 1, &params));
  if (fd < 0) return false;
  ring_ = new (std::nothrow) ring;
  if (ring_ == nullptr) {
    ::close(fd);
    return false;
  }
  ring& r = *ring_;
  // From here on the ring owns the descriptor. The failures below just return: start() marks the
  // ring unavailable, and the destructor releases what was made.
  r.fd = fd;
  // Kernels of 5.4 on map both queues at once; others are left to the final fsync.
  if ((params.features & IORING_FEAT_SINGLE_MMAP) == 0) return false;
  // Both queues share one mapping, so it must reach the farther end of the two: with ends at bytes
  // 68 and 96, 96 bytes are mapped.
  r.queues_size = std::max<std::size_t>(params.sq_off.array + params.sq_entries * sizeof(unsigned),
                                        params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
  r.queues = ::mmap(nullptr, r.queues_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                    IORING_OFF_SQ_RING);
  if (r.queues == MAP_FAILED) return false;
  void* entries = ::mmap(nullptr, sizeof(io_uring_sqe), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                         IORING_OFF_SQES);
  if (entries == MAP_FAILED) return false;
  r.entry = static_cast<io_uring_sqe*>(entries);
  r.sq_tail = at<unsigned>(r.queues, params.sq_off.tail);
  r.sq_mask = at<unsigned>(r.queues, params.sq_off.ring_mask);
  r.sq_array = at<unsigned>(r.queues, params.sq_off.array);
  r.cq_head = at<unsigned>(r.queues, params.cq_off.head);
  r.cq_tail = at<unsigned>(r.queues, params.cq_off.tail);
  r.cq_mask = at<unsigned>(r.queues, params.cq_off.ring_mask);
  r.completions = at<io_uring_cqe>(r.queues, params.cq_off.cqes);
  return true;
}

void background_sync::start() noexcept {
  if (unavailable_ || failed_ != 0) return;
  if (under_way_) collect(false);
  if (under_way_) return;
  if (ring_ == nullptr && !set_up()) {
    unavailable_ = true;
    return;
  }
  ring& r = *ring_;
  // The one entry is used again for each sync, so old fields are cleared first.
  std::memset(r.entry, 0, sizeof *r.entry);
  r.entry->opcode = IORING_OP_FSYNC;
  r.entry->fd = fd_;
  r.entry->fsync_flags = IORING_FSYNC_DATASYNC;
  const unsigned tail = *r.sq_tail;
  r.sq_array[tail & *r.sq_mask] = 0;
  // The release store comes after the entry and its index are filled in, so the kernel cannot see
  // the new tail before them.
  std::atomic_ref<unsigned>(*r.sq_tail).store(tail + 1, std::memory_order_release);
  const long entered =
      retry_interrupted([&] { return ::syscall(SYS_io_uring_enter, r.fd, 1, 0, 0, nullptr, 0); });
  if (entered != 1) {
    unavailable_ = true;  // nothing started: the final fsync does it all
    return;
  }
  under_way_ = true;
}

int background_sync::finish() noexcept {
  collect(true);
  return failed_;
}

void background_sync::collect(bool wait) noexcept {
  if (!under_way_) return;
  ring& r = *ring_;
  const unsigned head = *r.cq_head;
  // Equal head and tail mean that no result has arrived. The acquire load makes the result
  // readable once the tail has moved.
  while (std::atomic_ref<unsigned>(*r.cq_tail).load(std::memory_order_acquire) == head) {
    if (!wait) return;
    if (retry_interrupted([&] {
          return ::syscall(SYS_io_uring_enter, r.fd, 0, 1, IORING_ENTER_GETEVENTS, nullptr, 0);
        }) < 0) {
      // The outcome cannot be known: a failure.
      if (failed_ == 0) failed_ = errno;
      under_way_ = false;
      return;
    }
  }
  // The result is read before the head moves on, since the kernel may then reuse its slot. The
  // counters run on and the mask picks the slot: with a mask of 1, head 5 is slot 1.
  const int outcome = system_calls::background_synced(r.completions[head & *r.cq_mask].res);
  std::atomic_ref<unsigned>(*r.cq_head).store(head + 1, std::memory_order_release);
  under_way_ = false;
  if (failed_ == 0) failed_ = outcome;
}

}  // namespace cascade::detail

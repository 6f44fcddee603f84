// Arrays of millions of plain values, filled on threads: a std::vector
// whose resize leaves new elements unset (as `new T` does), so that no pass
// touches their memory before the one that fills it, and whose blocks of
// 2 MiB or more are mapped on their own, huge pages asked for. Each first
// touch of a page costs a fault (of a 4 KiB page, or of a huge one where
// the system gives them: docs/performance.md), and an array of 10^7 values
// spans thousands of pages; a block_reuse below hands a phase the pages an
// earlier one touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace cascade {

class runtime;
class scratch;

namespace detail {

// Blocks of at least this many bytes are mapped on their own (under the
// address checker too, the room past their end poisoned). The library
// decides, not the code that includes this: a program built otherwise than
// the library frees with the allocator that gave.
inline constexpr std::size_t big_block = std::size_t{1} << 21;

// A block of `bytes` for values aligned to `alignment`: mapped where it is
// big, else from the heap; throws std::bad_alloc.
[[nodiscard]] void* allocate_block(std::size_t bytes, std::size_t alignment);
// Gives back a block allocate_block gave for the same `bytes` and `alignment`.
void free_block(void* block, std::size_t bytes, std::size_t alignment) noexcept;

// A block of `bytes` (at least big_block) mapped on its own, aligned to
// big_block, huge pages asked for; throws std::bad_alloc.
void* map_big_block(std::size_t bytes);
// Gives back a block map_big_block gave for the same `bytes`.
void unmap_big_block(void* block, std::size_t bytes) noexcept;

}  // namespace detail

// Memory that the phases of one piece of work hand on to each other (the
// steps of a clustering): the big blocks its arrays give back are kept and
// cut into the blocks asked for after, so that a phase that frees arrays
// and makes others touches pages an earlier one touched, where fresh pages
// cost a fault each. A block that no kept one holds is gathered from the
// pages of all of them (moved together, without a copy) and fresh ones,
// and the rest of what was kept is given back: what it holds never exceeds
// what the arrays alive at the peak hold. Fresh blocks are touched at once
// on the runtime's threads, each taking a share of their huge pages (the
// threads that fill an array would fault on them one at a time each).
// Arrays take from it when made with its allocator (scratch_array); every
// one must end before it does. Its end gives everything back. Safe to
// share between threads.
class scratch {
 public:
  explicit scratch(const runtime& run) noexcept : run_(run) {}
  ~scratch();
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;

  // A block of `bytes` (at least detail::big_block) aligned to a huge
  // page; throws std::bad_alloc.
  [[nodiscard]] void* allocate(std::size_t bytes);
  // Takes back a block allocate gave for the same `bytes`.
  void deallocate(void* block, std::size_t bytes) noexcept;
  // Gives back what is kept: the end of a piece of work, whose arrays are
  // gone, so that nothing is held between pieces.
  void trim() noexcept;

 private:
  // A kept block of `size` bytes or more, cut to them; else one gathered;
  // nullptr when none is kept.
  void* take(std::size_t size) noexcept;
  // A block of `size` bytes that no kept block holds alone: the kept
  // blocks' whole huge pages moved together to its start (mremap moves
  // their pages, touched already, without a copy), fresh pages after them;
  // the rest of what was kept is given back, and none is kept any more.
  // Nullptr when it cannot be mapped.
  void* gather(std::size_t size) noexcept;
  // Keeps the block of `size` bytes at `block`, joined with kept neighbours.
  void keep(void* block, std::size_t size) noexcept;

  const runtime& run_;
  std::mutex mutex_;
  std::map<std::uintptr_t, std::size_t> kept_;  // by start, their sizes; each starts on a huge page
};

namespace detail {

// The allocator of big arrays: big blocks from `from` where one is given,
// else mapped on their own; small ones from the heap. Elements are left
// unset.
template <class T>
struct big_allocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  big_allocator() noexcept = default;
  explicit big_allocator(scratch* from) noexcept : from_(from) {}
  template <class U>
  explicit big_allocator(const big_allocator<U>& other) noexcept : from_(other.from()) {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (from_ != nullptr && bytes >= big_block) return static_cast<T*>(from_->allocate(bytes));
    return static_cast<T*>(allocate_block(bytes, alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (from_ != nullptr && bytes >= big_block) return from_->deallocate(p, bytes);
    free_block(p, bytes, alignof(T));
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  [[nodiscard]] scratch* from() const noexcept { return from_; }
  template <class U>
  friend bool operator==(const big_allocator& a, const big_allocator<U>& b) noexcept {
    return a.from() == b.from();
  }

 private:
  scratch* from_ = nullptr;
};

}  // namespace detail

template <class T>
using big_array = std::vector<T, detail::big_allocator<T>>;

// An array of `n` unset elements whose big blocks come from `from`.
template <class T>
big_array<T> scratch_array(scratch& from, std::size_t n = 0) {
  big_array<T> a{detail::big_allocator<T>(&from)};
  a.resize(n);
  return a;
}

}  // namespace cascade

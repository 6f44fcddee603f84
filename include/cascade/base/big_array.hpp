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
#include <new>
#include <utility>
#include <vector>

namespace cascade {

class runtime;

namespace detail {

// Blocks of at least this many bytes are mapped on their own, but in a
// library built for the address checker, which guards only the heap's
// blocks. The library decides, not the code that includes this: a program
// built otherwise than the library frees with the allocator that gave.
inline constexpr std::size_t big_block = std::size_t{1} << 21;

// Big blocks are mapped on their own (the library was not built for the
// address checker).
[[nodiscard]] bool maps_big_blocks() noexcept;

// A block of `bytes` for values aligned to `alignment`: mapped where it is
// big and maps_big_blocks(), else from the heap; throws std::bad_alloc.
[[nodiscard]] void* allocate_block(std::size_t bytes, std::size_t alignment);
// Gives back a block allocate_block gave for the same `bytes` and `alignment`.
void free_block(void* block, std::size_t bytes, std::size_t alignment) noexcept;

// A block of `bytes` (at least big_block) mapped on its own, aligned to
// big_block, huge pages asked for; throws std::bad_alloc.
void* map_big_block(std::size_t bytes);
// Gives back a block map_big_block gave for the same `bytes`.
void unmap_big_block(void* block, std::size_t bytes) noexcept;

// While one lives, the blocks its thread gives back are kept, and the
// blocks that thread asks for are cut from them: a phase that frees arrays
// and makes others touches memory it touched before, where fresh pages
// cost a fault each (on virtual machines, more than writing them several
// times over). A block that none kept can hold is gathered from the pages
// of all of them, moved together, and fresh ones; the rest of what was kept
// is given back, so that the memory held never exceeds what the arrays
// alive hold at the peak. Its end unmaps what is left. One made while another
// lives on the thread stands in for it until its end.
class block_reuse {
 public:
  block_reuse() noexcept;
  ~block_reuse();
  block_reuse(const block_reuse&) = delete;
  block_reuse& operator=(const block_reuse&) = delete;

  // Room for arrays of these sizes (in bytes), made soon after, mapped
  // and kept, its pages touched on the runtime's threads first: the threads
  // that fill an array fault on its huge pages one at a time each (a fault
  // of a page never touched is costly on a virtual machine), where here
  // every thread takes one of all of them. A hint:
  // where it cannot be mapped, the arrays are mapped as they come.
  void reserve(std::initializer_list<std::size_t> arrays, const runtime& run);

 private:
  friend void* map_big_block(std::size_t bytes);
  friend void unmap_big_block(void* block, std::size_t bytes) noexcept;

  // The one that stands on this thread, or nullptr.
  static block_reuse*& current() noexcept;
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
  void unmap_all() noexcept;

  std::map<std::uintptr_t, std::size_t> kept_;  // by start, their sizes; each starts on a huge page
  block_reuse* outer_;
};

template <class T>
struct big_allocator {
  using value_type = T;

  big_allocator() noexcept = default;
  template <class U>
  explicit big_allocator(const big_allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_block(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_block(p, n * sizeof(T), alignof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  friend bool operator==(const big_allocator&, const big_allocator<U>&) noexcept {
    return true;
  }
};

}  // namespace detail

template <class T>
using big_array = std::vector<T, detail::big_allocator<T>>;

}  // namespace cascade

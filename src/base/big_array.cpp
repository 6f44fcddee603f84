#include <cascade/base/big_array.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <new>

#include <cascade/base/parallel.hpp>

namespace cascade::detail {

namespace {
std::size_t page_bytes() noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t in_pages(std::size_t bytes) noexcept {
  const std::size_t page = page_bytes();
  return (bytes + page - 1) / page * page;
}

std::size_t in_huge_pages(std::size_t bytes) noexcept {
  return (bytes + big_block - 1) / big_block * big_block;
}

// The room a block of `bytes` takes: its end on a huge page of its own
// where the bytes past the last whole one fill a quarter of one or more:
// the faults of the ordinary pages of that end (128 to 511 of them) cost
// more than the room the huge page leaves unused (docs/performance.md); a
// shorter end stays on ordinary pages.
std::size_t room_for(std::size_t bytes) noexcept {
  return bytes % big_block >= big_block / 4 ? in_huge_pages(bytes) : in_pages(bytes);
}

// A fresh block of `size` bytes on a huge page, or nullptr: mapped larger
// by a huge page, then cut to start on one.
void* map_fresh(std::size_t size) noexcept {
  void* got = ::mmap(nullptr, size + big_block, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(got);
  const std::uintptr_t aligned = (start + big_block - 1) / big_block * big_block;
  if (aligned > start) ::munmap(got, aligned - start);
  if (const std::size_t after = start + big_block - aligned; after > 0)
    ::munmap(reinterpret_cast<void*>(aligned + size), after);
  void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // A hint: refused, the block still serves.
  (void)::madvise(block, size / big_block * big_block, MADV_HUGEPAGE);
#endif
  return block;
}
}  // namespace

bool maps_big_blocks() noexcept {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

void* allocate_block(std::size_t bytes, std::size_t alignment) {
  if (maps_big_blocks() && bytes >= big_block) return map_big_block(bytes);
  if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes, std::align_val_t(alignment));
  return ::operator new(bytes);
}

void free_block(void* block, std::size_t bytes, std::size_t alignment) noexcept {
  if (block == nullptr) return;
  if (maps_big_blocks() && bytes >= big_block) return unmap_big_block(block, bytes);
  // The unsized forms: a compiler that does not size deallocations (clang,
  // by default) declares no other.
  if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
    return ::operator delete(block, std::align_val_t(alignment));
  ::operator delete(block);
}

void* map_big_block(std::size_t bytes) {
  const std::size_t size = room_for(bytes);
  if (size < bytes || size + big_block < size) throw std::bad_alloc();
  if (block_reuse* reusing = block_reuse::current()) {
    if (void* block = reusing->take(size)) return block;
  }
  void* block = map_fresh(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void unmap_big_block(void* block, std::size_t bytes) noexcept {
  if (block_reuse* reusing = block_reuse::current()) return reusing->keep(block, room_for(bytes));
  ::munmap(block, room_for(bytes));
}

block_reuse*& block_reuse::current() noexcept {
  thread_local block_reuse* standing = nullptr;
  return standing;
}

block_reuse::block_reuse() noexcept : outer_(current()) { current() = this; }

void block_reuse::reserve(std::initializer_list<std::size_t> arrays, const runtime& run) {
  std::size_t size = 0;
  for (const std::size_t bytes : arrays) {
    if (maps_big_blocks() && bytes >= big_block) size += in_huge_pages(room_for(bytes));
  }
  if (size == 0 || run.jobs() < 2) return;
  void* const block = map_fresh(size);
  if (block == nullptr) return;
  keep(block, size);  // first: unmapped at the end, whatever the touching meets
  volatile char* const at = static_cast<char*>(block);
  const std::size_t page = page_bytes();
  parallel_for(size / big_block, run, [&](std::size_t h) {
    for (std::size_t b = h * big_block; b < (h + 1) * big_block; b += page) at[b] = 0;
  });
}

block_reuse::~block_reuse() {
  current() = outer_;
  unmap_all();
}

void* block_reuse::take(std::size_t size) noexcept {
  const auto best = std::min_element(kept_.begin(), kept_.end(), [&](const auto& a, const auto& b) {
    // The smallest that holds it; any that holds it before any that does not.
    return (a.second >= size) != (b.second >= size) ? a.second >= size : a.second < b.second;
  });
  if (best == kept_.end()) return nullptr;
  if (best->second < size) return gather(size);
  const auto [start, held] = *best;
  kept_.erase(best);
  // The rest from the next huge page on stays kept; the pages between go.
  const std::size_t used = std::min(held, in_huge_pages(size));
  if (used > size) ::munmap(reinterpret_cast<void*>(start + size), used - size);
  if (held > used) keep(reinterpret_cast<void*>(start + used), held - used);
  return reinterpret_cast<void*>(start);
}

void* block_reuse::gather(std::size_t size) noexcept {
  void* const block = map_fresh(size);
  const auto to = reinterpret_cast<std::uintptr_t>(block);
  std::size_t filled = 0;
  for (const auto& [start, held] : kept_) {
    // Huge page by huge page: a kept block may span several mappings.
    std::size_t moved = 0;
    for (; block != nullptr && moved + big_block <= held && filled + big_block <= size; moved += big_block) {
      if (::mremap(reinterpret_cast<void*>(start + moved), big_block, big_block,
                   MREMAP_MAYMOVE | MREMAP_FIXED, reinterpret_cast<void*>(to + filled)) == MAP_FAILED) {
        break;
      }
      filled += big_block;
    }
    // Only what stayed: the room moved away may be another thread's by now.
    if (held > moved) ::munmap(reinterpret_cast<void*>(start + moved), held - moved);
  }
  kept_.clear();
  return block;
}

void block_reuse::keep(void* block, std::size_t size) noexcept {
  auto start = reinterpret_cast<std::uintptr_t>(block);
  auto next = kept_.lower_bound(start);
  if (next != kept_.end() && next->first == start + size) {
    size += next->second;
    next = kept_.erase(next);
  }
  if (next != kept_.begin()) {
    if (const auto before = std::prev(next); before->first + before->second == start) {
      start = before->first;
      size += before->second;
      kept_.erase(before);
    }
  }
  try {
    kept_.emplace(start, size);
  } catch (...) {
    ::munmap(reinterpret_cast<void*>(start), size);  // no room to note it: given back
  }
}

void block_reuse::unmap_all() noexcept {
  for (const auto& [start, size] : kept_) ::munmap(reinterpret_cast<void*>(start), size);
  kept_.clear();
}

}  // namespace cascade::detail

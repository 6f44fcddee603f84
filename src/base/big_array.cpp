#include <cascade/base/big_array.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include <cascade/base/parallel.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define CASCADE_ADDRESS_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CASCADE_ADDRESS_CHECKED 1
#endif
#endif
#ifndef CASCADE_ADDRESS_CHECKED
#define CASCADE_ADDRESS_CHECKED 0
#endif
#if CASCADE_ADDRESS_CHECKED
#include <sanitizer/asan_interface.h>
#endif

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

// Whether big blocks ask for huge pages: yes where the system's (its
// transparent huge page, /sys/kernel/mm/transparent_hugepage/hpage_pmd_size)
// divides a big block; never with CASCADE_HUGE_PAGES=off in the
// environment (the memory a huge page holds whole, on a machine where that
// counts more than the faults); else as the system does.
enum class huge_pages { wanted, refused, as_the_system_does };

huge_pages huge_pages_asked() noexcept {
  static const huge_pages asked = [] {
    if (const char* given = std::getenv("CASCADE_HUGE_PAGES");
        given != nullptr && std::strcmp(given, "off") == 0)
      return huge_pages::refused;
    std::size_t size = 0;
    if (std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "re")) {
      if (std::fscanf(f, "%zu", &size) != 1) size = 0;
      std::fclose(f);
    }
    return size != 0 && big_block % size == 0 ? huge_pages::wanted : huge_pages::as_the_system_does;
  }();
  return asked;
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
  // A hint: refused, the block still serves.
  if (const huge_pages asked = huge_pages_asked(); asked != huge_pages::as_the_system_does) {
    (void)::madvise(block, size / big_block * big_block,
                    asked == huge_pages::wanted ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  }
  return block;
}
// Under the address checker, the room past a block's bytes to the end of
// its mapping is poisoned: a read or write past the array is caught there.
void poison_past(void* block, std::size_t bytes, std::size_t size) noexcept {
#if CASCADE_ADDRESS_CHECKED
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + bytes, size - bytes);
#else
  static_cast<void>(block);
  static_cast<void>(bytes);
  static_cast<void>(size);
#endif
}

void unpoison(void* block, std::size_t size) noexcept {
#if CASCADE_ADDRESS_CHECKED
  ASAN_UNPOISON_MEMORY_REGION(block, size);
#else
  static_cast<void>(block);
  static_cast<void>(size);
#endif
}

}  // namespace

void* allocate_block(std::size_t bytes, std::size_t alignment) {
  if (bytes >= big_block) return map_big_block(bytes);
  if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes, std::align_val_t(alignment));
  return ::operator new(bytes);
}

void free_block(void* block, std::size_t bytes, std::size_t alignment) noexcept {
  if (block == nullptr) return;
  if (bytes >= big_block) return unmap_big_block(block, bytes);
  // The unsized forms: a compiler that does not size deallocations (clang,
  // by default) declares no other.
  if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
    return ::operator delete(block, std::align_val_t(alignment));
  ::operator delete(block);
}

void* map_big_block(std::size_t bytes) {
  const std::size_t size = room_for(bytes);
  if (size < bytes || size + big_block < size) throw std::bad_alloc();
  void* block = map_fresh(size);
  if (block == nullptr) throw std::bad_alloc();
  poison_past(block, bytes, size);
  return block;
}

void unmap_big_block(void* block, std::size_t bytes) noexcept {
  const std::size_t size = room_for(bytes);
  unpoison(block, size);
  ::munmap(block, size);
}

}  // namespace cascade::detail

namespace cascade {

using detail::big_block;
using detail::in_huge_pages;
using detail::map_fresh;
using detail::page_bytes;
using detail::room_for;

namespace {

// Faults in the pages of `bytes` at `block` (memory just allocated, that
// holds no value yet) on the runtime's threads, each a share, where they
// are many: one thread that fills an array meets its faults one at a time.
void touch_pages(void* block, std::size_t bytes, const runtime& run) {
  // Shares of a huge page, or of 64 pages where pages are small: fewer
  // would cost the threads more to hand out than they save.
  const std::size_t share = bytes >= 2 * big_block ? big_block : 64 * page_bytes();
  if (run.jobs() <= 1 || bytes < 2 * share) return;
  volatile char* const at = static_cast<char*>(block);
  const std::size_t page = page_bytes();
  parallel_for((bytes + share - 1) / share, run, [&](std::size_t h) {
    for (std::size_t b = h * share; b < std::min(bytes, (h + 1) * share); b += page) at[b] = 0;
  });
}

}  // namespace

scratch::~scratch() { trim(); }

void scratch::trim() noexcept {
  const std::lock_guard lock(mutex_);
  for (const auto& [start, size] : kept_) ::munmap(reinterpret_cast<void*>(start), size);
  kept_.clear();
}

void* scratch::allocate(std::size_t bytes) {
  const std::size_t size = room_for(bytes);
  if (size < bytes || size + big_block < size) throw std::bad_alloc();
  void* block = nullptr;
  {
    const std::lock_guard lock(mutex_);
    block = take(size);
  }
  if (block == nullptr) {
    block = map_fresh(size);
    if (block == nullptr) throw std::bad_alloc();
    touch_pages(block, size, run_);
  }
  detail::poison_past(block, bytes, size);
  return block;
}

void scratch::deallocate(void* block, std::size_t bytes) noexcept {
  const std::size_t size = room_for(bytes);
  detail::unpoison(block, size);
  const std::lock_guard lock(mutex_);
  keep(block, size);
}

void* scratch::take(std::size_t size) noexcept {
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

void* scratch::gather(std::size_t size) noexcept {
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

void scratch::keep(void* block, std::size_t size) noexcept {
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

}  // namespace cascade

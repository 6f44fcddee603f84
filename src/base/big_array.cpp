#include <cascade/base/big_array.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>

namespace cascade::detail {

namespace {
// Whole pages: the block's end lies on ordinary pages, so that no huge page
// is taken for the few bytes past the last whole one.
std::size_t in_pages(std::size_t bytes) noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

std::size_t in_huge_pages(std::size_t bytes) noexcept {
  return (bytes + big_block - 1) / big_block * big_block;
}

// The blocks kept while a block_reuse lives: by start, their sizes, each
// starting on a huge page (a block cut from one starts where a huge page
// does), neighbours joined.
struct kept_blocks {
  std::mutex mutex;
  unsigned scopes = 0;
  std::map<std::uintptr_t, std::size_t> blocks;

  void unmap_all() noexcept {
    for (const auto& [start, size] : blocks) ::munmap(reinterpret_cast<void*>(start), size);
    blocks.clear();
  }
};

kept_blocks& kept() {
  static kept_blocks k;
  return k;
}

// A kept block of `size` bytes or more, cut to them, or nullptr (then none
// is kept any more).
void* reuse(kept_blocks& k, std::size_t size) noexcept {
  auto best = k.blocks.end();
  for (auto it = k.blocks.begin(); it != k.blocks.end(); ++it) {
    if (it->second >= size && (best == k.blocks.end() || it->second < best->second)) best = it;
  }
  if (best == k.blocks.end()) {
    k.unmap_all();
    return nullptr;
  }
  const auto [start, held] = *best;
  k.blocks.erase(best);
  // The rest from the next huge page on stays kept; the pages between go.
  const std::size_t used = std::min(held, in_huge_pages(size));
  if (used > size) ::munmap(reinterpret_cast<void*>(start + size), used - size);
  if (held > used) k.blocks.emplace(start + used, held - used);
  return reinterpret_cast<void*>(start);
}
}  // namespace

void* map_big_block(std::size_t bytes) {
  // Mapped larger by a huge page, then cut to start on a huge page.
  const std::size_t size = in_pages(bytes);
  if (size < bytes || size + big_block < size) throw std::bad_alloc();
  {
    kept_blocks& k = kept();
    const std::lock_guard lock(k.mutex);
    if (k.scopes > 0) {
      if (void* block = reuse(k, size)) return block;
    }
  }
  void* got = ::mmap(nullptr, size + big_block, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(got);
  const std::uintptr_t aligned = (start + big_block - 1) / big_block * big_block;
  if (aligned > start) ::munmap(got, aligned - start);
  if (const std::size_t after = start + big_block - aligned; after > 0)
    ::munmap(reinterpret_cast<void*>(aligned + size), after);
  void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // A hint: refused, the block still serves.
  (void)::madvise(block, bytes / big_block * big_block, MADV_HUGEPAGE);
#endif
  return block;
}

void unmap_big_block(void* block, std::size_t bytes) noexcept {
  kept_blocks& k = kept();
  const std::lock_guard lock(k.mutex);
  auto start = reinterpret_cast<std::uintptr_t>(block);
  std::size_t size = in_pages(bytes);
  if (k.scopes == 0) {
    ::munmap(block, size);
    return;
  }
  // Joined with the kept blocks just after and just before it.
  auto next = k.blocks.lower_bound(start);
  if (next != k.blocks.end() && next->first == start + size) {
    size += next->second;
    next = k.blocks.erase(next);
  }
  if (next != k.blocks.begin()) {
    if (const auto before = std::prev(next); before->first + before->second == start) {
      start = before->first;
      size += before->second;
      k.blocks.erase(before);
    }
  }
  k.blocks.emplace(start, size);
}

block_reuse::block_reuse() noexcept {
  kept_blocks& k = kept();
  const std::lock_guard lock(k.mutex);
  ++k.scopes;
}

block_reuse::~block_reuse() {
  kept_blocks& k = kept();
  const std::lock_guard lock(k.mutex);
  if (--k.scopes == 0) k.unmap_all();
}

}  // namespace cascade::detail

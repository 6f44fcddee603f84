#include <cascade/base/big_array.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace cascade::detail {

namespace {
// Whole pages: the block's end lies on ordinary pages, so that no huge page
// is taken for the few bytes past the last whole one.
std::size_t in_pages(std::size_t bytes) noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}
}  // namespace

void* map_big_block(std::size_t bytes) {
  // Mapped larger by a huge page, then cut to start on a huge page.
  const std::size_t size = in_pages(bytes);
  if (size < bytes || size + big_block < size) throw std::bad_alloc();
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

void unmap_big_block(void* block, std::size_t bytes) noexcept { ::munmap(block, in_pages(bytes)); }

}  // namespace cascade::detail

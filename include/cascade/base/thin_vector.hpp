// A growable array of trivially copyable values that costs one pointer
// while it is empty: its size, capacity and elements live in one heap block.
//
// For arrays that are usually empty, such as the spare lists of a defect
// record; small_vector suits arrays that usually hold a few values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace cascade {

// Keeps a single pointer, null until the first element arrives, to a malloc block that starts with
// a small header followed directly by the elements. Additions go through grow, which moves
// everything to a larger block, so pointers and references into the array end there. Clearing or
// shrinking keeps the block for reuse; destruction or move assignment frees it.
template <class T>
class thin_vector {
  static_assert(std::is_trivially_copyable_v<T>, "elements are copied as bytes");

 public:
  using value_type = T;
  using size_type = std::uint32_t;

  thin_vector() noexcept = default;
  thin_vector(const thin_vector& other) { assign(other.data(), other.size()); }
  thin_vector(thin_vector&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  ~thin_vector() { std::free(block_); }

  thin_vector& operator=(const thin_vector& other) {
    if (this != &other) {
      // Needed before assign: it returns early for an empty source, which would leave the old
      // elements in place, and with size 0 grow has no old elements to copy.
      clear();
      assign(other.data(), other.size());
    }
    return *this;
  }
  thin_vector& operator=(thin_vector&& other) noexcept {
    // Without this test a self-move would free the block and then lose it.
    if (this != &other) {
      std::free(block_);
      block_ = other.block_;
      other.block_ = nullptr;
    }
    return *this;
  }

  [[nodiscard]] size_type size() const noexcept { return block_ ? block_->size : 0; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  T* data() noexcept { return block_ ? block_->elements() : nullptr; }
  const T* data() const noexcept { return block_ ? block_->elements() : nullptr; }
  T& operator[](size_type i) noexcept { return data()[i]; }
  const T& operator[](size_type i) const noexcept { return data()[i]; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size(); }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size(); }

  void push_back(const T& value) {
    const size_type n = size();
    // Appending from empty gives capacities 4, 8, 16; after resize(3) on a null block, the next
    // append gives 6.
    if (block_ == nullptr || n == block_->capacity) grow(n == 0 ? 4 : n * 2);
    block_->elements()[n] = value;
    block_->size = n + 1;
  }

  // Grows or shrinks to `count` elements; new elements are zero.
  void resize(size_type count) {
    const size_type n = size();
    if (count > n) {
      if (block_ == nullptr || count > block_->capacity) grow(count);
      // Needed even without growth, since slots past the size may hold values left by an earlier
      // shrink.
      std::fill(block_->elements() + n, block_->elements() + count, T{});
    }
    // The block is still null here only when count is 0.
    if (block_ != nullptr) block_->size = count;
  }

  void clear() noexcept {
    if (block_ != nullptr) block_->size = 0;
  }

  friend bool operator==(const thin_vector& a, const thin_vector& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  struct header {
    size_type size;
    size_type capacity;
    T* elements() noexcept { return reinterpret_cast<T*>(this + 1); }
  };
  // Elements start right after the header, so a type with stricter alignment than its 32-bit
  // fields is rejected.
  static_assert(alignof(header) >= alignof(T));

  void grow(size_type capacity) {
    const size_type n = size();
    auto* fresh = static_cast<header*>(std::malloc(sizeof(header) + std::size_t{capacity} * sizeof(T)));
    // Thrown before the old block is touched, so the array stays as it was.
    if (fresh == nullptr) throw std::bad_alloc();
    fresh->size = n;
    fresh->capacity = capacity;
    if (n != 0) std::memcpy(fresh->elements(), block_->elements(), std::size_t{n} * sizeof(T));
    std::free(block_);
    block_ = fresh;
  }

  void assign(const T* values, size_type count) {
    if (count == 0) return;
    if (block_ == nullptr || count > block_->capacity) grow(count);
    std::memcpy(block_->elements(), values, std::size_t{count} * sizeof(T));
    block_->size = count;
  }

  header* block_ = nullptr;
};

}  // namespace cascade

// A growable array of trivially copyable values that keeps up to N of them
// inside the object itself.
//
// Defect records carry a few parameters each; with std::vector every record
// would pay a pointer triple plus a heap block per array. Keeping the common
// small case inline roughly halves the memory a large defect list takes,
// while the record keeps plain value semantics (copies own their elements).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <type_traits>

namespace cascade {

template <class T, std::uint32_t N>
class small_vector {
  static_assert(std::is_trivially_copyable_v<T>, "elements are copied as bytes");
  static_assert(N > 0);

 public:
  using value_type = T;
  using size_type = std::uint32_t;
  using iterator = T*;
  using const_iterator = const T*;

  small_vector() noexcept : inline_{} {}
  small_vector(std::initializer_list<T> values) { assign(values.begin(), values.size()); }
  small_vector(const small_vector& other) {
    if (other.is_inline()) {
      // A fixed-size copy of the inline storage: a few moves, no call.
      std::memcpy(inline_, other.inline_, sizeof(inline_));
      size_ = other.size_;
    } else {
      assign(other.data(), other.size_);
    }
  }
  small_vector(small_vector&& other) noexcept { take(other); }
  ~small_vector() { release(); }

  small_vector& operator=(const small_vector& other) {
    if (this != &other) {
      size_ = 0;
      assign(other.data(), other.size_);
    }
    return *this;
  }
  small_vector& operator=(small_vector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }

  [[nodiscard]] size_type size() const noexcept { return size_; }
  [[nodiscard]] size_type capacity() const noexcept { return capacity_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return is_inline() ? inline_ : heap_; }
  const T* data() const noexcept { return is_inline() ? inline_ : heap_; }
  T& operator[](size_type i) noexcept { return data()[i]; }
  const T& operator[](size_type i) const noexcept { return data()[i]; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }

  void reserve(size_type wanted) {
    if (wanted <= capacity_) return;
    T* fresh = static_cast<T*>(std::malloc(std::size_t{wanted} * sizeof(T)));
    if (fresh == nullptr) throw std::bad_alloc();
    if (size_ != 0) std::memcpy(fresh, data(), std::size_t{size_} * sizeof(T));
    if (!is_inline()) std::free(heap_);
    heap_ = fresh;
    capacity_ = wanted;
  }

  // Grows or shrinks to `count` elements; new elements are zero.
  void resize(size_type count) {
    if (count > size_) {
      reserve(count);
      std::fill(data() + size_, data() + count, T{});
    }
    size_ = count;
  }

  void push_back(const T& value) {
    if (size_ == capacity_) reserve(grown());
    data()[size_++] = value;
  }

  void clear() noexcept { size_ = 0; }

  friend bool operator==(const small_vector& a, const small_vector& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  [[nodiscard]] bool is_inline() const noexcept { return capacity_ == N; }

  [[nodiscard]] size_type grown() const {
    if (capacity_ > std::numeric_limits<size_type>::max() / 2) throw std::bad_alloc();
    return capacity_ * 2;
  }

  void assign(const T* values, size_type count) {
    reserve(count);
    if (count != 0) std::memcpy(data(), values, std::size_t{count} * sizeof(T));
    size_ = count;
  }

  void take(small_vector& other) noexcept {
    size_ = other.size_;
    capacity_ = other.capacity_;
    if (other.is_inline()) {
      std::memcpy(inline_, other.inline_, sizeof(inline_));
    } else {
      heap_ = other.heap_;
      other.capacity_ = N;
    }
    other.size_ = 0;
  }

  void release() noexcept {
    if (!is_inline()) std::free(heap_);
    capacity_ = N;
    size_ = 0;
  }

  size_type size_ = 0;
  size_type capacity_ = N;
  union {
    T inline_[N];
    T* heap_;
  };
};

}  // namespace cascade

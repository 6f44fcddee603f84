// The steps the clustering is built of, each on the threads: a stable
// radix sort of keys with their order, a running sum, and a union-find
// whose links carry offsets (in unwrapped lattice units), in which a link
// that disagrees with the offsets already known closes a loop.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <cascade/base/big_array.hpp>
#include <cascade/base/parallel.hpp>

namespace cascade::detail {

using offset = std::array<std::int32_t, 3>;
using wide = std::array<std::int64_t, 3>;

// Sorts `order` by `keys` (both permuted alike), stably, in as few passes
// of at most 12 bits as the largest key needs, passes whose digit is the
// same for every key left out. Each pass counts and moves the keys of a
// range per thread; at most 4096 places to move to at once keep the moves
// within the caches. Keys of 32 bits, where `largest` fits in them, move
// a third fewer bytes.
template <class Key>
requires std::same_as<Key, std::uint32_t> || std::same_as<Key, std::uint64_t>
void radix_sort(big_array<Key>& keys, big_array<std::uint32_t>& order, std::uint64_t largest,
                const runtime& run) {
  const int needed = std::max(1, static_cast<int>(std::bit_width(largest)));
  const int passes = (needed + 11) / 12;
  const int bits = (needed + passes - 1) / passes;
  const std::size_t digits = std::size_t{1} << bits;
  const std::size_t n = keys.size();
  const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(run.jobs(), n / 4096));
  big_array<Key> keys2(n, keys.get_allocator());
  big_array<std::uint32_t> order2(n, order.get_allocator());
  std::vector<std::size_t> place(parts * digits);
  for (int shift = 0; shift < needed; shift += bits) {
    const auto digit = [shift, digits](Key k) {
      return static_cast<std::size_t>((k >> shift) & (digits - 1));
    };
    parallel_for(parts, run, [&](std::size_t p) {
      std::size_t* count = place.data() + p * digits;
      std::fill(count, count + digits, 0);
      for (std::size_t i = n * p / parts; i < n * (p + 1) / parts; ++i) ++count[digit(keys[i])];
    });
    bool one_digit = false;
    std::size_t at = 0;
    for (std::size_t d = 0; d < digits; ++d) {
      const std::size_t from = at;
      for (std::size_t p = 0; p < parts; ++p) {
        const std::size_t here = place[p * digits + d];
        place[p * digits + d] = at;
        at += here;
      }
      one_digit = one_digit || at - from == n;
    }
    if (one_digit) continue;
    parallel_for(parts, run, [&](std::size_t p) {
      std::size_t* next = place.data() + p * digits;
      for (std::size_t i = n * p / parts; i < n * (p + 1) / parts; ++i) {
        const std::size_t to = next[digit(keys[i])]++;
        keys2[to] = keys[i];
        order2[to] = order[i];
      }
    });
    keys.swap(keys2);
    order.swap(order2);
  }
}

// Each element of `v` plus all before it, in place, on the runtime's threads:
// each range's total, those totals summed in turn, then each range summed
// from the total before it.
inline void running_sum(big_array<std::uint32_t>& v, const runtime& run) {
  const std::size_t n = v.size();
  const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(run.jobs(), n / 65536));
  std::vector<std::uint32_t> before(parts + 1, 0);
  const auto range = [&](std::size_t p) { return std::pair{n * p / parts, n * (p + 1) / parts}; };
  parallel_for(parts, run, [&](std::size_t p) {
    const auto [from, to] = range(p);
    std::uint32_t total = 0;
    for (std::size_t i = from; i < to; ++i) total += v[i];
    before[p + 1] = total;
  });
  for (std::size_t p = 0; p < parts; ++p) before[p + 1] += before[p];
  parallel_for(parts, run, [&](std::size_t p) {
    const auto [from, to] = range(p);
    std::uint32_t sum = before[p];
    for (std::size_t i = from; i < to; ++i) v[i] = sum += v[i];
  });
}

class offset_union_find {
 public:
  // Each defect its own root, set on the runtime's threads (the arrays are
  // large, and their pages are first touched here, where `memory` has none
  // to hand on).
  offset_union_find(std::size_t n, const runtime& run, scratch* memory = nullptr)
      : parent_(n, detail::big_allocator<std::uint32_t>(memory)),
        off_(n, detail::big_allocator<offset>(memory)) {
    const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(run.jobs(), n / 4096));
    parallel_for(parts, run, [&](std::size_t p) {
      for (std::size_t i = n * p / parts; i < n * (p + 1) / parts; ++i) {
        parent_[i] = static_cast<std::uint32_t>(i);
        off_[i] = offset{0, 0, 0};
      }
    });
  }

  // The root of x, and x's offset from it; compresses the path.
  std::uint32_t find(std::uint32_t x, wide& to_root) {
    // Most calls find x a root or a root's child: nothing to compress.
    const std::uint32_t up = parent_[x];
    if (up == x) {
      to_root = {0, 0, 0};
      return x;
    }
    if (parent_[up] == up) {
      to_root = {off_[x][0], off_[x][1], off_[x][2]};
      return up;
    }
    std::uint32_t r = x;
    wide sum{0, 0, 0};
    while (parent_[r] != r) {
      for (int k = 0; k < 3; ++k) sum[k] += off_[r][k];
      r = parent_[r];
    }
    to_root = sum;
    for (std::uint32_t cur = x; parent_[cur] != cur;) {
      const std::uint32_t next = parent_[cur];
      const offset step = off_[cur];
      parent_[cur] = r;
      off_[cur] = narrow(sum);
      for (int k = 0; k < 3; ++k) sum[k] -= step[k];
      cur = next;
    }
    return r;
  }

  // Joins i and j, where j lies at `d` from i; false when they are joined
  // already at another offset.
  // `attached`, when given, gets the root that went under another.
  bool unite(std::uint32_t i, std::uint32_t j, const wide& d,
             std::vector<std::uint32_t>* attached = nullptr) {
    wide oi{}, oj{};
    const std::uint32_t ri = find(i, oi);
    const std::uint32_t rj = find(j, oj);
    if (ri == rj) return oj[0] - oi[0] == d[0] && oj[1] - oi[1] == d[1] && oj[2] - oi[2] == d[2];
    // The later root goes under the earlier one: rj lies at oi + d - oj from ri.
    wide link{};
    for (int k = 0; k < 3; ++k) link[k] = oi[k] + d[k] - oj[k];
    if (rj > ri) {
      parent_[rj] = ri;
      off_[rj] = narrow(link);
    } else {
      for (int k = 0; k < 3; ++k) link[k] = -link[k];
      parent_[ri] = rj;
      off_[ri] = narrow(link);
    }
    if (attached != nullptr) attached->push_back(std::max(ri, rj));
    return true;
  }

  // After find() on every defect of a share and on every root attached
  // since, a defect's parent is its root or points straight at it: one
  // step makes it the root. Safe on threads, each taking other defects:
  // the entries read (of parents) are those of roots or of attached roots,
  // which it does not change.
  void last_step(std::uint32_t x) noexcept {
    const std::uint32_t p = parent_[x];
    const std::uint32_t q = parent_[p];
    if (p == x || q == p) return;
    wide sum{};
    for (int k = 0; k < 3; ++k) sum[k] = std::int64_t{off_[x][k]} + off_[p][k];
    off_[x] = narrow(sum);
    parent_[x] = q;
  }

  [[nodiscard]] std::uint32_t parent(std::uint32_t x) const noexcept { return parent_[x]; }
  void set_parent(std::uint32_t x, std::uint32_t p) noexcept { parent_[x] = p; }
  [[nodiscard]] const offset& off(std::uint32_t x) const noexcept { return off_[x]; }
  [[nodiscard]] bool overflowed() const noexcept { return overflow_.load(); }

 private:
  offset narrow(const wide& w) noexcept {
    offset o{};
    for (int k = 0; k < 3; ++k) {
      if (w[k] < std::numeric_limits<std::int32_t>::min() ||
          w[k] > std::numeric_limits<std::int32_t>::max()) {
        overflow_.store(true, std::memory_order_relaxed);
      }
      o[k] = static_cast<std::int32_t>(w[k]);
    }
    return o;
  }

  big_array<std::uint32_t> parent_;
  big_array<offset> off_;
  std::atomic<bool> overflow_{false};  // set by any of the threads
};

}  // namespace cascade::detail

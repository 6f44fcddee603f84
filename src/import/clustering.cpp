// Clusters by a grid of cells and a union-find with offsets. The defects
// are sorted by (type, cell) so that a cell's defects lie together; cells
// are found by cursors that walk the sorted keys; each pair of neighbouring
// cells is looked at once. The union-find keeps, for each defect, its offset
// from its parent in unwrapped lattice units: a link between two defects of
// one cluster whose offsets disagree closes a loop through the periodic box.
// Every step runs on the threads, in shares that do not touch each other's
// part of the union-find; the result does not depend on the shares.
#include <cascade/import/clustering.hpp>

#include <cascade/base/big_array.hpp>
#include <cascade/base/parallel.hpp>

#include "import/cluster_steps.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace cascade {

namespace {

__extension__ using uint128 = unsigned __int128;
__extension__ using int128 = __int128;

using detail::offset;
using detail::offset_union_find;
using detail::radix_sort;
using detail::wide;

constexpr std::uint32_t unset = std::numeric_limits<std::uint32_t>::max();

error problem(std::string what) { return make_error(error_kind::rejected, {}, std::move(what)); }

}  // namespace

result<cluster_table> find_clusters(const defect_set& defects, double cutoff, unsigned jobs,
                                    std::vector<std::int32_t>* labels) {
  const std::size_t n = defects.pos.size();
  if (defects.type.size() != n || (!defects.size.empty() && defects.size.size() != n)) {
    return problem("the positions, types and sizes differ in number");
  }
  if (n >= (std::size_t{1} << 31)) return problem("more than 2147483647 defects in one frame");
  if (!(cutoff >= 0) || !std::isfinite(cutoff))
    return problem("the cluster cutoff must be a number, 0 or more");
  const std::array<std::int64_t, 3> box{defects.box[0], defects.box[1], defects.box[2]};
  for (int k = 0; k < 3; ++k) {
    if (box[k] < 1) return problem("the box's sides must be 1 or more");
    if (!(2 * cutoff < static_cast<double>(box[k]))) {
      return problem("the cluster cutoff " + std::to_string(cutoff) + " is not less than half the box (" +
                     std::to_string(box[0]) + " " + std::to_string(box[1]) + " " + std::to_string(box[2]) +
                     "): a pair of defects would be near along more than one image");
    }
  }
  if (n == 0) return cluster_table(defects, {});
  // Small sets on one thread: threads would cost more than they give.
  const unsigned workers = n < 50000 ? 1u : std::max(jobs, 1u);
  const std::size_t parts = std::min<std::size_t>(n, std::size_t{workers} * 8);
  // Each part's first defect outside the box, and its distinct types: few,
  // as a rule, so kept in a small list (more than 64: all of them sorted).
  constexpr std::size_t few_types = 64;
  std::vector<std::size_t> outside(parts, n);
  std::vector<std::vector<std::int32_t>> part_types(parts);
  parallel_for(parts, workers, [&](std::size_t part) {
    std::vector<std::int32_t> seen;
    std::int32_t last = 0;
    for (std::size_t i = n * part / parts; i < n * (part + 1) / parts; ++i) {
      const auto& p = defects.pos[i];
      if (p[0] >= box[0] || p[1] >= box[1] || p[2] >= box[2]) {
        outside[part] = i;
        break;
      }
      const std::int32_t t = defects.type[i];
      if ((t == last && !seen.empty()) || seen.size() > few_types) continue;
      last = t;
      if (std::find(seen.begin(), seen.end(), t) == seen.end()) seen.push_back(t);
    }
    part_types[part] = std::move(seen);
  });
  if (const std::size_t i = *std::min_element(outside.begin(), outside.end()); i < n)
    return problem("defect " + std::to_string(i + 1) + " lies outside the box");
  const auto size_of = [&](std::size_t i) {
    return defects.size.empty() ? std::int64_t{1} : defects.size[i];
  };

  // Cells at least `side` wide, so that neighbours lie in neighbouring cells.
  const std::int64_t side = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(cutoff)));
  std::array<std::uint64_t, 3> cells{};
  for (int k = 0; k < 3; ++k) cells[k] = static_cast<std::uint64_t>(std::max<std::int64_t>(1, box[k] / side));
  std::vector<std::int32_t> types;  // the distinct types, sorted
  bool many = false;
  for (const std::vector<std::int32_t>& seen : part_types) {
    types.insert(types.end(), seen.begin(), seen.end());
    many = many || seen.size() > few_types;
  }
  if (many) types.assign(defects.type.begin(), defects.type.end());
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  const std::uint64_t per_type = cells[0] * cells[1] * cells[2];  // at most 2^48
  if (types.size() > std::numeric_limits<std::uint64_t>::max() / per_type) return problem("too many types");
  const auto cell_of = [&](std::uint16_t c, int k) {
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(c / side), cells[k] - 1);
  };
  const auto compose = [&](std::uint64_t rank, std::uint64_t cz, std::uint64_t cy, std::uint64_t cx) {
    return ((rank * cells[2] + cz) * cells[1] + cy) * cells[0] + cx;
  };

  big_array<std::uint32_t> order(n);
  big_array<std::array<std::uint16_t, 3>> spos;  // positions in sorted order
  big_array<std::uint64_t> cell_key;
  big_array<std::uint32_t> cell_begin;
  // The work of a cell of s defects: its neighbours looked up, and about
  // s^2 pairs for each neighbour.
  const auto cell_weight = [](std::uint64_t s) { return 1 + s * s; };
  std::vector<std::size_t> cells_before;  // by part of the defects
  std::vector<std::uint64_t> weight_before;
  {
    big_array<std::uint64_t> keys(n);
    parallel_for(parts, workers, [&](std::size_t part) {
      for (std::size_t i = n * part / parts; i < n * (part + 1) / parts; ++i) {
        const auto rank = static_cast<std::uint64_t>(
            std::lower_bound(types.begin(), types.end(), defects.type[i]) - types.begin());
        const auto& p = defects.pos[i];
        keys[i] = compose(rank, cell_of(p[2], 2), cell_of(p[1], 1), cell_of(p[0], 0));
        order[i] = static_cast<std::uint32_t>(i);
      }
    });
    radix_sort(keys, order, types.size() * per_type - 1, workers);
    spos.resize(n);
    parallel_for(parts, workers, [&](std::size_t part) {
      for (std::size_t k = n * part / parts; k < n * (part + 1) / parts; ++k) spos[k] = defects.pos[order[k]];
    });
    // The cells where a new key begins: counted per part, then each part
    // fills its own stretch (the arrays sized once: growing them would take
    // up to twice their room).
    // Also the work of the cells that begin in each part (a cell's last
    // defects may lie in the next), for shares of equal work below.
    cells_before.assign(parts + 1, 0);
    weight_before.assign(parts + 1, 0);
    const auto starts_cell = [&](std::size_t k) { return k == 0 || keys[k] != keys[k - 1]; };
    parallel_for(parts, workers, [&](std::size_t part) {
      const std::size_t from = n * part / parts, to = n * (part + 1) / parts;
      std::size_t count = 0, open = n;  // the start of the last cell begun
      std::uint64_t weight = 0;
      for (std::size_t k = from; k < to; ++k) {
        if (!starts_cell(k)) continue;
        ++count;
        if (open < n) weight += cell_weight(k - open);
        open = k;
      }
      if (open < n) {
        std::size_t end = to;
        while (end < n && !starts_cell(end)) ++end;
        weight += cell_weight(end - open);
      }
      cells_before[part + 1] = count;
      weight_before[part + 1] = weight;
    });
    for (std::size_t part = 0; part < parts; ++part) {
      cells_before[part + 1] += cells_before[part];
      weight_before[part + 1] += weight_before[part];
    }
    cell_key.resize(cells_before[parts]);
    cell_begin.resize(cells_before[parts] + 1);
    parallel_for(parts, workers, [&](std::size_t part) {
      std::size_t c = cells_before[part];
      for (std::size_t k = n * part / parts; k < n * (part + 1) / parts; ++k) {
        if (!starts_cell(k)) continue;
        cell_key[c] = keys[k];
        cell_begin[c] = static_cast<std::uint32_t>(k);
        ++c;
      }
    });
    cell_begin.back() = static_cast<std::uint32_t>(n);
  }

  offset_union_find groups(n, workers);
  // The largest squared distance within the cutoff, a whole number.
  const long double cut2 = static_cast<long double>(cutoff) * static_cast<long double>(cutoff);
  auto reach = static_cast<std::int64_t>(std::floor(cut2));
  while (static_cast<long double>(reach + 1) <= cut2) ++reach;
  while (reach > 0 && static_cast<long double>(reach) > cut2) --reach;
  // The cells of a row of neighbours (one z and y, x - 1 to x + 1) come one
  // after another in key order, and as the cells are visited in that order
  // each of the nine rows' places only moves forward, but where the box
  // wraps round: a cursor per row, set again by a search there.
  constexpr std::size_t unplaced = std::numeric_limits<std::size_t>::max();
  struct cursors {
    std::array<std::size_t, 9> at{unplaced, unplaced, unplaced, unplaced, unplaced,
                                  unplaced, unplaced, unplaced, unplaced};
  };
  const auto first_at_least = [&](std::size_t& at, std::uint64_t key) {
    if (at == unplaced || (at > 0 && cell_key[at - 1] >= key)) {
      at = static_cast<std::size_t>(std::lower_bound(cell_key.begin(), cell_key.end(), key) -
                                    cell_key.begin());
    }
    while (at < cell_key.size() && cell_key[at] < key) ++at;
    return at;
  };
  // Where the box is fewer than 3 cells across, a cell meets the same
  // neighbour on two sides.
  const bool few_cells = cells[0] < 3 || cells[1] < 3 || cells[2] < 3;
  // The cells from c on (c among them) that neighbour cell c, each once.
  const auto neighbours = [&](std::uint32_t c, cursors& rows, std::array<std::uint32_t, 27>& near) {
    const std::uint64_t own = cell_key[c];
    std::uint64_t key = own;
    const std::uint64_t cx = key % cells[0];
    key /= cells[0];
    const std::uint64_t cy = key % cells[1];
    key /= cells[1];
    const std::uint64_t cz = key % cells[2];
    const std::uint64_t rank = key / cells[2];
    const auto wrap = [](std::uint64_t v, int d, std::uint64_t m) {
      return (v + m + static_cast<std::uint64_t>(d)) % m;
    };
    std::size_t found = 0;
    std::size_t row = 0;
    for (int dz = -1; dz <= 1; ++dz) {
      for (int dy = -1; dy <= 1; ++dy, ++row) {
        const std::uint64_t z = wrap(cz, dz, cells[2]), y = wrap(cy, dy, cells[1]);
        // x - 1 to x + 1 without wrapping, then the wrapped end alone.
        const std::uint64_t lo = cx == 0 ? 0 : cx - 1, hi = std::min(cx + 1, cells[0] - 1);
        // Only cells from c on are wanted: keys from its own on (a row
        // wholly before it, as most of those behind are, is passed over).
        const std::uint64_t hi_key = compose(rank, z, y, hi);
        if (hi_key >= own) {
          for (std::size_t at = first_at_least(rows.at[row], std::max(compose(rank, z, y, lo), own));
               at < cell_key.size() && cell_key[at] <= hi_key; ++at) {
            near[found++] = static_cast<std::uint32_t>(at);
          }
        }
        if (cells[0] > 2 && (cx == 0 || cx + 1 == cells[0])) {
          const std::uint64_t other = compose(rank, z, y, cx == 0 ? cells[0] - 1 : 0);
          if (other >= own) {
            const auto at = static_cast<std::size_t>(
                std::lower_bound(cell_key.begin(), cell_key.end(), other) - cell_key.begin());
            if (at < cell_key.size() && cell_key[at] == other) near[found++] = static_cast<std::uint32_t>(at);
          }
        }
      }
    }
    if (!few_cells) return found;
    std::sort(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(found));
    return static_cast<std::size_t>(
        std::unique(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(found)) - near.begin());
  };
  // Joins the near pairs of cells c and o (c <= o). A link that closes a
  // loop through the box notes a defect of its cluster in `loops` (one a
  // cluster as it stands, where the last noted is of the same), and the
  // joining goes on: the clusters are whole before the one to name is
  // chosen, whatever the order of the work.
  // Without branches but for a near pair: a squared distance above `reach`
  // also holds every pair more than the cutoff apart along one axis.
  const auto join = [&, box = box, reach = reach](std::uint32_t c, std::uint32_t o,
                                                  std::vector<std::uint32_t>& loops,
                                                  std::vector<std::uint32_t>* attached) {
    const std::array<std::uint16_t, 3>* const at = spos.data();
    const std::uint32_t c_end = cell_begin[c + 1], o_begin = cell_begin[o], o_end = cell_begin[o + 1];
    for (std::uint32_t i = cell_begin[c]; i < c_end; ++i) {
      const std::array<std::int64_t, 3> p{at[i][0], at[i][1], at[i][2]};
      for (std::uint32_t j = (o == c ? i + 1 : o_begin); j < o_end; ++j) {
        std::array<std::int64_t, 3> v{};
        std::int64_t d2 = 0;
        for (int k = 0; k < 3; ++k) {
          v[k] = std::int64_t{at[j][k]} - p[k];
          v[k] -= 2 * v[k] > box[k] ? box[k] : 0;
          v[k] += 2 * v[k] < -box[k] ? box[k] : 0;
          d2 += v[k] * v[k];
        }
        if (d2 > reach) continue;
        const offset d{static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]),
                       static_cast<std::int32_t>(v[2])};
        if (!groups.unite(i, j, d, attached)) {
          wide ignored{};
          if (loops.empty() || groups.find(loops.back(), ignored) != groups.find(i, ignored))
            loops.push_back(i);
        }
      }
    }
  };

  // The cells in shares of about equal work, two a thread (taken as the
  // threads come free: cores shared with other work run unevenly). A
  // share's defects are a range of indices, so the links inside a share
  // touch only its own part of the union-find, and the shares are joined
  // on the threads. The links between shares (few: their cells border
  // another share) are joined afterwards. The clusters come out the same
  // whatever the shares.
  const std::size_t wanted_shares =
      std::min<std::size_t>(workers > 1 ? std::size_t{workers} * 2 : 1, cell_key.size());
  std::vector<std::uint32_t> share_begin{0};
  for (std::size_t t = 1, part = 0; t < wanted_shares; ++t) {
    const std::uint64_t wanted = weight_before[parts] / wanted_shares * t;
    while (weight_before[part + 1] <= wanted) ++part;
    std::uint64_t weight = weight_before[part];
    std::size_t c = cells_before[part];
    for (; weight + cell_weight(cell_begin[c + 1] - cell_begin[c]) <= wanted; ++c)
      weight += cell_weight(cell_begin[c + 1] - cell_begin[c]);
    if (c > share_begin.back()) share_begin.push_back(static_cast<std::uint32_t>(c));
  }
  share_begin.push_back(static_cast<std::uint32_t>(cell_key.size()));
  const std::size_t shares = share_begin.size() - 1;
  std::vector<std::vector<std::uint32_t>> bordering(shares);  // cells with a neighbour in a later share
  // Defects of clusters that loop through the box, as each share found them.
  std::vector<std::vector<std::uint32_t>> loops(shares);
  parallel_for(shares, workers, [&](std::size_t t) {
    cursors rows;
    std::array<std::uint32_t, 27> near{};
    const std::uint32_t end = share_begin[t + 1];
    for (std::uint32_t c = share_begin[t]; c < end; ++c) {
      const std::size_t found = neighbours(c, rows, near);
      bool borders = false;
      for (std::size_t f = 0; f < found; ++f) {
        if (near[f] >= end) {
          borders = true;
        } else {
          join(c, near[f], loops[t], nullptr);
        }
      }
      if (borders) bordering[t].push_back(c);
    }
    // Flat within the share: each of its defects points at its root.
    wide ignored{};
    for (std::uint32_t k = cell_begin[share_begin[t]]; k < cell_begin[end]; ++k) groups.find(k, ignored);
  });
  // The links between neighbouring shares, in rounds that join pairs of
  // blocks of shares: 0|1, 2|3, ... first, then 1|2, 5|6, ..., then 3|4,
  // ... Within a round each link's trees lie in the two blocks it joins,
  // which no other link of the round touches, so the round's links are
  // joined on the threads. The links that reach further (across the box,
  // or past a thin share) are joined last, on this thread.
  std::vector<std::vector<std::uint32_t>> attached_at(shares);  // roots joined under others across shares
  std::vector<std::vector<std::uint32_t>> loops_at(shares);
  // The cells of each share with a link further than the next share,
  // noted as the links to the next are joined.
  std::vector<std::vector<std::uint32_t>> reaching(shares);
  const auto links_to = [&](std::size_t t, bool next_share) {
    cursors rows;
    std::array<std::uint32_t, 27> near{};
    for (const std::uint32_t c : next_share ? bordering[t] : reaching[t]) {
      const std::size_t found = neighbours(c, rows, near);
      bool further = false;
      for (std::size_t f = 0; f < found; ++f) {
        const std::uint32_t o = near[f];
        if (o < share_begin[t + 1]) continue;  // inside the share: joined already
        const bool next = t + 1 < shares && o < share_begin[t + 2];
        further = further || !next;
        if (next == next_share) join(c, o, loops_at[t], &attached_at[t]);
      }
      if (next_share && further) reaching[t].push_back(c);
    }
  };
  for (std::size_t block = 1; block < shares; block *= 2) {
    std::vector<std::size_t> round;  // boundaries b (between shares b and b + 1)
    for (std::size_t b = block - 1; b + 1 < shares; b += 2 * block) round.push_back(b);
    parallel_for(round.size(), workers, [&](std::size_t k) { links_to(round[k], true); });
  }
  for (std::size_t t = 0; t < shares; ++t) links_to(t, false);
  bordering.clear();
  if (std::any_of(loops.begin(), loops.end(), [](const auto& l) { return !l.empty(); }) ||
      std::any_of(loops_at.begin(), loops_at.end(), [](const auto& l) { return !l.empty(); })) {
    // The looping cluster of the first member, each cluster whole: the
    // same whatever the number of threads.
    wide ignored{};
    std::vector<std::uint32_t> looping;  // their roots
    for (const auto* found : {&loops, &loops_at}) {
      for (const std::vector<std::uint32_t>& share : *found) {
        for (const std::uint32_t d : share) looping.push_back(groups.find(d, ignored));
      }
    }
    std::sort(looping.begin(), looping.end());
    std::uint32_t first = unset;
    for (std::uint32_t k = 0; k < n; ++k) {
      if (std::binary_search(looping.begin(), looping.end(), groups.find(k, ignored)))
        first = std::min(first, order[k]);
    }
    return problem("the cluster of defect " + std::to_string(std::uint64_t{first} + 1) +
                   " links to itself across the periodic box: it wraps onto itself and has no centre");
  }
  big_array<std::uint64_t>().swap(cell_key);
  big_array<std::uint32_t>().swap(cell_begin);
  big_array<std::array<std::uint16_t, 3>>().swap(spos);
  const auto in_parts = [&](auto&& fn) {  // fn(k) for every defect, on the threads
    parallel_for(parts, workers, [&](std::size_t part) {
      for (std::size_t k = n * part / parts; k < n * (part + 1) / parts; ++k)
        fn(static_cast<std::uint32_t>(k));
    });
  };
  {
    wide ignored{};
    for (const std::vector<std::uint32_t>& roots : attached_at) {
      for (const std::uint32_t r : roots) groups.find(r, ignored);
    }
  }
  std::vector<std::vector<std::uint32_t>>().swap(attached_at);
  constexpr std::uint32_t tag = std::uint32_t{1} << 31;
  big_array<std::uint32_t> first(n);  // by root: its first member
  in_parts([&](std::uint32_t k) {
    groups.last_step(k);  // flat: each parent is its root
    first[k] = unset;
  });
  if (groups.overflowed()) return problem("a cluster spans more than 2^31 lattice units");

  // Cluster numbers in the order of the first members: each root learns
  // its first member (the least input index), the first members are marked
  // in a bit set by input index, and a root's number is its first member's
  // rank there. A root's own union-find entry then holds the number,
  // tagged (any defect's cluster is its entry's or its parent's).
  const auto root_of = [&](std::uint32_t k) { return groups.parent(k); };
  in_parts([&](std::uint32_t k) {
    std::atomic_ref<std::uint32_t> least(first[root_of(k)]);
    for (std::uint32_t seen = least.load(std::memory_order_relaxed); order[k] < seen;) {
      if (least.compare_exchange_weak(seen, order[k], std::memory_order_relaxed)) break;
    }
  });
  const std::size_t words = (n + 63) / 64;
  std::vector<std::uint64_t> marked(words, 0);
  in_parts([&](std::uint32_t k) {
    if (first[root_of(k)] == order[k]) {
      std::atomic_ref<std::uint64_t>(marked[order[k] / 64])
          .fetch_or(std::uint64_t{1} << (order[k] % 64), std::memory_order_relaxed);
    }
  });
  std::vector<std::uint32_t> before(words + 1, 0);  // marks in the words before each
  for (std::size_t w = 0; w < words; ++w) {
    before[w + 1] = before[w] + static_cast<std::uint32_t>(std::popcount(marked[w]));
  }
  const std::uint32_t clusters = before[words];
  const auto rank_of = [&](std::uint32_t i) {
    return before[i / 64] +
           static_cast<std::uint32_t>(std::popcount(marked[i / 64] & ((std::uint64_t{1} << (i % 64)) - 1)));
  };
  // Members grouped by their root, which lies near them in the sorted
  // order (the cache keeps the counts at hand): counted into `start`,
  // summed, then placed through it, which leaves start[r] at the end of
  // the group of root r (its beginning at start[r - 1]).
  big_array<std::uint32_t> start(n + 1), members(n);
  parallel_for(parts, workers, [&](std::size_t part) {
    for (std::size_t k = n * part / parts; k < n * (part + 1) / parts; ++k) {
      const auto x = static_cast<std::uint32_t>(k);
      if (root_of(x) == x) groups.set_parent(x, rank_of(first[x]) | tag);
    }
    std::fill(start.begin() + static_cast<std::ptrdiff_t>(start.size() * part / parts),
              start.begin() + static_cast<std::ptrdiff_t>(start.size() * (part + 1) / parts), 0);
  });
  // A root's entry holds its cluster's number, tagged; any other's, its root.
  const auto is_root = [&](std::uint32_t k) { return (groups.parent(k) & tag) != 0; };
  const auto root_at = [&](std::uint32_t k) { return is_root(k) ? k : groups.parent(k); };
  const auto cluster_of = [&](std::uint32_t k) { return groups.parent(root_at(k)) & ~tag; };
  std::vector<std::uint64_t>().swap(marked);
  std::vector<std::uint32_t>().swap(before);
  big_array<std::uint32_t>().swap(first);
  if (labels != nullptr) {
    labels->resize(n);
    in_parts([&](std::uint32_t k) { (*labels)[order[k]] = static_cast<std::int32_t>(cluster_of(k)); });
  }
  in_parts([&](std::uint32_t k) {
    std::atomic_ref<std::uint32_t>(start[root_at(k) + 1]).fetch_add(1, std::memory_order_relaxed);
  });
  for (std::size_t r = 0; r < n; ++r) start[r + 1] += start[r];
  in_parts([&](std::uint32_t k) {
    members[std::atomic_ref<std::uint32_t>(start[root_at(k)]).fetch_add(1, std::memory_order_relaxed)] = k;
  });
  // Each cluster's centre member, first member (input indices) and total
  // size, on the threads, root by root.
  big_array<cluster_table::entry> table(clusters);
  in_parts([&](std::uint32_t r) {
    if (!is_root(r)) return;
    const std::uint32_t c = groups.parent(r) & ~tag;
    const std::uint32_t begin = r == 0 ? 0 : start[r - 1], end = start[r];
    if (end - begin == 1) {
      table[c] = {.centre = order[r], .first = order[r], .total = size_of(order[r])};
      return;
    }
    const auto count = static_cast<std::int64_t>(end - begin);
    std::array<int128, 3> sum{0, 0, 0};
    std::int64_t size = 0;
    std::uint32_t least = unset;
    for (std::uint32_t m = begin; m < end; ++m) {
      const offset& o = groups.off(members[m]);
      for (int k = 0; k < 3; ++k) sum[k] += o[k];
      const std::int64_t s = size_of(order[members[m]]);
      size = s > std::numeric_limits<std::int64_t>::max() - size ? std::numeric_limits<std::int64_t>::max()
                                                                 : size + s;
      least = std::min(least, order[members[m]]);
    }
    // The least score, and of equal scores the first in input order.
    std::uint32_t best = members[begin];
    uint128 best_score = std::numeric_limits<uint128>::max();
    for (std::uint32_t m = begin; m < end; ++m) {
      const offset& o = groups.off(members[m]);
      uint128 score = 0;
      for (int k = 0; k < 3; ++k) {
        const int128 v = int128{count} * o[k] - sum[k];
        const uint128 a = v < 0 ? static_cast<uint128>(-v) : static_cast<uint128>(v);
        score += a * a;
      }
      if (score < best_score || (score == best_score && order[members[m]] < order[best])) {
        best_score = score;
        best = members[m];
      }
    }
    table[c] = {.centre = order[best], .first = least, .total = size};
  });
  return cluster_table(defects, std::move(table));
}

status for_each_cluster(const defect_set& defects, double cutoff, unsigned jobs,
                        const std::function<void(record_batch)>& on_records,
                        std::vector<std::int32_t>* labels) {
  result<cluster_table> found = find_clusters(defects, cutoff, jobs, labels);
  if (!found) return std::move(found).error();
  const cluster_table& clusters = found.value();
  std::vector<cluster_record> records;
  for (std::size_t from = 0; from < clusters.size(); from += records.size()) {
    records.resize(std::min<std::size_t>(std::size_t{1} << 16, clusters.size() - from));
    for (std::size_t r = 0; r < records.size(); ++r) records[r] = clusters[from + r];
    on_records(records);
  }
  return {};
}

}  // namespace cascade

// Clusters by a grid of cells and a union-find with offsets. The defects
// are sorted by (type, cell) so that a cell's defects lie together, and a
// row's cells (one type, z and y) one after another; the neighbouring rows
// are found once a row, by cursors that walk the sorted keys, and in each
// the run of cells next to a cell; each pair of neighbouring cells is
// looked at once. The union-find keeps, for each defect, its offset
// from its parent in unwrapped lattice units: a link between two defects of
// one cluster whose offsets disagree closes a loop through the periodic box.
// Every step runs on the threads, in shares that do not touch each other's
// part of the union-find; the result does not depend on the shares.
//
// The phases, in order: checking the input, the cell grid, joining within
// shares, joining across shares, numbering, centres.
#include <cascade/import/clustering.hpp>

#include <cascade/base/big_array.hpp>
#include <cascade/base/number_text.hpp>
#include <cascade/base/parallel.hpp>

#include "import/cluster_steps.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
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

// The defects sorted by (type, cell), the cells where a new key begins, and
// how the work is cut up.
struct grid {
  std::size_t n = 0;
  const runtime* run = nullptr;  // where the loops run
  scratch* memory = nullptr;     // where the arrays of the phases come from
  unsigned workers = 1;          // its threads
  std::size_t parts = 1;         // of the defects, for the loops over all of them
  std::array<std::int64_t, 3> box{};
  std::array<std::int64_t, 3> side{1, 1, 1};  // of a cell, in steps: at least the cutoff
  std::array<std::uint64_t, 3> cells{};
  std::vector<std::int32_t> types;  // the distinct types, sorted
  std::int64_t reach = 0;           // steps of one length: the largest squared distance within the cutoff
  // Steps that differ: their squared lengths, and the squared cutoff.
  std::optional<std::array<double, 3>> step2;
  double reach2 = 0;
  bool unit_sizes = true;                        // every defect of size 1, as where the input gives none
  big_array<std::uint32_t> order;                // input index by sorted place
  big_array<std::array<std::uint16_t, 3>> spos;  // positions in sorted order
  big_array<std::uint64_t> cell_key;
  big_array<std::uint32_t> cell_begin;  // one more than the cells: the end
  // By part of the defects: the cells, and their work, that begin before it.
  std::vector<std::size_t> cells_before;
  std::vector<std::uint64_t> weight_before;

  [[nodiscard]] std::uint64_t compose(std::uint64_t rank, std::uint64_t cz, std::uint64_t cy,
                                      std::uint64_t cx) const noexcept {
    return ((rank * cells[2] + cz) * cells[1] + cy) * cells[0] + cx;
  }
  [[nodiscard]] std::size_t part_begin(std::size_t part) const noexcept { return n * part / parts; }
  // fn(k) for every defect (by sorted place), on the threads.
  template <class Fn>
  void each_defect(Fn&& fn) const {
    parallel_for(parts, *run, [&](std::size_t part) {
      for (std::size_t k = part_begin(part); k < part_begin(part + 1); ++k) fn(static_cast<std::uint32_t>(k));
    });
  }
};

// The work of a cell of s defects: its neighbours looked up (about as much
// as 8 pairs), and about s^2 pairs for each neighbour.
constexpr std::uint64_t cell_weight(std::uint64_t s) { return 8 + s * s; }

// ---- Checking the input

// The counts, the cutoff and the box; the grid's shape and threads.
result<grid> plan(const defect_set& defects, double cutoff, const runtime& run) {
  grid g;
  g.run = &run;
  g.n = defects.pos.size();
  const std::size_t n = g.n;
  if (defects.type.size() != n || (!defects.size.empty() && defects.size.size() != n)) {
    return problem("the positions, types and sizes differ in number");
  }
  if (n >= (std::size_t{1} << 31)) return problem("more than 2147483647 defects in one frame");
  if (!(cutoff >= 0) || !std::isfinite(cutoff))
    return problem("the cluster cutoff must be a number, 0 or more");
  g.box = {defects.box[0], defects.box[1], defects.box[2]};
  const auto& box = g.box;
  std::array<double, 3> step = defects.step;
  for (const double s : step) {
    if (!(s > 0) || !std::isfinite(s)) return problem("the lattice steps must be above 0");
  }
  if (step[0] == step[1] && step[1] == step[2]) {
    // One length: the cutoff in steps, and the distances in integers.
    cutoff /= step[0];
    step = {1, 1, 1};
  } else {
    g.step2 = {step[0] * step[0], step[1] * step[1], step[2] * step[2]};
    g.reach2 = cutoff * cutoff * (1 + 1e-9);
  }
  for (int k = 0; k < 3; ++k) {
    if (box[k] < 1) return problem("the box's sides must be 1 or more");
    if (!(2 * cutoff < static_cast<double>(box[k]) * step[k])) {
      return problem("the cluster cutoff " + to_shortest(cutoff) + " is not less than half the box (" +
                     std::to_string(box[0]) + " " + std::to_string(box[1]) + " " + std::to_string(box[2]) +
                     "): a pair of defects would be near along more than one image");
    }
  }
  g.workers = run.jobs();
  g.parts = std::max<std::size_t>(1, std::min<std::size_t>(n, std::size_t{g.workers} * 8));
  // Cells at least the cutoff wide, so that neighbours lie in neighbouring
  // cells.
  // (Steps that differ take pairs a hair beyond the cutoff: their cells
  // are as much wider.)
  const double slack = g.step2 ? 1 + 1e-9 : 1;
  for (int k = 0; k < 3; ++k) {
    const double wide = std::ceil(cutoff / step[k] * slack);
    g.side[k] = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(wide, 65536.0)));
    g.cells[k] = static_cast<std::uint64_t>(std::max<std::int64_t>(1, box[k] / g.side[k]));
  }
  // A whole number: the cutoff's square rounded down, exactly.
  const long double cut2 = static_cast<long double>(cutoff) * static_cast<long double>(cutoff);
  g.reach = static_cast<std::int64_t>(std::floor(cut2));
  while (static_cast<long double>(g.reach + 1) <= cut2) ++g.reach;
  while (g.reach > 0 && static_cast<long double>(g.reach) > cut2) --g.reach;
  return g;
}

// Every defect inside the box, and the distinct types into g.types.
status scan(const defect_set& defects, grid& g) {
  const auto& box = g.box;
  // Each part's first defect outside the box, and its distinct types: few,
  // as a rule, so kept in a small list (more than 64: all of them sorted).
  constexpr std::size_t few_types = 64;
  std::vector<std::size_t> outside(g.parts, g.n);
  std::vector<std::vector<std::int32_t>> part_types(g.parts);
  std::atomic<bool> unit_sizes{true};
  parallel_for(g.parts, *g.run, [&](std::size_t part) {
    std::vector<std::int32_t> seen;
    std::int32_t last = 0;
    if (!defects.size.empty()) {
      const auto from = defects.size.begin() + static_cast<std::ptrdiff_t>(g.part_begin(part));
      const auto to = defects.size.begin() + static_cast<std::ptrdiff_t>(g.part_begin(part + 1));
      if (std::any_of(from, to, [](std::int64_t s) { return s != 1; })) unit_sizes = false;
    }
    for (std::size_t i = g.part_begin(part); i < g.part_begin(part + 1); ++i) {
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
  if (const std::size_t i = *std::min_element(outside.begin(), outside.end()); i < g.n)
    return problem("defect " + std::to_string(i + 1) + " lies outside the box");
  g.unit_sizes = unit_sizes;
  bool many = false;
  for (const std::vector<std::int32_t>& seen : part_types) {
    g.types.insert(g.types.end(), seen.begin(), seen.end());
    many = many || seen.size() > few_types;
  }
  if (many) g.types.assign(defects.type.begin(), defects.type.end());
  std::sort(g.types.begin(), g.types.end());
  g.types.erase(std::unique(g.types.begin(), g.types.end()), g.types.end());
  const std::uint64_t per_type = g.cells[0] * g.cells[1] * g.cells[2];  // at most 2^48
  if (g.types.size() > std::numeric_limits<std::uint64_t>::max() / per_type) return problem("too many types");
  return {};
}

// ---- The cell grid

std::uint64_t largest_key(const grid& g) { return g.types.size() * g.cells[0] * g.cells[1] * g.cells[2] - 1; }

bool narrow_keys(const grid& g) { return largest_key(g) <= std::numeric_limits<std::uint32_t>::max(); }

// Sorts the defects by key and finds where each cell begins, with keys of
// the type `Key` that holds the largest.
template <class Key>
void fill_cells_by(const defect_set& defects, grid& g) {
  const std::size_t n = g.n;
  const auto cell_of = [&](std::uint16_t c, int k) {
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(c / g.side[k]), g.cells[k] - 1);
  };
  g.order.resize(n);
  big_array<Key> keys = scratch_array<Key>(*g.memory, n);
  parallel_for(g.parts, *g.run, [&](std::size_t part) {
    for (std::size_t i = g.part_begin(part); i < g.part_begin(part + 1); ++i) {
      const auto rank = static_cast<std::uint64_t>(
          std::lower_bound(g.types.begin(), g.types.end(), defects.type[i]) - g.types.begin());
      const auto& p = defects.pos[i];
      keys[i] = static_cast<Key>(g.compose(rank, cell_of(p[2], 2), cell_of(p[1], 1), cell_of(p[0], 0)));
      g.order[i] = static_cast<std::uint32_t>(i);
    }
  });
  radix_sort(keys, g.order, largest_key(g), *g.run);
  g.spos.resize(n);
  g.each_defect([&](std::uint32_t k) { g.spos[k] = defects.pos[g.order[k]]; });
  // The cells where a new key begins: counted per part, then each part
  // fills its own stretch (the arrays sized once: growing them would take
  // up to twice their room). Also the work of the cells that begin in each
  // part (a cell's last defects may lie in the next), for shares of equal
  // work.
  g.cells_before.assign(g.parts + 1, 0);
  g.weight_before.assign(g.parts + 1, 0);
  const auto starts_cell = [&](std::size_t k) { return k == 0 || keys[k] != keys[k - 1]; };
  parallel_for(g.parts, *g.run, [&](std::size_t part) {
    const std::size_t from = g.part_begin(part), to = g.part_begin(part + 1);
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
    g.cells_before[part + 1] = count;
    g.weight_before[part + 1] = weight;
  });
  for (std::size_t part = 0; part < g.parts; ++part) {
    g.cells_before[part + 1] += g.cells_before[part];
    g.weight_before[part + 1] += g.weight_before[part];
  }
  g.cell_key.resize(g.cells_before[g.parts]);
  g.cell_begin.resize(g.cells_before[g.parts] + 1);
  parallel_for(g.parts, *g.run, [&](std::size_t part) {
    std::size_t c = g.cells_before[part];
    for (std::size_t k = g.part_begin(part); k < g.part_begin(part + 1); ++k) {
      if (!starts_cell(k)) continue;
      g.cell_key[c] = keys[k];
      g.cell_begin[c] = static_cast<std::uint32_t>(k);
      ++c;
    }
  });
  g.cell_begin.back() = static_cast<std::uint32_t>(n);
}

void fill_cells(const defect_set& defects, grid& g) {
  if (narrow_keys(g)) {
    fill_cells_by<std::uint32_t>(defects, g);
  } else {
    fill_cells_by<std::uint64_t>(defects, g);
  }
}

// A run of neighbouring cells, [from, to) in key order: their defects lie
// one after another.
struct run {
  std::uint32_t from = 0, to = 0;
};
using near_runs = std::array<run, 18>;

// The first cell from `at` on whose key is at least `key`. It lies near:
// a few cells on, or about a row's cells further (the next row of a slot).
// Steps that double from `at` find it among the cells at hand, where a
// search of all the later cells would begin far off.
std::size_t first_at_least(const grid& g, std::size_t at, std::uint64_t key) {
  const std::size_t count = g.cell_key.size();
  for (const std::size_t stop = std::min(count, at + 8); at < stop; ++at) {
    if (g.cell_key[at] >= key) return at;
  }
  std::size_t step = 8;  // the keys before `at` are less than `key`
  while (at + step < count && g.cell_key[at + step] < key) {
    at += step;
    step *= 2;
  }
  const auto first = g.cell_key.begin();
  const auto from = first + static_cast<std::ptrdiff_t>(at);
  const auto to = first + static_cast<std::ptrdiff_t>(std::min(count, at + step));
  return static_cast<std::size_t>(std::lower_bound(from, to, key) - first);
}

// The rows of cells (one type, z and y) next to the row of the cell being
// joined, its own among them, whose cells may come from that cell on in
// key order: those of greater keys, and its own. Set once a row, as its
// cells are visited in order; in each, the run of cells x - 1 to x + 1
// only moves forward as x does.
class neighbour_rows {
 public:
  // The cells from c on (c among them) that neighbour cell c, each once,
  // in runs: a row's x - 1 to x + 1, and its wrapped end alone. Cells are
  // asked for in increasing order.
  std::size_t near(const grid& g, std::uint32_t c, near_runs& runs) {
    const std::uint64_t width = g.cells[0];
    const std::uint64_t key = g.cell_key[c];
    const std::uint64_t x = key % width, row = key - x;
    if (row != own_ || c < last_) set_rows(g, row);
    last_ = c;
    std::size_t found = 0;
    for (std::size_t r = 0; r < count_; ++r) {
      line& l = rows_[r];
      const bool own = l.base == row;
      // In its own row, only cells from c on: from x on.
      const std::uint64_t lo = l.base + (own ? x : (x == 0 ? 0 : x - 1));
      const std::uint64_t hi = l.base + std::min(x + 1, width - 1);
      while (l.lo < l.to && g.cell_key[l.lo] < lo) ++l.lo;
      l.hi = std::max(l.hi, l.lo);
      while (l.hi < l.to && g.cell_key[l.hi] <= hi) ++l.hi;
      if (l.hi > l.lo) runs[found++] = {l.lo, l.hi};
      // The wrapped end, where the row is more than 2 cells wide (else it
      // is in the run).
      if (width > 2) {
        if (x == 0 && g.cell_key[l.to - 1] == l.base + width - 1) {
          runs[found++] = {l.to - 1, l.to};
        } else if (x + 1 == width && !own && g.cell_key[l.from] == l.base) {
          runs[found++] = {l.from, l.from + 1};
        }
      }
    }
    return found;
  }

 private:
  struct line {
    std::uint64_t base = 0;          // the key of its x = 0
    std::uint32_t from = 0, to = 0;  // its cells
    std::uint32_t lo = 0, hi = 0;    // the run of the cell last asked for
  };

  // The rows z - 1 to z + 1, y - 1 to y + 1 round the box whose keys are
  // not less than row's, each once (in a box fewer than 3 cells across,
  // two of them are one row), and not empty.
  void set_rows(const grid& g, std::uint64_t row) {
    own_ = row;
    std::uint64_t rest = row / g.cells[0];
    const std::uint64_t cy = rest % g.cells[1];
    rest /= g.cells[1];
    const std::uint64_t cz = rest % g.cells[2];
    const std::uint64_t rank = rest / g.cells[2];
    const auto wrap = [](std::uint64_t v, int d, std::uint64_t m) {
      if (d < 0) return v == 0 ? m - 1 : v - 1;
      if (d > 0) return v + 1 == m ? 0 : v + 1;
      return v;
    };
    count_ = 0;
    std::size_t slot = 0;
    for (int dz = -1; dz <= 1; ++dz) {
      for (int dy = -1; dy <= 1; ++dy, ++slot) {
        const std::uint64_t base = g.compose(rank, wrap(cz, dz, g.cells[2]), wrap(cy, dy, g.cells[1]), 0);
        if (base < row) continue;
        bool seen = false;
        for (std::size_t r = 0; r < count_; ++r) seen = seen || rows_[r].base == base;
        if (seen) continue;
        // From where this slot's last row began: its rows only move
        // forward, but where the box wraps round.
        std::size_t& at = starts_[slot];
        if (at > 0 && g.cell_key[at - 1] >= base) at = 0;
        at = first_at_least(g, at, base);
        const std::size_t end = first_at_least(g, at, base + g.cells[0]);
        if (end == at) continue;
        rows_[count_++] = {.base = base,
                           .from = static_cast<std::uint32_t>(at),
                           .to = static_cast<std::uint32_t>(end),
                           .lo = static_cast<std::uint32_t>(at),
                           .hi = static_cast<std::uint32_t>(at)};
      }
    }
  }

  static constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t own_ = none;
  std::uint32_t last_ = 0;
  std::array<line, 9> rows_{};
  std::size_t count_ = 0;
  std::array<std::size_t, 9> starts_{};  // by slot (dz, dy)
};

// Calls link(i, j, d) for each pair of cell c and the cells of `o` (from c
// on) that `within(d)` holds near, j lying at d from i (in the periodic
// box, the nearest image). Without branches but for a near pair: a
// distance above the cutoff also holds every pair more than the cutoff
// apart along one axis.
template <class Link, class Within>
void each_pair_within(const grid& g, std::uint32_t c, run o, Link& link, const Within& within) {
  const std::array<std::uint16_t, 3>* const at = g.spos.data();
  const std::array<std::int64_t, 3> box = g.box;
  const std::uint32_t c_end = g.cell_begin[c + 1], o_begin = g.cell_begin[o.from], o_end = g.cell_begin[o.to];
  for (std::uint32_t i = g.cell_begin[c]; i < c_end; ++i) {
    const std::array<std::int64_t, 3> p{at[i][0], at[i][1], at[i][2]};
    for (std::uint32_t j = (o.from == c ? i + 1 : o_begin); j < o_end; ++j) {
      wide v{};
      for (int k = 0; k < 3; ++k) {
        v[k] = std::int64_t{at[j][k]} - p[k];
        v[k] -= 2 * v[k] > box[k] ? box[k] : 0;
        v[k] += 2 * v[k] < -box[k] ? box[k] : 0;
      }
      if (within(v)) link(i, j, v);
    }
  }
}

// each_pair_within for the grid's measure: whole squared steps against
// the reach, or each axis's steps at their length.
template <class Link>
void each_near_pair(const grid& g, std::uint32_t c, run o, Link&& link) {
  if (g.step2) {
    each_pair_within(g, c, o, link, [w = *g.step2, reach2 = g.reach2](const wide& v) {
      return static_cast<double>(v[0] * v[0]) * w[0] + static_cast<double>(v[1] * v[1]) * w[1] +
                 static_cast<double>(v[2] * v[2]) * w[2] <=
             reach2;
    });
  } else {
    each_pair_within(g, c, o, link, [reach = g.reach](const wide& v) {
      return v[0] * v[0] + v[1] * v[1] + v[2] * v[2] <= reach;
    });
  }
}

// Joins i and j, j at d from i. A link that closes a loop through the box
// notes a defect of its cluster in `loops` (one a cluster as it stands,
// where the last noted is of the same), and the joining goes on: the
// clusters are whole before the one to name is chosen, whatever the order
// of the work.
void unite_noting_loops(offset_union_find& groups, std::uint32_t i, std::uint32_t j, const wide& d,
                        std::vector<std::uint32_t>& loops, std::vector<std::uint32_t>* attached) {
  if (groups.unite(i, j, d, attached)) return;
  wide ignored{};
  if (loops.empty() || groups.find(loops.back(), ignored) != groups.find(i, ignored)) loops.push_back(i);
}

// ---- Joining within shares

// The cells in shares of about equal work, four a thread (taken as the
// threads come free: cores shared with other work run unevenly). A share's
// defects are a range of indices, so the links inside a share touch only
// its own part of the union-find, and the shares are joined on the
// threads. The links between shares (few: their cells border another
// share) are joined afterwards. The clusters come out the same whatever the
// shares.
struct shares {
  std::vector<std::uint32_t> begin{0};                // by share, its first cell; then the end
  std::vector<std::vector<std::uint32_t>> bordering;  // cells with a neighbour in a later share
  // Defects of clusters that loop through the box, as each share found
  // them, within it and across shares.
  std::vector<std::vector<std::uint32_t>> loops, loops_across;
  std::vector<std::vector<std::uint32_t>> attached;  // roots joined under others across shares

  [[nodiscard]] std::size_t size() const noexcept { return begin.size() - 1; }
};

shares cut_into_shares(const grid& g) {
  shares s;
  const std::size_t wanted =
      std::min<std::size_t>(g.workers > 1 ? std::size_t{g.workers} * 4 : 1, g.cell_key.size());
  const auto weight_of = [&](std::size_t c) { return cell_weight(g.cell_begin[c + 1] - g.cell_begin[c]); };
  for (std::size_t t = 1, part = 0; t < wanted; ++t) {
    const std::uint64_t target = g.weight_before[g.parts] / wanted * t;
    while (g.weight_before[part + 1] <= target) ++part;
    std::uint64_t weight = g.weight_before[part];
    std::size_t c = g.cells_before[part];
    for (; weight + weight_of(c) <= target; ++c) weight += weight_of(c);
    if (c > s.begin.back()) s.begin.push_back(static_cast<std::uint32_t>(c));
  }
  s.begin.push_back(static_cast<std::uint32_t>(g.cell_key.size()));
  for (auto* list : {&s.bordering, &s.loops, &s.loops_across, &s.attached}) list->resize(s.size());
  return s;
}

void join_within_shares(const grid& g, offset_union_find& groups, shares& s) {
  parallel_for(s.size(), *g.run, [&](std::size_t t) {
    neighbour_rows rows;
    near_runs near{};
    const std::uint32_t end = s.begin[t + 1];
    for (std::uint32_t c = s.begin[t]; c < end; ++c) {
      const std::size_t found = rows.near(g, c, near);
      bool borders = false;
      for (std::size_t f = 0; f < found; ++f) {
        const run inside{near[f].from, std::min(near[f].to, end)};
        borders = borders || near[f].to > end;
        if (inside.from >= inside.to) continue;
        each_near_pair(g, c, inside, [&](std::uint32_t i, std::uint32_t j, const wide& d) {
          unite_noting_loops(groups, i, j, d, s.loops[t], nullptr);
        });
      }
      if (borders) s.bordering[t].push_back(c);
    }
    // Flat within the share: each of its defects points at its root.
    wide ignored{};
    for (std::uint32_t k = g.cell_begin[s.begin[t]]; k < g.cell_begin[end]; ++k) groups.find(k, ignored);
  });
}

// ---- Joining across shares

// A link between the trees of two shares: root b lies at `step` from root a.
struct root_link {
  std::uint32_t a = 0, b = 0;
  wide step{};
  [[nodiscard]] auto operator<=>(const root_link&) const = default;
};

// Each share's links to later shares, on the threads: those of its
// bordering cells' near pairs, as links between their roots (each share is
// flat by now, and nothing changes the union-find meanwhile). A cluster
// that crosses a border does so by many pairs, and the same link between
// its two roots is kept once: the list is sorted and made unique as it
// grows, which bounds it by the distinct links. Then the links are joined
// on this thread, few as they are; two links between the same roots that
// disagree close a loop.
void join_across_shares(const grid& g, offset_union_find& groups, shares& s) {
  std::vector<std::vector<root_link>> links(s.size());
  const auto tidy = [](std::vector<root_link>& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list.size();
  };
  parallel_for(s.size(), *g.run, [&](std::size_t t) {
    neighbour_rows rows;
    near_runs near{};
    const std::uint32_t end = s.begin[t + 1];
    std::vector<root_link>& found = links[t];
    std::size_t kept = 0;  // after the last tidying
    // Flat: a defect's parent is its root (a root's offset is 0).
    const auto root_of = [&](std::uint32_t k, wide& to_root) {
      const offset& o = groups.off(k);
      to_root = {o[0], o[1], o[2]};
      return groups.parent(k);
    };
    for (const std::uint32_t c : s.bordering[t]) {
      const std::size_t count = rows.near(g, c, near);
      for (std::size_t f = 0; f < count; ++f) {
        const run later{std::max(near[f].from, end), near[f].to};
        if (later.from >= later.to) continue;
        each_near_pair(g, c, later, [&](std::uint32_t i, std::uint32_t j, const wide& d) {
          root_link l;
          wide oi{}, oj{};
          l.a = root_of(i, oi);
          l.b = root_of(j, oj);
          for (int k = 0; k < 3; ++k) l.step[k] = oi[k] + d[k] - oj[k];
          if (!found.empty() && found.back() == l) return;
          found.push_back(l);
          if (found.size() >= 2 * kept + 4096) kept = tidy(found);
        });
      }
    }
    tidy(found);
  });
  for (std::size_t t = 0; t < s.size(); ++t) {
    for (const root_link& l : links[t])
      unite_noting_loops(groups, l.a, l.b, l.step, s.loops_across[t], &s.attached[t]);
  }
}

// Refuses a cluster that loops through the box, naming its first member:
// of the looping clusters, each whole, the one that comes first. The same
// whatever the number of threads.
status refuse_loops(const grid& g, offset_union_find& groups, const shares& s) {
  const auto none = [](const auto& lists) {
    return std::all_of(lists.begin(), lists.end(), [](const auto& l) { return l.empty(); });
  };
  if (none(s.loops) && none(s.loops_across)) return {};
  wide ignored{};
  std::vector<std::uint32_t> looping;  // their roots
  for (const auto* found : {&s.loops, &s.loops_across}) {
    for (const std::vector<std::uint32_t>& share : *found) {
      for (const std::uint32_t d : share) looping.push_back(groups.find(d, ignored));
    }
  }
  std::sort(looping.begin(), looping.end());
  std::uint32_t first = unset;
  for (std::uint32_t k = 0; k < g.n; ++k) {
    if (std::binary_search(looping.begin(), looping.end(), groups.find(k, ignored)))
      first = std::min(first, g.order[k]);
  }
  return problem("the cluster of defect " + std::to_string(std::uint64_t{first} + 1) +
                 " links to itself across the periodic box: it wraps onto itself and has no centre");
}

// ---- Numbering

// After numbering, a root's union-find entry holds its cluster's number,
// tagged; any other's, its root.
constexpr std::uint32_t tag = std::uint32_t{1} << 31;

struct numbered {
  const offset_union_find& groups;
  [[nodiscard]] bool is_root(std::uint32_t k) const noexcept { return (groups.parent(k) & tag) != 0; }
  [[nodiscard]] std::uint32_t root_of(std::uint32_t k) const noexcept {
    return is_root(k) ? k : groups.parent(k);
  }
  [[nodiscard]] std::uint32_t cluster_of(std::uint32_t k) const noexcept {
    return groups.parent(root_of(k)) & ~tag;
  }
};

// Flattens the union-find and numbers the clusters in the order of their
// first members; gives their count. Each root learns its first member
// (the least input index), the first members are marked in a bit set by
// input index, and a root's number is its first member's rank there.
result<std::uint32_t> number_clusters(const grid& g, offset_union_find& groups, shares& s) {
  const std::size_t n = g.n;
  {
    wide ignored{};
    for (const std::vector<std::uint32_t>& roots : s.attached) {
      for (const std::uint32_t r : roots) groups.find(r, ignored);
    }
  }
  big_array<std::uint32_t> first = scratch_array<std::uint32_t>(*g.memory, n);  // by root: its first member
  g.each_defect([&](std::uint32_t k) {
    groups.last_step(k);  // flat: each parent is its root
    first[k] = unset;
  });
  if (groups.overflowed()) return problem("a cluster spans more than 2^31 lattice units");
  const auto root_of = [&](std::uint32_t k) { return groups.parent(k); };
  g.each_defect([&](std::uint32_t k) {
    std::atomic_ref<std::uint32_t> least(first[root_of(k)]);
    for (std::uint32_t seen = least.load(std::memory_order_relaxed); g.order[k] < seen;) {
      if (least.compare_exchange_weak(seen, g.order[k], std::memory_order_relaxed)) break;
    }
  });
  // The marks land all over the set: shared, its words would pass from core
  // to core at every mark. Each of a few ranges of the defects marks a copy
  // of its own instead, and the copies are joined word by word.
  const std::size_t words = (n + 63) / 64;
  const std::size_t copies = std::min<std::size_t>(g.workers, 16);
  big_array<std::uint64_t> marks = scratch_array<std::uint64_t>(*g.memory, copies * words);
  parallel_for(copies, *g.run, [&](std::size_t c) {
    std::uint64_t* const mine = marks.data() + c * words;
    std::fill(mine, mine + words, 0);
    for (std::size_t k = n * c / copies; k < n * (c + 1) / copies; ++k) {
      const std::uint32_t i = g.order[k];
      if (first[root_of(static_cast<std::uint32_t>(k))] == i) mine[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  });
  std::vector<std::uint64_t> marked(words);
  parallel_for(g.parts, *g.run, [&](std::size_t part) {
    for (std::size_t w = words * part / g.parts; w < words * (part + 1) / g.parts; ++w) {
      std::uint64_t all = 0;
      for (std::size_t c = 0; c < copies; ++c) all |= marks[c * words + w];
      marked[w] = all;
    }
  });
  big_array<std::uint64_t>().swap(marks);
  std::vector<std::uint32_t> before(words + 1, 0);  // marks in the words before each
  for (std::size_t w = 0; w < words; ++w) {
    before[w + 1] = before[w] + static_cast<std::uint32_t>(std::popcount(marked[w]));
  }
  const auto rank_of = [&](std::uint32_t i) {
    return before[i / 64] +
           static_cast<std::uint32_t>(std::popcount(marked[i / 64] & ((std::uint64_t{1} << (i % 64)) - 1)));
  };
  g.each_defect([&](std::uint32_t k) {
    if (root_of(k) == k) groups.set_parent(k, rank_of(first[k]) | tag);
  });
  return before[words];
}

// ---- Centres

// Each cluster's centre member, first member (input indices) and total
// size, on the threads, root by root. Members are grouped by their root,
// which lies near them in the sorted order (the cache keeps the counts at
// hand): counted into `start`, summed, then placed through it, which
// leaves start[r] at the end of the group of root r (its beginning at
// start[r - 1]).
big_array<cluster_table::entry> centres(const defect_set& defects, const grid& g,
                                        const offset_union_find& groups, std::uint32_t clusters) {
  const std::size_t n = g.n;
  const numbered by{groups};
  // Where every size is 1 (an input without sizes), none is looked up:
  // the members lie all over the input, a cache miss each.
  const auto size_of = [&](std::size_t i) { return g.unit_sizes ? std::int64_t{1} : defects.size[i]; };
  big_array<std::uint32_t> start = scratch_array<std::uint32_t>(*g.memory, n + 1);
  big_array<std::uint32_t> members = scratch_array<std::uint32_t>(*g.memory, n);
  parallel_for(g.parts, *g.run, [&](std::size_t part) {
    std::fill(start.begin() + static_cast<std::ptrdiff_t>(start.size() * part / g.parts),
              start.begin() + static_cast<std::ptrdiff_t>(start.size() * (part + 1) / g.parts), 0);
  });
  g.each_defect([&](std::uint32_t k) {
    std::atomic_ref<std::uint32_t>(start[by.root_of(k) + 1]).fetch_add(1, std::memory_order_relaxed);
  });
  detail::running_sum(start, *g.run);
  g.each_defect([&](std::uint32_t k) {
    members[std::atomic_ref<std::uint32_t>(start[by.root_of(k)]).fetch_add(1, std::memory_order_relaxed)] = k;
  });
  // The table outlives the scratch: its own memory, what is kept given
  // back first (the peak is no higher for it).
  g.memory->trim();
  big_array<cluster_table::entry> table(clusters);
  g.each_defect([&](std::uint32_t r) {
    if (!by.is_root(r)) return;
    const std::uint32_t c = by.cluster_of(r);
    const std::uint32_t begin = r == 0 ? 0 : start[r - 1], end = start[r];
    if (end - begin == 1) {
      table[c] = {.centre = g.order[r], .first = g.order[r], .total = size_of(g.order[r])};
      return;
    }
    const auto count = static_cast<std::int64_t>(end - begin);
    std::array<int128, 3> sum{0, 0, 0};
    std::int64_t size = 0;
    std::uint32_t least = unset;
    for (std::uint32_t m = begin; m < end; ++m) {
      const offset& o = groups.off(members[m]);
      for (int k = 0; k < 3; ++k) sum[k] += o[k];
      const std::int64_t s = size_of(g.order[members[m]]);
      size = s > std::numeric_limits<std::int64_t>::max() - size ? std::numeric_limits<std::int64_t>::max()
                                                                 : size + s;
      least = std::min(least, g.order[members[m]]);
    }
    // The least score, and of equal scores the first in input order: in
    // integers, or with steps that differ in long doubles, each axis's
    // square times its step's.
    std::uint32_t best = members[begin];
    uint128 best_score = std::numeric_limits<uint128>::max();
    long double best_length = std::numeric_limits<long double>::infinity();
    for (std::uint32_t m = begin; m < end; ++m) {
      const offset& o = groups.off(members[m]);
      uint128 score = 0;
      long double length = 0;
      for (int k = 0; k < 3; ++k) {
        const int128 v = int128{count} * o[k] - sum[k];
        const uint128 a = v < 0 ? static_cast<uint128>(-v) : static_cast<uint128>(v);
        if (g.step2) {
          const auto l = static_cast<long double>(a);
          length += l * l * static_cast<long double>((*g.step2)[static_cast<std::size_t>(k)]);
        } else {
          score += a * a;
        }
      }
      const bool less = g.step2 ? length < best_length : score < best_score;
      const bool same = g.step2 ? length == best_length : score == best_score;
      if (less || (same && g.order[members[m]] < g.order[best])) {
        best_score = score;
        best_length = length;
        best = members[m];
      }
    }
    table[c] = {.centre = g.order[best], .first = least, .total = size};
  });
  return table;
}

}  // namespace

result<cluster_table> find_clusters(const defect_set& defects, double cutoff, const runtime& run,
                                    std::vector<std::int32_t>* labels) {
  // Small sets on one thread: threads would cost more than they give.
  const runtime serial;
  const runtime& used = defects.pos.size() < 50000 ? serial : run;
  // The phases free arrays as the next make theirs, as large: they hand
  // on their pages through the runtime's scratch memory, which gives them
  // back once the grid's arrays are gone.
  scratch& memory = used.scratch_memory();
  struct trimmed {
    scratch& memory;
    ~trimmed() { memory.trim(); }
  } const at_the_end{memory};
  result<grid> planned = plan(defects, cutoff, used);
  if (!planned) return std::move(planned).error();
  grid& g = planned.value();
  if (g.n == 0) return cluster_table(defects, {});
  if (status s = scan(defects, g); !s) return std::move(s).error();
  g.memory = &memory;
  g.order = scratch_array<std::uint32_t>(memory);
  g.spos = scratch_array<std::array<std::uint16_t, 3>>(memory);
  g.cell_key = scratch_array<std::uint64_t>(memory);
  g.cell_begin = scratch_array<std::uint32_t>(memory);
  fill_cells(defects, g);

  offset_union_find groups(g.n, *g.run, &memory);
  shares s = cut_into_shares(g);
  join_within_shares(g, groups, s);
  join_across_shares(g, groups, s);
  if (status looped = refuse_loops(g, groups, s); !looped) return std::move(looped).error();
  // Only the order is wanted from here on.
  big_array<std::uint64_t>().swap(g.cell_key);
  big_array<std::uint32_t>().swap(g.cell_begin);
  big_array<std::array<std::uint16_t, 3>>().swap(g.spos);

  result<std::uint32_t> clusters = number_clusters(g, groups, s);
  if (!clusters) return std::move(clusters).error();
  if (labels != nullptr) {
    labels->resize(g.n);
    const numbered by{groups};
    g.each_defect(
        [&](std::uint32_t k) { (*labels)[g.order[k]] = static_cast<std::int32_t>(by.cluster_of(k)); });
  }
  return cluster_table(defects, centres(defects, g, groups, clusters.value()));
}
status for_each_cluster(const defect_set& defects, double cutoff, const runtime& run,
                        const std::function<void(record_batch)>& on_records,
                        std::vector<std::int32_t>* labels) {
  result<cluster_table> found = find_clusters(defects, cutoff, run, labels);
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

// Clusters against a plain O(N^2) reference on random defect sets that
// crowd the box's faces, edges and corners, at 1, 2 and many threads.
#include <cascade/import/clustering.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using cascade::cluster_record;
using position = std::array<std::uint16_t, 3>;

struct defects {
  std::vector<position> pos;
  std::vector<std::int32_t> type;
  std::vector<std::int64_t> size;
  std::array<std::int32_t, 3> box{};
};

struct outcome {
  bool refused = false;
  std::vector<std::int32_t> labels;
  std::vector<cluster_record> records;
};

using steps = std::array<double, 3>;
constexpr steps unit_steps{1, 1, 1};

outcome clustered(const defects& d, double cutoff, unsigned jobs, const steps& step = unit_steps) {
  outcome o;
  const cascade::defect_set set{.pos = d.pos, .type = d.type, .size = d.size, .box = d.box, .step = step};
  const cascade::status s = cascade::for_each_cluster(
      set, cutoff, cascade::runtime(jobs),
      [&](cascade::record_batch b) { o.records.insert(o.records.end(), b.begin(), b.end()); }, &o.labels);
  o.refused = !s.ok();
  return o;
}

std::int64_t image(std::int64_t v, std::int64_t box) {
  v %= box;
  if (2 * v > box) v -= box;
  if (2 * v < -box) v += box;
  return v;
}

// Every pair looked at; each cluster unwrapped by a walk from its first
// member, a link that disagrees with the walk being a loop through the box.
// Steps of one length in integers; steps that differ in Angstrom, a pair
// near to a relative 1e-9, the centre by squared length in long doubles.
outcome reference(const defects& d, double cutoff, const steps& step = unit_steps) {
  const bool weighted = step != unit_steps;
  const std::size_t n = d.pos.size();
  outcome o;
  o.labels.assign(n, -1);
  std::vector<std::array<std::int64_t, 3>> unwrapped(n);
  std::int32_t next = 0;
  for (std::size_t first = 0; first < n; ++first) {
    if (o.labels[first] >= 0) continue;
    std::vector<std::size_t> members{first}, todo{first};
    o.labels[first] = next;
    unwrapped[first] = {d.pos[first][0], d.pos[first][1], d.pos[first][2]};
    while (!todo.empty()) {
      const std::size_t i = todo.back();
      todo.pop_back();
      for (std::size_t j = 0; j < n; ++j) {
        if (j == i || d.type[j] != d.type[i]) continue;
        std::array<std::int64_t, 3> v{};
        std::int64_t d2 = 0;
        double length2 = 0;
        for (int k = 0; k < 3; ++k) {
          v[k] = image(std::int64_t{d.pos[j][k]} - d.pos[i][k], d.box[k]);
          d2 += v[k] * v[k];
          length2 += static_cast<double>(v[k] * v[k]) * (step[k] * step[k]);
        }
        if (weighted ? length2 > cutoff * cutoff * (1 + 1e-9) : static_cast<double>(d2) > cutoff * cutoff)
          continue;
        std::array<std::int64_t, 3> at{};
        for (int k = 0; k < 3; ++k) at[k] = unwrapped[i][k] + v[k];
        if (o.labels[j] < 0) {
          o.labels[j] = next;
          unwrapped[j] = at;
          members.push_back(j);
          todo.push_back(j);
        } else if (unwrapped[j] != at) {
          o.refused = true;
          return o;
        }
      }
    }
    std::sort(members.begin(), members.end());
    const auto count = static_cast<std::int64_t>(members.size());
    std::array<std::int64_t, 3> sum{0, 0, 0};
    std::int64_t size = 0;
    for (const std::size_t m : members) {
      for (int k = 0; k < 3; ++k) sum[k] += unwrapped[m][k];
      size += d.size[m];
    }
    std::size_t best = members.front();
    long double best_score = -1;
    for (const std::size_t m : members) {
      long double score = 0;
      for (int k = 0; k < 3; ++k) {
        const auto off = static_cast<long double>(count * unwrapped[m][k] - sum[k]);
        score += off * off * (weighted ? static_cast<long double>(step[k] * step[k]) : 1.0L);
      }
      if (best_score < 0 || score < best_score) {
        best_score = score;
        best = m;
      }
    }
    o.records.push_back(
        {.pos = d.pos[best], .type = d.type[best], .size = size, .first = static_cast<std::int64_t>(first)});
    ++next;
  }
  return o;
}

// Defects of `types` types in a box, a share of them within a few sites of
// a face (so of edges and corners too), some on the same site.
defects random_defects(std::mt19937_64& rng, std::size_t n, std::array<std::int32_t, 3> box, int types) {
  defects d;
  d.box = box;
  for (std::size_t i = 0; i < n; ++i) {
    position p{};
    for (int k = 0; k < 3; ++k) {
      const auto side = static_cast<std::uint64_t>(box[k]);
      switch (rng() % 3) {
        case 0: p[k] = static_cast<std::uint16_t>(rng() % std::min<std::uint64_t>(3, side)); break;
        case 1: p[k] = static_cast<std::uint16_t>(side - 1 - rng() % std::min<std::uint64_t>(3, side)); break;
        default: p[k] = static_cast<std::uint16_t>(rng() % side); break;
      }
    }
    if (i > 0 && rng() % 10 == 0) p = d.pos[rng() % i];
    d.pos.push_back(p);
    d.type.push_back(static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(types)) - 1);
    d.size.push_back(static_cast<std::int64_t>(1 + rng() % 5));
  }
  return d;
}

void expect_same(const outcome& got, const outcome& want) {
  ASSERT_EQ(got.refused, want.refused);
  if (want.refused) return;
  EXPECT_EQ(got.labels, want.labels);
  ASSERT_EQ(got.records.size(), want.records.size());
  for (std::size_t c = 0; c < want.records.size(); ++c) {
    EXPECT_EQ(got.records[c].pos, want.records[c].pos) << "cluster " << c;
    EXPECT_EQ(got.records[c].type, want.records[c].type) << "cluster " << c;
    EXPECT_EQ(got.records[c].size, want.records[c].size) << "cluster " << c;
    EXPECT_EQ(got.records[c].first, want.records[c].first) << "cluster " << c;
  }
}

TEST(Clusters, AgreeWithEveryPairLookedAtOnRandomSets) {
  struct shape {
    std::array<std::int32_t, 3> box;
    double cutoff;
    std::size_t defects;
    int types;
  };
  // Boxes of a few cells (two neighbours coincide through the box), large
  // sparse ones, cutoffs below one site, whole and fractional.
  const shape shapes[] = {{{7, 7, 7}, 3.0, 40, 1},
                          {{9, 5, 12}, 2.0, 60, 2},
                          {{40, 40, 40}, 1.75, 300, 3},
                          {{65536, 65536, 65536}, 2.0, 300, 2},
                          {{30, 31, 32}, 0.5, 300, 2},
                          {{20, 20, 20}, 1.0, 400, 1},
                          {{100, 3, 100}, 1.4142135623730951, 200, 2}};
  std::mt19937_64 rng(20261222);
  int checked = 0, refused = 0;
  for (const shape& s : shapes) {
    for (int round = 0; round < 12; ++round) {
      const defects d = random_defects(rng, s.defects, s.box, s.types);
      const outcome want = reference(d, s.cutoff);
      for (const unsigned jobs : {1u, 2u, 15u}) {
        SCOPED_TRACE(testing::Message() << "box " << s.box[0] << " cutoff " << s.cutoff << " jobs " << jobs);
        expect_same(clustered(d, s.cutoff, jobs), want);
      }
      ++checked;
      refused += want.refused ? 1 : 0;
    }
  }
  // Both kinds of outcome were seen.
  EXPECT_GT(refused, 0);
  EXPECT_GT(checked - refused, checked / 2);
}

TEST(Clusters, StepsOfEachAxisLengthMeasureTheCutoffInAngstrom) {
  // hcp's steps (a/2, sqrt(3) a/6, c/2 for Zr), and a cutoff between its
  // first and second neighbours, at them exactly, and of one step's
  // length; a box narrow along one axis.
  const double a = 3.232, c = 5.147;
  const steps hcp{a / 2, std::sqrt(3.0) * a / 6, c / 2};
  struct shape {
    std::array<std::int32_t, 3> box;
    double cutoff;
    std::size_t defects;
  };
  const shape shapes[] = {{{20, 60, 20}, 3.8, 300},
                          {{20, 60, 20}, a, 300},
                          {{16, 40, 12}, hcp[1], 200},
                          {{40, 4, 40}, 2.0, 300},
                          {{60, 120, 40}, 6.5, 400}};
  std::mt19937_64 rng(20270104);
  int joined = 0;
  for (const shape& s : shapes) {
    for (int round = 0; round < 8; ++round) {
      const defects d = random_defects(rng, s.defects, s.box, 2);
      const outcome want = reference(d, s.cutoff, hcp);
      for (const unsigned jobs : {1u, 2u, 15u}) {
        SCOPED_TRACE(testing::Message() << "box " << s.box[0] << " cutoff " << s.cutoff << " jobs " << jobs);
        expect_same(clustered(d, s.cutoff, jobs, hcp), want);
      }
      joined += !want.refused && want.records.size() < d.pos.size();
    }
  }
  EXPECT_GT(joined, 20);
  // hcp's first neighbours, (1, 3, 0) steps apart, are a apart: a cutoff of
  // a joins them, one a hair below does not; one step along y alone is
  // sqrt(3) a/6, far below.
  defects pair;
  pair.box = {20, 60, 20};
  pair.pos = {{4, 9, 4}, {5, 12, 4}};
  pair.type = {1, 1};
  pair.size = {1, 1};
  EXPECT_EQ(clustered(pair, a, 2, hcp).records.size(), 1u);
  EXPECT_EQ(clustered(pair, a * (1 - 1e-6), 2, hcp).records.size(), 2u);
  // Steps of one length: the cutoff in their units, as lattice units times
  // the step.
  const defects d = random_defects(rng, 300, {30, 30, 30}, 2);
  expect_same(clustered(d, 2.5 * 1.6, 3, {1.6, 1.6, 1.6}), reference(d, 2.5));
}

TEST(Clusters, TheSameOnAnyNumberOfThreadsAtScale) {
  // Enough defects to be shared out among threads (the small sets above run
  // on one): clusters that cross the shares' borders and the box's.
  std::mt19937_64 rng(7);
  defects d;
  d.box = {120, 90, 200};
  while (d.pos.size() < 150000) {
    const position centre{static_cast<std::uint16_t>(rng() % 120), static_cast<std::uint16_t>(rng() % 90),
                          static_cast<std::uint16_t>(rng() % 200)};
    const std::size_t size = 1 + rng() % 40;
    const auto type = static_cast<std::int32_t>(rng() % 3);
    for (std::size_t k = 0; k < size; ++k) {
      position p{};
      for (int a = 0; a < 3; ++a) p[a] = static_cast<std::uint16_t>((centre[a] + rng() % 5) % d.box[a]);
      d.pos.push_back(p);
      d.type.push_back(type);
      d.size.push_back(1);
    }
  }
  const outcome one = clustered(d, 1.5, 1);
  ASSERT_FALSE(one.refused);
  EXPECT_GT(one.records.size(), 1000u);
  for (const unsigned jobs : {2u, 15u, 64u}) {
    SCOPED_TRACE(jobs);
    expect_same(clustered(d, 1.5, jobs), one);
  }
}

TEST(Clusters, JoinAcrossFacesEdgesAndCornersAtTheirCentre) {
  // Eight defects at the corners of a 10^3 box form one cluster of the
  // cube around the corner; its centre lies between them, so the first
  // member is nearest (a tie of all eight).
  defects d;
  d.box = {10, 10, 10};
  for (const std::uint16_t z : {0, 9}) {
    for (const std::uint16_t y : {0, 9}) {
      for (const std::uint16_t x : {0, 9}) {
        d.pos.push_back({x, y, z});
        d.type.push_back(1);
        d.size.push_back(1);
      }
    }
  }
  d.pos.push_back({5, 5, 5});  // alone
  d.type.push_back(1);
  d.size.push_back(7);
  const outcome o = clustered(d, 1.8, 4);
  ASSERT_FALSE(o.refused);
  ASSERT_EQ(o.records.size(), 2u);
  EXPECT_EQ(o.records[0].size, 8);
  EXPECT_EQ(o.records[0].pos, (position{0, 0, 0}));
  EXPECT_EQ(o.records[1].size, 7);
  // A chain across the face x = 0 | x = 9: its middle member is its centre.
  defects chain;
  chain.box = {10, 10, 10};
  for (const std::uint16_t x : {8, 9, 0, 1, 2}) {
    chain.pos.push_back({x, 4, 4});
    chain.type.push_back(2);
  }
  const outcome c = clustered(chain, 1.0, 1);
  ASSERT_EQ(c.records.size(), 1u);
  EXPECT_EQ(c.records[0].pos, (position{0, 4, 4}));
  EXPECT_EQ(c.records[0].size, 5);  // no sizes: 1 each
}

TEST(Clusters, RefuseALoopThroughTheBoxAndACutoffOfHalfTheBox) {
  defects ring;
  ring.box = {10, 20, 20};
  for (std::uint16_t x = 0; x < 10; ++x) {
    ring.pos.push_back({x, 3, 3});
    ring.type.push_back(1);
  }
  for (const unsigned jobs : {1u, 3u}) EXPECT_TRUE(clustered(ring, 1.0, jobs).refused);
  ring.pos.pop_back();  // an open chain has a centre
  ring.type.pop_back();
  EXPECT_FALSE(clustered(ring, 1.0, 1).refused);
  // The cutoff must stay below half the box, so that a pair is near along
  // one image at most.
  const defects pair{.pos = {{0, 3, 3}, {4, 3, 3}}, .type = {1, 1}, .size = {}, .box = {10, 20, 20}};
  EXPECT_TRUE(clustered(pair, 5.0, 1).refused);
  EXPECT_EQ(clustered(pair, 4.99, 1).records.size(), 1u);
  EXPECT_TRUE(clustered(ring, -1.0, 1).refused);
  const defects none{.pos = {}, .type = {}, .size = {}, .box = {4, 4, 4}};
  EXPECT_TRUE(clustered(none, 1.0, 1).records.empty());
}

TEST(Clusters, ALoopIsNamedByTheFirstMemberOfItsClusterWhateverTheThreads) {
  // Two rings through the box among 50,000 defects: ring A's members come
  // last, but a tail joined to it comes early, before any of ring B. The
  // message names the tail, the first member of all the looping clusters,
  // at every thread count and in every run.
  std::mt19937_64 rng(11);
  defects d;
  d.box = {400, 400, 400};
  const auto add = [&](position p) {
    d.pos.push_back(p);
    d.type.push_back(1);
    d.size.push_back(1);
  };
  const auto background = [&](std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      add({static_cast<std::uint16_t>(rng() % 400), static_cast<std::uint16_t>(rng() % 400),
           static_cast<std::uint16_t>(200 + rng() % 200)});
    }
  };
  background(10);
  add({5, 101, 100});  // the tail of ring A: defect 11
  background(1000);
  for (std::uint16_t x = 0; x < 400; ++x) add({x, 300, 30});  // ring B
  background(48000);
  for (std::uint16_t x = 0; x < 400; ++x) add({x, 100, 100});  // ring A
  for (const unsigned jobs : {1u, 2u, 16u}) {
    for (int run = 0; run < 4; ++run) {
      const cascade::defect_set set{.pos = d.pos, .type = d.type, .size = d.size, .box = d.box};
      const cascade::status s =
          cascade::for_each_cluster(set, 1.0, cascade::runtime(jobs), [](cascade::record_batch) {});
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().what.find("the cluster of defect 11 links to itself"), std::string::npos)
          << jobs << ": " << s.error().what;
    }
  }
}

}  // namespace

/*
 * Checks that the record type and its two array types behave as plain values: they start empty,
 * copies do not share storage, and a moved-from object can be assigned again. The array tests also
 * grow well past the starting size and check that entries added by resize read as zero.
 */
#include <cascade/conversion/defect_class.hpp>

#include <gtest/gtest.h>

namespace {

using cascade::defect_class;
using cascade::small_vector;

TEST(DefectClass, DefaultRecord) {
  const defect_class d;
  EXPECT_TRUE(d.params.empty());
  EXPECT_TRUE(d.param_ids.empty());
  EXPECT_TRUE(d.spare_list_a.empty());
  EXPECT_TRUE(d.spare_list_b.empty());
  EXPECT_EQ(d.n_params, 0);
  EXPECT_EQ(d.pos[0], 0);
  EXPECT_EQ(d.pos[1], 0);
  EXPECT_EQ(d.pos[2], 0);
  EXPECT_EQ(d.record_no, -1);
  EXPECT_EQ(d.spare_link_a, -1);
  EXPECT_EQ(d.spare_link_b, -1);
}

// Copies own their arrays, whether the values sit inline or on the heap.
TEST(DefectClass, CopiesOwnTheirArrays) {
  for (std::uint32_t n : {2u, 4u, 5u, 1000u}) {
    defect_class a;
    a.params.resize(n);
    for (std::uint32_t k = 0; k < n; ++k) {
      a.params[k] = static_cast<float>(k) + 0.5f;
      a.param_ids.push_back(static_cast<std::int16_t>(k + 1));
    }
    a.pos = {1, 2, 3};
    a.record_no = 40000;
    a.spare_tag = 7;
    defect_class b = a;
    EXPECT_EQ(a, b);
    // One end of each array in b is changed; a must still show 0.5 first and n last, which fails
    // if storage is shared.
    b.params[0] = 99;
    b.param_ids[n - 1] = 0;
    EXPECT_EQ(a.params[0], 0.5f);
    EXPECT_EQ(a.param_ids[n - 1], static_cast<std::int16_t>(n));
    defect_class c;
    c = a;
    EXPECT_EQ(c, a);
    defect_class moved = std::move(c);
    EXPECT_EQ(moved, a);
    c = moved;  // a moved-from record is usable again
    EXPECT_EQ(c, a);
  }
}

TEST(SmallVector, ResizeKeepsEntriesAndZeroFillsNewOnes) {
  small_vector<float, 4> v{1, 2, 3};
  v.resize(10);
  ASSERT_EQ(v.size(), 10u);
  EXPECT_EQ(v[2], 3);
  EXPECT_EQ(v[9], 0);
  v.resize(2);
  v.resize(3);
  // Entry 2 held 3 before the shrink to 2, so growing back to 3 must zero it and not bring the old
  // value back.
  EXPECT_EQ(v[2], 0);
  small_vector<float, 4> w;
  w = v;
  EXPECT_EQ(w, v);
  v = small_vector<float, 4>{};
  EXPECT_TRUE(v.empty());
}

TEST(ThinVector, GrowsCopiesAndStaysEmptyCheaply) {
  cascade::thin_vector<std::int16_t> v;
  // The object is one pointer wide, so its size cannot be kept beside the pointer.
  EXPECT_EQ(sizeof(v), sizeof(void*));
  EXPECT_TRUE(v.empty());
  for (std::int16_t k = 0; k < 100; ++k) v.push_back(k);
  cascade::thin_vector<std::int16_t> w = v;
  w[0] = 42;
  EXPECT_EQ(v[0], 0);
  EXPECT_EQ(w.size(), 100u);
  v.resize(120);
  EXPECT_EQ(v[119], 0);
  EXPECT_EQ(v[99], 99);
  w = std::move(v);
  EXPECT_EQ(w.size(), 120u);
  v = w;  // a moved-from array is usable again
  EXPECT_EQ(v, w);
}

}  // namespace

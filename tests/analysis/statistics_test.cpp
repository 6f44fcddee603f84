/*
 * Checks the statistics of small cascade texts, first as figures and then as printed JSON, CSV and
 * table. Both tests go through stats_of(), which parses the text and computes the statistics, so
 * they depend on the reader as well.
 */
#include <cascade/analysis/statistics.hpp>

#include <gtest/gtest.h>

#include <cascade/conversion/cascade_reader.hpp>

namespace {

// The text has to be readable. ASSERT_TRUE cannot be used here, because it returns without a value
// from a function that must return one.
cascade::cascade_statistics stats_of(const std::string& text) {
  const auto read = cascade::read_cascade(text);
  EXPECT_TRUE(read.ok()) << cascade::message(read.error());
  return cascade::statistics_of(*read);
}

TEST(Statistics, PerTypeFigures) {
  // Types 1.7 and 1 are both type 1; size 2.9 is 2; a negative size counts
  // no defect but has its own bin; a record without pairs is type 0 size 0.
  const auto s = stats_of(
      "#\n0.5 10 20 30 3 3\n"
      "1 1 1 2 1 1.7 2 2.9\n"
      "1 1 1 2 1 1 2 5\n"
      "1 1 1 2 1 1 2 -3\n"
      "1 1 1 0\n"
      "1 1 1 2 1 0 2 9\n");
  EXPECT_EQ(s.records, 5);
  EXPECT_EQ(s.start_time, 0.5);
  EXPECT_EQ(s.box[2], 30);
  // The header allows 3 types, but just the types that occur, 0 and 1, get an entry.
  ASSERT_EQ(s.types.size(), 2u);
  const auto& one = s.types.at(1);
  EXPECT_EQ(one.clusters, 3);
  // Sizes 2, 5 and -3 make three clusters, while the defects are 2 + 5 = 7.
  EXPECT_EQ(one.defects, 7);
  EXPECT_EQ(one.largest, 5);
  EXPECT_EQ(one.sizes, (std::map<std::int64_t, std::int64_t>{{-3, 1}, {2, 1}, {5, 1}}));
  const auto& zero = s.types.at(0);
  // The record without pairs and the one of size 9 both land here, giving two clusters and 9
  // defects.
  EXPECT_EQ(zero.clusters, 2);
  EXPECT_EQ(zero.defects, 9);
  EXPECT_EQ(zero.sizes, (std::map<std::int64_t, std::int64_t>{{0, 1}, {9, 1}}));
  // Fewer than two parameters: size 0; no record above 0: largest 0.
  const auto bare = stats_of("#\n0 1 1 1 0 1\n1 1 1 1 1 0\n");
  EXPECT_EQ(bare.types.at(0).largest, 0);
  EXPECT_EQ(bare.types.at(0).sizes, (std::map<std::int64_t, std::int64_t>{{0, 1}}));
}

TEST(Statistics, PrintedForms) {
  // The comma and quotes in the name exercise the escaping: JSON puts a backslash before each
  // quote, CSV wraps the field and doubles them, and the table prints the name as it is. A single
  // record has no spread, so its variances are 0. The missing linearity and planarity appear as
  // null, an empty field and "-" respectively.
  const cascade::named_statistics entry{"a,\"b\".txt", stats_of("#\n1e-07 1 2 3 2 2\n1 1 1 2 1 1 2 4\n")};
  EXPECT_EQ(cascade::statistics_json({entry}),
            "[\n  {\"file\": \"a,\\\"b\\\".txt\", \"records\": 1, \"ntypes\": 2, \"nparameters\": 2, "
            "\"start_time\": 1e-07, \"box\": [1, 2, 3], \"types\": {\"1\": {\"clusters\": 1, "
            "\"defects\": 4, \"largest\": 4, \"sizes\": {\"4\": 1}, \"clustered\": 1.0}}, "
            "\"variances\": [0.0, 0.0, 0.0], \"linearity\": null, \"planarity\": null}\n]\n");
  // No entries still have to give a valid JSON array.
  EXPECT_EQ(cascade::statistics_json({}), "[]\n");
  EXPECT_EQ(cascade::statistics_csv({entry}),
            "file,type,size,count,clustered,variance_1,variance_2,variance_3,linearity,planarity\n"
            "\"a,\"\"b\"\".txt\",1,4,1,1.0,0.0,0.0,0.0,,\n");
  EXPECT_EQ(cascade::statistics_table(entry),
            "a,\"b\".txt: 1 records, ntypes 2, nparameters 2, start time 1e-07, box 1 2 3\n"
            "  spread: variances 0 0 0 A^2, linearity -, planarity -\n"
            "  type clusters defects largest sizes clustered\n"
            "     1        1       4       4     1         1\n");
}

}  // namespace

// Conversion in two steps, as a batch runs it: nothing changes until the
// commit, a discarded one leaves nothing, and the bytes are convert_file's.
#include <gtest/gtest.h>

#include <string>

#include <cascade/conversion/convert_file.hpp>

#include "support/generated_cascade.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;

TEST(PrepareConversion, NothingChangesUntilTheCommit) {
  temp_dir dir;
  const std::string text = test_support::generated_cascade({.records = 500});
  ASSERT_LT(static_cast<std::int64_t>(text.size()), cascade::pending_commit_limit);
  const std::string reference = dir.file("reference.txt");
  write_file(reference, text);
  ASSERT_TRUE(cascade::convert_file(reference, reference).ok());
  const std::string path = dir.file("cascade.txt");
  write_file(path, text);

  {
    cascade::file_replacement pending;
    const auto outcome = cascade::prepare_conversion(path, path, pending);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.summary.records, 500);
    ASSERT_TRUE(pending.under_way());
    EXPECT_EQ(read_file(path), text);
  }  // discarded
  EXPECT_EQ(read_file(path), text);
  EXPECT_EQ(dir.listing(), "cascade.txt reference.txt");

  cascade::file_replacement pending;
  ASSERT_TRUE(cascade::prepare_conversion(path, path, pending).ok());
  EXPECT_EQ(read_file(path), text);
  ASSERT_TRUE(pending.commit().ok());
  EXPECT_FALSE(pending.under_way());
  EXPECT_EQ(read_file(path), read_file(reference));
}

TEST(PrepareConversion, LargerFilesAndRejectedOnesLeaveNothingPending) {
  temp_dir dir;
  const std::string path = dir.file("large.txt");
  const std::string text = test_support::generated_cascade({.records = 5000});
  ASSERT_GE(static_cast<std::int64_t>(text.size()), cascade::pending_commit_limit);
  write_file(path, text);
  cascade::file_replacement pending;
  ASSERT_TRUE(cascade::prepare_conversion(path, path, pending).ok());
  EXPECT_FALSE(pending.under_way());
  EXPECT_NE(read_file(path), text);  // converted at once

  const std::string bad = dir.file("bad.txt");
  write_file(bad, "#\n0 1 1 1 2 2\n1 1 1 1 1 3.5\n");
  EXPECT_FALSE(cascade::prepare_conversion(bad, bad, pending).ok());
  EXPECT_FALSE(pending.under_way());
  EXPECT_EQ(read_file(bad), "#\n0 1 1 1 2 2\n1 1 1 1 1 3.5\n");
}

}  // namespace

// The process-wide steps of the library, as a program that embeds it calls
// them: each ends the process on failure, so each case runs in a child.
#include <cascade/conversion/process_wide.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;

const std::string example = std::string(CASCADE_EXAMPLES_DIR) + "/cascade.txt";
const std::string expected = read_file(std::string(CASCADE_TEST_DATA_DIR) + "/cascade.expected");

// save_config writes to any path, new or not, as often as it is called;
// only the file the run was read from is guarded against others' changes.
TEST(ProcessWide, SaveConfigWritesAnyPathAsOftenAsCalled) {
  temp_dir dir;
  const std::string input = dir.file("a.txt"), other = dir.file("new.cfg");
  write_file(input, read_file(example));
  EXPECT_EXIT(
      {
        cascade::read_ini_cascade(input);
        cascade::save_config(other);
        cascade::save_config(other);
        cascade::save_config(input);
        cascade::save_config(input);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(other), expected);
  EXPECT_EQ(read_file(input), expected);

  // Another process's save between the read and the rewrite is kept.
  write_file(input, read_file(example));
  EXPECT_EXIT(
      {
        cascade::read_ini_cascade(input);
        write_file(input, read_file(example) + "\n");
        cascade::save_config(input);
        std::exit(0);
      },
      testing::ExitedWithCode(1), "");
  EXPECT_EQ(read_file(input), read_file(example) + "\n");
}

}  // namespace

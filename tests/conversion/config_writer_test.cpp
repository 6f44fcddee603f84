/*
 * Checks the text config_text makes from a cascade, by exact match or by searching for lines. Most
 * tests go through convert, which parses a string with read_cascade and passes the result straight
 * on, so they cover reader and writer together; one changes the parsed state in between. Records
 * come out dense: a parameter the input leaves out is written as 0, and each record starts with a
 * line break instead of ending with one.
 */
#include <cascade/conversion/config_writer.hpp>

#include <gtest/gtest.h>

#include <cascade/conversion/cascade_reader.hpp>

namespace {

using cascade::config_text;
using cascade::read_cascade;

std::string convert(const std::string& text) {
  auto r = read_cascade(text);
  EXPECT_TRUE(r.ok()) << cascade::message(r.error());
  return config_text(*r);
}

TEST(ConfigWriter, WritesTheLayout) {
  EXPECT_EQ(convert("#\n0.5 100 100 200 2 3\n5 6 7 2 1 1 2 4\n"),
            " # hash symbol marks the end of comment lines \n"
            "\t0.5\n"
            "\t100\t100\t200\n"
            "\t1\n"
            "\t2\t3\n"
            "\t5\t6\t7\t3\t1  1\t2  4\t3  0");
}

TEST(ConfigWriter, NoRecordsGivesFiveLinesWithoutFinalBreak) {
  EXPECT_EQ(convert("#\n0 1000000 100 200 0 0\n"),
            " # hash symbol marks the end of comment lines \n\t0\n\t1e+06\t100\t200\n\t0\n\t0\t0");
  EXPECT_EQ(convert("#\n0\n"), " # hash symbol marks the end of comment lines \n\t0\n\t0\t0\t0\n\t0\n\t0\t0");
}

TEST(ConfigWriter, NumbersInGeneralFormat) {
  const std::string out = convert("#\n1e-7 1 1 1 0 4\n65535 0 9 4 1 0.5 2 1234567 3 -0 4 3.14159265\n");
  // Numbers keep six significant digits, so 1234567 becomes 1.23457e+06, and the sign of -0
  // survives.
  EXPECT_NE(out.find("\t1e-07\n"), std::string::npos);
  EXPECT_NE(out.find("\n\t65535\t0\t9\t4\t1  0.5\t2  1.23457e+06\t3  -0\t4  3.14159"), std::string::npos)
      << out;
}

TEST(ConfigWriter, RecordWithoutParameters) {
  EXPECT_EQ(convert("#\n0 1 1 1 0 0\n3 4 5 0\n"),
            " # hash symbol marks the end of comment lines \n\t0\n\t1\t1\t1\n\t1\n\t0\t0\n\t3\t4\t5\t0");
}

TEST(ConfigWriter, VisitsDefectCountRecords) {
  auto r = read_cascade("#\n0 1 1 1 0 1\n1 1 1 0\n2 2 2 0\n3 3 3 0\n");
  // Three records are held but the count now says two, so the third stays out. The second was read
  // without parameters and gains "1  0" because the header declares one.
  r->defect_count = 2;
  const std::string out = config_text(*r);
  EXPECT_NE(out.find("\n\t2\t2\t2\t1\t1  0"), std::string::npos);
  EXPECT_EQ(out.find("\t3\t3\t3"), std::string::npos);
}

TEST(ConfigWriter, LargeOutputCrossesBlocks) {
  std::string text = "#\n0 1 1 1 2 4\n";
  for (int i = 0; i < 100000; ++i) text += std::to_string(i % 65536) + " 1 2 3 1 2 2 7 4 0.125\n";
  const std::string out = convert(text);
  std::size_t lines = 0;
  for (char c : out) lines += c == '\n';
  // Five header lines have four breaks between them, and each record adds the one before it.
  EXPECT_EQ(lines, 4u + 100000u);
  // The last i is 99999, and 99999 % 65536 = 34463. Parameter 3 is not in the input, so it shows
  // as 0.
  EXPECT_EQ(out.substr(out.rfind('\n')), "\n\t34463\t1\t2\t4\t1  2\t2  7\t3  0\t4  0.125");
}

}  // namespace

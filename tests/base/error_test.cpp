#include <cascade/base/error.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

namespace {

TEST(ErrorText, LeavesOutTheEmptyParts) {
  struct row {
    const char* where;
    const char* what;
    int err;
    const char* consequence;
    const char* text;
  };
  const row rows[] = {
      {"a.txt", "cannot write the file", EACCES, "the file is left as it was",
       "ERROR: a.txt: cannot write the file: Permission denied; the file is left as it was"},
      {"a.txt:12", "record 9: count \"x\" is not -1", 0, "",
       "ERROR: a.txt:12: record 9: count \"x\" is not -1"},
      {"", "cannot read the file", EIO, "", "ERROR: cannot read the file: Input/output error"},
      {"m.movie", "cannot write the frame", ENOSPC, "the file keeps its earlier frames",
       "ERROR: m.movie: cannot write the frame: No space left on device; the file keeps its "
       "earlier frames"},
  };
  for (const row& r : rows) EXPECT_EQ(cascade::error_text(r.where, r.what, r.err, r.consequence), r.text);
}

TEST(ShownBytes, EscapesControlAndBytesThatAreNotUtf8) {
  const std::pair<std::string, std::string> rows[] = {
      {"run7/a.txt", "run7/a.txt"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.txt", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.txt"},
      {"a.txt\r", "a.txt\\r"},
      {"tab\there\nnext", "tab\\there\\nnext"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc3", "\\xc3"},                    // cut short
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\x7f", "\\x7f"},
  };
  for (const auto& [bytes, shown] : rows) EXPECT_EQ(cascade::shown_bytes(bytes), shown) << shown;
  EXPECT_EQ(cascade::error_text("a.txt\r", "cannot open the file", ENOENT),
            "ERROR: a.txt\\r: cannot open the file: No such file or directory");
}

TEST(Status, IsSuccessOrAnError) {
  const cascade::status fine;
  EXPECT_TRUE(fine.ok());
  const cascade::status failed =
      cascade::make_error(cascade::error_kind::cannot_open, "x", "cannot open the file", ENOENT);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, cascade::error_kind::cannot_open);
  EXPECT_EQ(failed.error().system_error, ENOENT);
  EXPECT_EQ(failed.error().message, "ERROR: x: cannot open the file: No such file or directory");
}

}  // namespace

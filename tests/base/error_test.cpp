/*
 * Builds errors with make_error and compares the text that message, message_line and message_about
 * give for them with whole expected strings, then has result and status carry either a success or
 * such an error. The line, the fixed flag and the notes are not arguments of make_error here, so
 * the tests set them on the error afterwards. The expected texts include the system's English
 * wording of errno values, so they depend on the C library and its locale.
 */
#include <cascade/base/error.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace {

TEST(ErrorMessage, IsMadeOfItsPartsLeavingOutTheEmptyOnes) {
  using cascade::error_kind;
  // An empty string, a line of 0 or an err of 0 stands for an absent part, whose separator goes
  // with it.
  struct row {
    const char* file;
    std::int64_t line;
    const char* what;
    int err;
    const char* consequence;
    const char* text;
  };
  const row rows[] = {
      {"a.txt", 0, "cannot write the file", EACCES, "the file is left as it was",
       "ERROR: a.txt: cannot write the file: Permission denied; the file is left as it was"},
      {"a.txt", 12, "record 9: count \"x\" is not -1", 0, "",
       "ERROR: a.txt:12: record 9: count \"x\" is not -1"},
      {"", 5, "record 2 is cut short", 0, "", "ERROR: line 5: record 2 is cut short"},
      {"", 0, "cannot read the file", EIO, "", "ERROR: cannot read the file: Input/output error"},
      {"a.txt\r", 0, "cannot open the file", ENOENT, "",
       "ERROR: a.txt\\r: cannot open the file: No such file or directory"},
  };
  for (const row& r : rows) {
    cascade::error e = cascade::make_error(error_kind::failed, r.file, r.what, r.err, r.consequence);
    e.line = r.line;
    EXPECT_EQ(cascade::message(e), r.text);
    EXPECT_EQ(cascade::message_line(e), r.text);
  }
}

TEST(ErrorMessage, FixedTextAndNotesAndTheFileThatANoteNames) {
  cascade::error fixed = cascade::make_error(cascade::error_kind::rejected, {}, "ERROR:Increase the size 7");
  // A fixed text brings its own "ERROR:" and gets no second prefix.
  fixed.fixed = true;
  EXPECT_FALSE(fixed.names_file());
  EXPECT_EQ(cascade::message(fixed), "ERROR:Increase the size 7");
  EXPECT_EQ(cascade::message_about(fixed, "run/a.txt"),
            "ERROR: run/a.txt: this file is rejected:\nERROR:Increase the size 7");
  // A note is an error in its own right: message adds it on a further line with the usual prefix,
  // while message_line keeps to the main text. The two agree in the table above because no row
  // there has notes.
  fixed.notes.push_back(cascade::make_error(cascade::error_kind::rejected, "a.txt", "it looks converted", 0,
                                            "it was not changed"));
  EXPECT_EQ(cascade::message(fixed),
            "ERROR:Increase the size 7\nERROR: a.txt: it looks converted; it was not changed");
  EXPECT_EQ(cascade::message_line(fixed), "ERROR:Increase the size 7");
}

TEST(Result, HoldsAValueOrAnError) {
  const cascade::result<int> three = 3;
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, 3);
  EXPECT_TRUE(three.as_status().ok());
  const cascade::result<int> failed =
      cascade::make_error(cascade::error_kind::cannot_open, "x", "cannot open the file", ENOENT);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().file, "x");
  EXPECT_EQ(cascade::message(failed.as_status().error()),
            "ERROR: x: cannot open the file: No such file or directory");
}

TEST(ShownBytes, EscapesControlAndBytesThatAreNotUtf8) {
  // The NUL row gives its length, 5, since a plain C string would end after "nul". Each byte of a
  // malformed sequence is escaped by itself.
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
}

TEST(Status, IsSuccessOrAnError) {
  const cascade::status fine;
  EXPECT_TRUE(fine.ok());
  const cascade::status failed =
      cascade::make_error(cascade::error_kind::cannot_open, "x", "cannot open the file", ENOENT);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, cascade::error_kind::cannot_open);
  EXPECT_EQ(failed.error().system_error, ENOENT);
  EXPECT_EQ(failed.error().system_error, ENOENT);
}

}  // namespace

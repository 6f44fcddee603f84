// Conversion in two steps, as a batch runs it: nothing changes until the
// commit, a discarded one leaves nothing, and the bytes are convert_file's.
// Large files read in pieces for other readers: the records of a whole read.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cascade/files/unique_fd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/config_writer.hpp>
#include <cascade/conversion/convert_file.hpp>
#include <cascade/conversion/record_sink.hpp>

#include "support/generated_cascade.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;

// Converts one text under two names, directly and in two steps, and compares the bytes.
TEST(PrepareConversion, NothingChangesUntilTheCommit) {
  temp_dir dir;
  const std::string text = test_support::generated_cascade({.records = 500});
  // At or past this limit a conversion is committed at once, and nothing would be pending to look
  // at.
  ASSERT_LT(static_cast<std::int64_t>(text.size()), cascade::pending_commit_limit);
  const std::string reference = dir.file("reference.txt");
  write_file(reference, text);
  ASSERT_TRUE(cascade::convert_file(reference, reference, cascade::runtime()).ok());
  const std::string path = dir.file("cascade.txt");
  write_file(path, text);

  {
    // Its scope ends without a commit, and the destructor must then drop the prepared output.
    cascade::file_replacement pending;
    const auto outcome = cascade::prepare_conversion(path, path, pending, cascade::runtime());
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->records, 500);
    ASSERT_TRUE(pending.under_way());
    EXPECT_EQ(read_file(path), text);
  }  // discarded
  EXPECT_EQ(read_file(path), text);
  // The listing would also show a temporary file left behind by the discarded conversion.
  EXPECT_EQ(dir.listing(), "cascade.txt reference.txt");

  cascade::file_replacement pending;
  // The same input again: the discarded attempt must not stand in the way of a second one.
  ASSERT_TRUE(cascade::prepare_conversion(path, path, pending, cascade::runtime()).ok());
  EXPECT_EQ(read_file(path), text);
  ASSERT_TRUE(pending.commit().ok());
  EXPECT_FALSE(pending.under_way());
  EXPECT_EQ(read_file(path), read_file(reference));
}

// Two ways to end with nothing pending: a file too large to be held back is replaced within the
// call, and a rejected one is not replaced at all.
TEST(PrepareConversion, LargerFilesAndRejectedOnesLeaveNothingPending) {
  temp_dir dir;
  const std::string path = dir.file("large.txt");
  const std::string text = test_support::generated_cascade({.records = 5000});
  // Guards the test's premise: with a smaller text the conversion would stay pending and the
  // checks below would fail.
  ASSERT_GE(static_cast<std::int64_t>(text.size()), cascade::pending_commit_limit);
  write_file(path, text);
  cascade::file_replacement pending;
  ASSERT_TRUE(cascade::prepare_conversion(path, path, pending, cascade::runtime()).ok());
  EXPECT_FALSE(pending.under_way());
  EXPECT_NE(read_file(path), text);  // converted at once

  // The same `pending` is used again, and must still be idle after the failure.
  const std::string bad = dir.file("bad.txt");
  write_file(bad, "#\n0 1 1 1 2 2\n1 1 1 1 1 3.5\n");
  EXPECT_FALSE(cascade::prepare_conversion(bad, bad, pending, cascade::runtime()).ok());
  EXPECT_FALSE(pending.under_way());
  EXPECT_EQ(read_file(bad), "#\n0 1 1 1 2 2\n1 1 1 1 1 3.5\n");
}

// Keeps each record at its index in a list sized beforehand.
class slot_sink final : public cascade::record_sink {
 public:
  // `first` is the index of the piece's first record, so sinks of different pieces fill different
  // ranges of one list without a lock. The list must outlive them and keep its size meanwhile.
  slot_sink(std::vector<cascade::defect_class>& records, std::int64_t first)
      : records_(records), next_(static_cast<std::size_t>(first)) {}
  // The record is built in scratch_ and reaches the list only in end_record. Assigning `blank`
  // clears what the record before left there.
  cascade::defect_class& begin_record(const cascade::defect_class& blank) override {
    scratch_ = blank;
    return scratch_;
  }
  // at() throws when a piece holds more records than the list was sized for, where [] would write
  // past its end.
  void end_record(cascade::defect_class& d) override { records_.at(next_++) = d; }

 private:
  std::vector<cascade::defect_class>& records_;
  std::size_t next_;
  cascade::defect_class scratch_;
};

// Reads `path` in pieces on `jobs` threads into a list; nullopt when the
// pieces were not taken.
std::optional<std::vector<cascade::defect_class>> in_pieces(const std::string& path, unsigned jobs,
                                                            cascade::run_state& header) {
  // Stays empty until the header is read; the first callback then sizes it to the header's count,
  // which must happen before a sink stores a record.
  std::vector<cascade::defect_class> records;
  const cascade::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A file that cannot be opened stops at `fd`, so the reader is not called and the result is
  // nullopt.
  const bool taken =
      fd &&
      cascade::read_in_pieces(
          fd.get(), path, cascade::runtime(jobs), header,
          [&](const cascade::run_state& h) { records.resize(static_cast<std::size_t>(h.defect_count)); },
          [&](std::int64_t first) { return std::make_unique<slot_sink>(records, first); });
  if (!taken) return std::nullopt;
  return records;
}

// The whole read is the reference. One thread must take the pieces too, and each thread count must
// give the same records in the same order.
TEST(ReadInPieces, SameRecordsAsAWholeRead) {
  temp_dir dir;
  const std::string path = dir.file("big.txt");
  write_file(path, test_support::generated_cascade({.records = 130000}));
  const cascade::read_outcome whole = cascade::read_cascade_file(path);
  ASSERT_TRUE(whole.ok());
  for (unsigned jobs : {1u, 2u, 15u}) {
    SCOPED_TRACE(jobs);
    // New for each thread count, so that values of an earlier round cannot pass for this one's.
    cascade::run_state header;
    const auto records = in_pieces(path, jobs, header);
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(header.defect_count, whole->defect_count);
    EXPECT_EQ(header.nparameters, whole->nparameters);
    EXPECT_EQ(header.start_time, whole->start_time);
    EXPECT_TRUE(header.source == whole->source);
    // Must hold before the loop, which indexes both lists with the same k.
    ASSERT_EQ(records->size(), whole->defect.size());
    for (std::size_t k = 0; k < records->size(); ++k) {
      const cascade::defect_class& a = (*records)[k];
      const cascade::defect_class& b = whole->defect[k];
      // The parameter counts are compared here so that the loop below stays within b.params.
      ASSERT_TRUE(a.pos == b.pos && a.record_no == b.record_no && a.params.size() == b.params.size())
          << "record " << k;
      for (std::size_t p = 0; p < a.params.size(); ++p) ASSERT_EQ(a.params[p], b.params[p]);
    }
  }
}

// Three refusals: too few records, a file that does not exist, and a bad line.
TEST(ReadInPieces, NotTakenForSmallOrInvalidFiles) {
  temp_dir dir;
  cascade::run_state header;
  const std::string small = dir.file("small.txt");
  write_file(small, test_support::generated_cascade({.records = 100}));
  EXPECT_FALSE(in_pieces(small, 4, header).has_value());
  EXPECT_FALSE(in_pieces(dir.file("missing.txt"), 4, header).has_value());
  const std::string bad = dir.file("bad.txt");
  // As many records as the test above reads in pieces, so it is the added last line that gets the
  // file refused, not its size.
  write_file(bad, test_support::generated_cascade({.records = 130000}) + "1 x 1 0\n");
  EXPECT_FALSE(in_pieces(bad, 4, header).has_value());
}

// Small files of wide records (more than eight parameters) are converted in
// pieces, which keep no record: the bytes are the whole read's, and an
// invalid one gives the whole read's message.
TEST(ConvertFile, WideRecordsGiveTheWholeReadsBytes) {
  temp_dir dir;
  std::string text = "wide\n#\n0.5 10 10 10 3 12\n";
  for (int i = 0; i < 500; ++i) {
    // Ten fields that change with i, so that lost or swapped records change the output: i = 13
    // gives "3 1 2 3 1 2 12 13.5 5 7".
    text += std::to_string(i % 10) + " 1 2 3 1 " + std::to_string(1 + i % 4) + " 12 " + std::to_string(i) +
            ".5 " + std::to_string(2 + i % 10) + " 7\n";
  }
  const std::string path = dir.file("wide.txt");
  // The second text has one more line, which makes it invalid only after 500 good records.
  for (const std::string& body : {text, text + "1 1 1 2 1 1 13 1\n"}) {
    write_file(path, body);
    // Read from the string, but given the path as well, since the error messages are compared
    // below.
    const cascade::read_outcome whole = cascade::read_cascade(body, path);
    cascade::string_sink got;
    cascade::block_writer out(got);
    const cascade::convert_outcome converted = cascade::convert_file_to(path, out, cascade::runtime(2));
    // Hands what the writer still holds to the sink; got.text is complete only after it.
    out.flush();
    // Both must agree before the branch: it tests only `whole`, yet the else part takes the error
    // of both.
    ASSERT_EQ(converted.ok(), whole.ok());
    if (whole.ok()) {
      EXPECT_EQ(got.text, cascade::config_text(*whole));
    } else {
      EXPECT_EQ(cascade::message(converted.error()), cascade::message(whole.error()));
    }
  }
}

}  // namespace

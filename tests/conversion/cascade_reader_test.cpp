/*
 * Feeds small cascade texts to read_cascade, from memory or through a trickle_source, and checks
 * the header fields and defects it returns or the exact wording of its refusal. A text is a
 * comment up to the first line holding '#', then whitespace-separated numbers: start time, three
 * box sizes, number of types, number of parameters, and records of x, y, z, a count and that many
 * number-value pairs. Most record tests append to the shared header, so its values decide which
 * types and parameter numbers are allowed. Tables of named cases cover the limits from both sides,
 * accepted and rejected.
 */
#include <cascade/conversion/cascade_reader.hpp>

#include "support/trickle_source.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using cascade::read_cascade;
using cascade::read_outcome;
using test_support::trickle_source;

// An accepted file gives "(accepted)", so a comparison with an expected message fails readably and
// error() is not called on a success.
std::string error_of(const read_outcome& r) { return r.ok() ? "(accepted)" : cascade::message(r.error()); }

// Copies the values into a vector, so that a record's whole list, zeros included, can be compared
// with a literal.
std::vector<float> params_of(const cascade::defect_class& d) { return {d.params.begin(), d.params.end()}; }

constexpr const char* header = "#\n0.5 100 100 200 2 2\n";

TEST(CascadeReader, ReadsHeaderAndRecords) {
  // The '#' that ends the comment may have text before and after it. The first record's count of 2
  // announces the pairs (1, 1) and (2, 4), so parameters 1 and 2 become 1 and 4, and 3 and 4 stay
  // 0.
  const auto r = read_cascade(
      "comment line\nanother # with a hash after text\n"
      "1e-7\n100 100 200\n2 4\n"
      "5 6 7 2 1 1 2 4\n"
      "8 9 10 0\n");
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(r->start_time, 1e-7);
  EXPECT_EQ(r->sx, 100);
  EXPECT_EQ(r->sz, 200);
  EXPECT_EQ(r->ntypes, 2);
  EXPECT_EQ(r->nparameters, 4);
  ASSERT_EQ(r->defect_count, 2);
  const auto& d = r->defect[0];
  EXPECT_EQ(d.pos, (std::array<std::uint16_t, 3>{5, 6, 7}));
  EXPECT_EQ(params_of(d), (std::vector<float>{1, 4, 0, 0}));
  // The ids run over the full nparameters, not just over the numbers that the record's pairs name.
  EXPECT_EQ(std::vector<std::int16_t>(d.param_ids.begin(), d.param_ids.end()),
            (std::vector<std::int16_t>{1, 2, 3, 4}));
  EXPECT_EQ(d.n_params, 4);
  EXPECT_EQ(d.n_types, 2);
  EXPECT_EQ(d.record_no, 1);
  EXPECT_EQ(params_of(r->defect[1]), (std::vector<float>{0, 0, 0, 0}));  // count 0
  EXPECT_EQ(r->defect[1].record_no, 2);
}

TEST(CascadeReader, LineBreaksCarryNoMeaning) {
  const auto one_line = read_cascade("#\n0.5 10 20 30 2 2 1 2 3 2 1 1 2 3\n");
  // The same numbers split by line feeds, by CR LF, and by tabs, vertical tabs and form feeds. The
  // last text also lacks a final line break, so its closing value ends with the input.
  for (const char* text : {"#\n0.5\n10\n20\n30\n2\n2\n1\n2\n3\n2\n1\n1\n2\n3\n",
                           "#\r\n0.5 10 20\r\n30 2 2\r\n1 2 3 2\r\n1 1\r\n2 3\r\n",
                           "# x\n\t0.5\v10\f20  30 2 2 1 2 3 2 1 1 2 3"}) {
    const auto r = read_cascade(text);
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(r->start_time, one_line->start_time);
    EXPECT_EQ(r->sy, 20);
    ASSERT_EQ(r->defect_count, 1);
    EXPECT_EQ(r->defect[0], one_line->defect[0]);
  }
}

TEST(CascadeReader, TerminatorEndsTheList) {
  // A count of -1 ends the list. The text after it would be refused if it were read as a record,
  // since its type 9 is above 3 and "garbage" is no number, so success shows that reading stopped
  // there.
  const auto r = read_cascade(std::string(header) + "1 1 1 1 1 1\n0 0 0 -1\n2 2 2 1 1 9 garbage #");
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(r->defect_count, 1);
}

TEST(CascadeReader, PairsFillParametersByNumber) {
  // Pairs may come in any order: (2, 7) then (1, 3) gives 3, 7. In the second record, parameter 1
  // is given twice, 1 then 2, and ends as 2.
  const auto r = read_cascade("#\n0 1 1 1 5 5\n1 1 1 2 2 7 1 3\n1 1 1 3 1 1 1 2 4 5\n");
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(params_of(r->defect[0]), (std::vector<float>{3, 7, 0, 0, 0}));
  EXPECT_EQ(params_of(r->defect[1]), (std::vector<float>{2, 0, 0, 5, 0}));  // later wins
}

TEST(CascadeReader, MaxAllowedType) {
  // The limit is n + 1 up to 4 types and 3 * 2^(n-3) - 1 from there on: 5 types give 3 * 4 - 1 =
  // 11. At 64 types it still fits a signed 64-bit integer; at 65 it would not, hence no value
  // there.
  const std::pair<int, std::int64_t> table[] = {
      {0, 1},  {1, 2},  {2, 3},    {3, 4},     {4, 5},      {5, 11},
      {6, 23}, {7, 47}, {10, 383}, {14, 6143}, {15, 12287}, {64, 3 * (std::int64_t{1} << 61) - 1}};
  for (auto [n, expected] : table) EXPECT_EQ(cascade::max_allowed_type(n), expected) << n;
  EXPECT_FALSE(cascade::max_allowed_type(65).has_value());
  EXPECT_FALSE(cascade::max_allowed_type(-1).has_value());
}

struct accepted_case {
  const char* name;
  std::string text;
};

TEST(CascadeReader, AcceptedEdgeCases) {
  // Each case sits on a limit or leaves something out that may be left out. The type check looks
  // at the first pair's value alone, which is why a later pair may set parameter 1 to 9 where 3 is
  // the maximum. With 24 types the limit is 3 * 2^21 - 1 = 6291455, which must be compared exactly
  // and not as the six digits that a message shows.
  const accepted_case cases[] = {
      {"type equal to max_type", std::string(header) + "1 1 1 1 1 3\n"},
      {"later pair names type 1 above max_type", std::string(header) + "1 1 1 2 2 1 1 9\n"},
      {"parameter number equal to nparameters", "#\n0 1 1 1 2 4\n1 1 1 1 4 1\n"},
      {"npara equal to ntypes", "#\n0 1 1 1 3 3\n"},
      {"data zone ends before the number of types", "#\n0.5 10 20 30\n"},
      {"data zone ends inside the box", "#\n0.5 10\n"},
      {"no types, npara missing", "#\n0.5 10 20 30 0\n"},
      {"largest npara", "#\n0 1 1 1 0 32767\n1 1 1 2 1 0 32767 5\n"},
      {"64 types", "#\n0 1 1 1 64 64\n1 1 1 1 1 1e18\n"},
      {"coordinates at the ends of the range", std::string(header) + "0 65535 -0 0\n"},
      {"signs and leading zeros", "#\n+.5 +007 -0 5 2 2\n+1 1 1 +1 +1 -2.5E+0\n"},
      {"exact max_type above float precision limit", "#\n0 1 1 1 24 24\n1 1 1 1 1 6291455\n"},
  };
  for (const auto& c : cases) {
    const auto r = read_cascade(c.text);
    // A failure here does not end the loop, so one run names every case that is refused.
    EXPECT_TRUE(r.ok()) << c.name << ": " << error_of(r);
  }
  // Header fields that the data zone ends before are left at 0, rather than making the file an
  // error.
  const auto partial = read_cascade("#\n0.5 10\n");
  EXPECT_EQ(partial->sx, 10);
  EXPECT_EQ(partial->sy, 0);
  EXPECT_EQ(partial->nparameters, 0);
  const auto wide = read_cascade("#\n0 1 1 1 0 32767\n1 1 1 2 1 0 32767 5\n");
  ASSERT_EQ(wide->defect_count, 1);
  // Parameter numbers start at 1 and indices at 0, so number 32767 is the last element.
  EXPECT_EQ(wide->defect[0].params[32766], 5);
}

struct rejected_case {
  const char* name;
  std::string text;
  // Either the full text of the error or a shortened form with "..." in it.
  std::string message;
};

TEST(CascadeReader, RejectedFilesSayWhy) {
  const rejected_case cases[] = {
      // Messages that other tools and users already match on.
      {"type above max_type", std::string(header) + "1 1 1 1 1 3.5\n",
       "ERROR:paramter type(=3.5) is larger than max allowed 3 in Line 1"},
      {"type of a later record", std::string(header) + "1 1 1 0\n1 1 1 0\n1 1 1 1 1 1e+06\n",
       "ERROR:paramter type(=1e+06) is larger than max allowed 3 in Line 3"},
      {"first pair's value is the type whatever it names", std::string(header) + "1 1 1 2 2 7 1 1\n",
       "ERROR:paramter type(=7) is larger than max allowed 3 in Line 1"},
      {"type check before parameter check", std::string(header) + "1 1 1 1 9 9\n",
       "ERROR:paramter type(=9) is larger than max allowed 3 in Line 1"},
      {"parameter number above nparameters", "#\n0 1 1 1 2 4\n1 1 1 2 1 1 5 1\n",
       "ERROR:Increase the size of nparameters appropriately in input cascade file 5"},
      {"ntypes above npara", "#\n0 1 1 1 3 2\n",
       "ERROR: npara = 2 ntypes =3 npara>=ntypes\n nparamerters>=ntypes+1"},
      {"npara missing", "#\n0 1 1 1 3\n",
       "ERROR: npara = 0 ntypes =3 npara>=ntypes\n nparamerters>=ntypes+1"},
      {"negative npara below ntypes", "#\n0 1 1 1 0 -1\n",
       "ERROR: npara = -1 ntypes =0 npara>=ntypes\n nparamerters>=ntypes+1"},
      // Files the conversion would otherwise shorten or corrupt.
      {"no line holds a hash", "0.5 1 1 1 2 2\n", "ERROR: no line holds \"#\"..."},
      {"bad start time", "#\nabc 1 1 1 2 2\n", "ERROR: line 2: start time \"abc\" is not..."},
      {"box size not an integer", "#\n0\n1e3 1 1\n", "ERROR: line 3: box size x \"1e3\" is not..."},
      {"box size beyond 32 bits", "#\n0 1 1 4294967296\n", "ERROR: line 2: box size z..."},
      {"bad x", std::string(header) + "1 1 1 0\nfoo 1 1 0\n",
       "ERROR: line 4: record 2: x coordinate \"foo\" is not an integer in 0..65535"},
      {"coordinate above 65535", std::string(header) + "1 65536 1 0\n",
       "ERROR: line 3: record 1: y coordinate \"65536\" is not..."},
      {"negative coordinate", std::string(header) + "1 1 -1 0\n", "ERROR: line 3: record 1: z coordinate..."},
      {"count not an integer", std::string(header) + "1 1 1 1.0 1 1\n", "ERROR: line 3: record 1: count..."},
      {"count below -1", std::string(header) + "1 1 1 -2\n", "ERROR: line 3: record 1: count \"-2\"..."},
      {"parameter number not an integer", std::string(header) + "1 1 1 1 x 1\n",
       "ERROR: line 3: record 1: parameter number \"x\"..."},
      {"nan value", std::string(header) + "1 1 1 1 1 nan\n",
       "ERROR: line 3: record 1: parameter value \"nan\"..."},
      {"inf value", std::string(header) + "1 1 1 2 2 1 1 inf\n",
       "ERROR: line 3: record 1: parameter value \"inf\"..."},
      {"hex value", std::string(header) + "1 1 1 1 1 0x1\n",
       "ERROR: line 3: record 1: parameter value \"0x1\"..."},
      {"value beyond single precision", std::string(header) + "1 1 1 2 2 1 1 1e39\n",
       "ERROR: line 3: record 1: parameter value \"1e39\"..."},
      {"a second hash is no number", std::string(header) + "# 1 1 1 0\n",
       "ERROR: line 3: record 1: x coordinate \"#\"..."},
      {"NUL inside a token", std::string(header) + std::string("1 1\0 1 0\n", 9),
       "ERROR: line 3: a NUL byte, which no cascade file holds: it is a binary file, not a cascade file"},
      // Nothing after the '#' line: converting would leave zeros in place of the data.
      {"empty data zone", "only # line", "ERROR: nothing follows the first line holding \"#\" (line 1)..."},
      {"the '#' line is a footer", "Cascade W\n0.5\n100 100 100\n2 3\n10 20 30 3 1 1 2 5 3 0.5\n# end\n \n",
       "ERROR: nothing follows the first line holding \"#\" (line 6), so there is no data to convert"},
      {"lone carriage returns", "Cascade\r#\r0.5\r100 100 100\r0 0\r", "ERROR: nothing follows...(line 1)"},
      {"a gzip file holding a '#'", std::string("\x1f\x8b\x08\0\0\0#\n0 1 1 1 0 0\n", 19),
       "ERROR: it is a gzip-compressed file, not a cascade file: decompress it first"},
      {"cut short in the position", std::string(header) + "1 1",
       "ERROR: line 3: record 1 is cut short by the end of the file (its z coordinate is missing)"},
      // The line of the record's last field, not the one after the final line break.
      {"cut short before the count", std::string(header) + "1 1 1\n",
       "ERROR: line 3: record 1 is cut short...(its count is missing)"},
      {"cut short in the pairs", std::string(header) + "1 1 1 2 1 1\n",
       "ERROR: line 3: record 1 is cut short...(its pair 2 is missing)"},
      {"cut short in a value", std::string(header) + "1 1 1 1 1",
       "ERROR: line 3: record 1 is cut short...(its value of pair 1 is missing)"},
      {"count far above the pairs", std::string(header) + "1 1 1 2000000000 1 1\n",
       "ERROR: line 3: record 1 is cut short..."},
      {"parameter number 0", std::string(header) + "1 1 1 1 0 1\n",
       "ERROR: line 3: record 1: parameter number 0 is below 1"},
      {"negative parameter number", std::string(header) + "1 1 1 2 1 1 -3 1\n",
       "ERROR: line 3: record 1: parameter number -3 is below 1"},
      {"negative ntypes", "#\n0 1 1 1 -1 0\n",
       "ERROR: line 2: the number of types (-1) and of parameters (0) must not be negative"},
      {"npara above 32767", "#\n0 1 1 1 0 32768\n",
       "ERROR: line 2: the number of parameters (32768) is above..."},
      {"ntypes above 64", "#\n0 1 1 1 65 65\n", "ERROR: line 2: the number of types (65) is above..."},
      {"type just above an exact large max_type", "#\n0 1 1 1 24 24\n1 1 1 1 1 6291455.5\n",
       "ERROR:paramter type(=6.29146e+06) is larger than max allowed 6291455 in Line 1"},
      {"an over-long token", std::string(header) + std::string(5000, '1') + " 1 1 0\n",
       "ERROR: line 3: a token longer than 4096..."},
  };
  for (const auto& c : cases) {
    const auto r = read_cascade(c.text);
    // Ends the test if a file is accepted, because error() below needs a failed outcome.
    ASSERT_FALSE(r.ok()) << c.name;
    // "a...b" stands for a message that starts with a and holds b after it.
    const std::string got = cascade::message(r.error());
    // Without dots the whole message must match, so a change of wording, spacing or line break in
    // it fails the case.
    const auto dots = c.message.find("...");
    if (dots == std::string::npos) {
      EXPECT_EQ(got, c.message) << c.name;
    } else {
      EXPECT_EQ(got.substr(0, dots), c.message.substr(0, dots)) << c.name << ": " << got;
      // The search starts where the dots stood, so the ending cannot be found inside the beginning
      // already compared. If nothing follows the dots, the empty string is found at once and the
      // beginning alone decides.
      EXPECT_NE(got.find(c.message.substr(dots + 3), dots), std::string::npos) << c.name << ": " << got;
    }
  }
}

TEST(CascadeReader, NamesTheFileInItsOwnMessages) {
  const auto r = read_cascade(std::string(header) + "1 1 x 0\n", "run7/cascade.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(cascade::message(r.error()).rfind("ERROR: run7/cascade.txt:3: record 1: z coordinate", 0), 0u)
      << cascade::message(r.error());
}

TEST(CascadeReader, RecordNumbersPast32767StayExact) {
  std::string text = header;
  // 40000 records go past 32767, the top of a signed 16-bit number, so a count or record number
  // kept in one would show up wrong below.
  for (int i = 0; i < 40000; ++i) text += "1 2 3 2 1 1 2 1\n";
  auto r = read_cascade(text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->defect_count, 40000);
  EXPECT_EQ(r->defect.back().record_no, 40000);
  // One bad record after 40000 good ones refuses the whole file. Its type 4 is above the 3 that
  // two types allow, and its number must come out as 40001.
  text += "1 2 3 1 1 4\n";
  r = read_cascade(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(cascade::message(r.error()),
            "ERROR:paramter type(=4) is larger than max allowed 3 in Line 40001");
}

TEST(CascadeReader, StreamedInputReadsAsInMemory) {
  // The comment alone is over 3000 bytes, so the small steps below need many reads before the '#'
  // is reached.
  const std::string text = "long comment " + std::string(3000, 'c') + "\n#\n0.25 7 8 9 2 3\n" +
                           "11 12 13 3 1 2 2 12.75 3 -1e-07\n4 5 6 0\n";
  const auto whole = read_cascade(text);
  ASSERT_TRUE(whole.ok());
  // The step is varied so that results cannot depend on where the input is divided: at 1, 2, 3 or
  // 7, numbers such as 12.75 and -1e-07 are longer than some steps, while 4096 exceeds the whole
  // text.
  for (std::size_t step : {1u, 2u, 3u, 7u, 4096u}) {
    trickle_source source(text, step);
    const auto r = read_cascade(source);
    ASSERT_TRUE(r.ok()) << step << ": " << error_of(r);
    EXPECT_EQ(r->start_time, whole->start_time);
    ASSERT_EQ(r->defect, whole->defect) << step;
  }
  trickle_source cut(text.substr(0, text.size() - 3), 5);
  const std::string message = error_of(read_cascade(cut));
  EXPECT_EQ(message.find("ERROR: line 5: record 2 is cut short"), 0u) << message;
}

TEST(CascadeReader, ReadErrorsAreReported) {
  // The input fails in the middle of a record. The read error must be reported, not a record cut
  // short by the end of the file, since the rest of the data may exist.
  trickle_source failing("#\n0 1 1 1 2 2\n1 1 1 1", 4, EIO);
  const auto r = read_cascade(failing, "data.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(cascade::message(r.error()), "ERROR: data.txt: cannot read the file: Input/output error");
  // Here the failure comes before any '#'. It must likewise win over the message that no line
  // holds one.
  trickle_source failing_in_comment("no hash yet", 4, EIO);
  EXPECT_EQ(error_of(read_cascade(failing_in_comment)), "ERROR: cannot read the file: Input/output error");
}

}  // namespace

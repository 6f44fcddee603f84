// cascade-stats run as a user runs it.
#include <gtest/gtest.h>

#include <string>

#include "support/generated_cascade.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::run;
using test_support::temp_dir;
using test_support::write_file;

const std::string tool = CASCADE_STATS_BIN;
const std::string example = std::string(CASCADE_EXAMPLES_DIR) + "/cascade.txt";

TEST(StatsTool, FormsAndStatuses) {
  temp_dir dir;
  const std::string bad = dir.file("bad.txt");
  write_file(bad, "#\n0 1 1 1 3 2\n");
  const std::string message = "ERROR: " + bad +
                              ": this file is rejected:\n"
                              "ERROR: npara = 2 ntypes =3 npara>=ntypes\n nparamerters>=ntypes+1\n";
  const std::string table = example +
                            ": 5 records, ntypes 2, nparameters 4, start time 0.5, box 100 100 200\n"
                            "  spread: variances 4362.51 162.977 0.297769 A^2, linearity 0.963923, "
                            "planarity 0.999934\n"
                            "  type clusters defects largest sizes clustered\n"
                            "     0        2       4       4     2         1\n"
                            "     1        2       4       3     2      0.75\n"
                            "     2        1      13      13     1         1\n";
  const auto plain = run({tool, example});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, table);

  // A rejected file among good ones: its message in order, status 1.
  const auto mixed = run({tool, bad, example});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.out, message + table);
  EXPECT_EQ(read_file(bad), "#\n0 1 1 1 3 2\n");

  // With --json and --csv the messages go to standard error.
  const auto json = run({tool, "--json", example, bad});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, message);
  EXPECT_EQ(json.out.rfind("[\n  {\"file\": \"" + example + "\", \"records\": 5, \"ntypes\": 2, ", 0), 0u);
  EXPECT_NE(
      json.out.find(
          "\"2\": {\"clusters\": 1, \"defects\": 13, \"largest\": 13, \"sizes\": {\"13\": 1}, "
          "\"clustered\": 1.0}}, \"variances\": [4362.512324715893, 162.97748570901805, "
          "0.29776871341212235], \"linearity\": 0.9639233500098304, \"planarity\": 0.9999342062109178}"),
      std::string::npos);
  const auto csv = run({tool, "--csv", example});
  const std::string spread =
      "4362.512324715893,162.97748570901805,0.29776871341212235,0.9639233500098304,"
      "0.9999342062109178\n";
  EXPECT_EQ(csv.out, "file,type,size,count,clustered,variance_1,variance_2,variance_3,linearity,planarity\n" +
                         example + ",0,0,1,1.0," + spread + example + ",0,4,1,1.0," + spread + example +
                         ",1,1,1,0.75," + spread + example + ",1,3,1,0.75," + spread + example +
                         ",2,13,1,1.0," + spread);

  const auto missing = run({tool, dir.file("none.txt")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out,
            "ERROR: " + dir.file("none.txt") + ": cannot open the file: No such file or directory\n");
  for (const char* arg : {"--bogus", "--help"}) {
    const auto r = run({tool, arg});
    EXPECT_EQ(r.status, std::string(arg) == "--help" ? 0 : 2);
    EXPECT_NE((r.out + r.err)
                  .find(std::string(arg) == "--help" ? "usage: cascade-stats"
                                                     : "Try 'cascade-stats --help' for more information."),
              std::string::npos);
  }
  EXPECT_EQ(run({tool}).status, 2);
  const auto both = run({tool, "--json", "--csv", example});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.out, "");
  EXPECT_NE(both.err.find("--json and --csv exclude each other"), std::string::npos) << both.err;
}

// The JSON and the table give numbers that read back exactly.
TEST(StatsTool, NumbersAreExact) {
  temp_dir dir;
  const std::string path = dir.file("a.txt");
  write_file(path, "#\n249.147789 1234567 1000000 7 0 0\n");
  const auto json = run({tool, "--json", path});
  EXPECT_NE(json.out.find("\"start_time\": 249.147789, \"box\": [1234567, 1000000, 7]"), std::string::npos)
      << json.out;
  const auto table = run({tool, path});
  EXPECT_NE(table.out.find("start time 249.147789, box 1234567 1000000 7\n"), std::string::npos) << table.out;
}

// The total over the files read, in each form; lists of names as
// cascade-convert reads them; a large file, read in parallel pieces, gives
// the figures of the same file read whole.
TEST(StatsTool, TotalsListsAndLargeFiles) {
  temp_dir dir;
  const std::string bad = dir.file("bad.txt");
  write_file(bad, "#\n0 1 1 1 3 2\n");
  const std::string total_table =
      "total: 2 files, 10 records\n"
      "  type clusters defects largest sizes clustered\n"
      "     0        4       8       4     2         1\n"
      "     1        4       8       3     2      0.75\n"
      "     2        2      26      13     1         1\n";
  const auto table = run({tool, "--total-only", example, bad, example});
  EXPECT_EQ(table.status, 1);
  EXPECT_EQ(table.out.substr(table.out.find("total:")), total_table);
  const auto json = run({tool, "--json", "--total", example, example});
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(
      json.out.find("},\n  {\"file\": null, \"files\": 2, \"records\": 10, \"types\": {\"0\": "
                    "{\"clusters\": 4, \"defects\": 8, \"largest\": 4, \"sizes\": {\"0\": 2, \"4\": 2}, "
                    "\"clustered\": 1.0}"),
      std::string::npos)
      << json.out;
  EXPECT_EQ(run({tool, "--json", "--total-only"}).status, 2) << "no file";
  const auto csv = run({tool, "--csv", "--total-only", example, example});
  EXPECT_EQ(csv.out,
            "file,type,size,count,clustered,variance_1,variance_2,variance_3,linearity,planarity\n"
            ",0,0,2,1.0,,,,,\n,0,4,2,1.0,,,,,\n,1,1,2,0.75,,,,,\n,1,3,2,0.75,,,,,\n,2,13,2,1.0,,,,,\n");

  const std::string list = dir.file("list");
  write_file(list, example + '\0' + example + '\0');
  EXPECT_EQ(run({tool, "--total-only", "-0", "--files-from", list}).out, total_table);

  const std::string big = dir.file("big.txt");
  test_support::write_generated_cascade(big, {.records = 300000, .seed = 9, .max_size = 3000});
  const std::string pieces = run({tool, "--json", "-j", "1", big}).out;
  for (const char* jobs : {"2", "15"}) EXPECT_EQ(run({tool, "--json", "-j", jobs, big}).out, pieces) << jobs;
  EXPECT_NE(pieces.find("\"records\": 300000"), std::string::npos);
  // Compressed, the same file is read whole, as a stream.
  ASSERT_EQ(run({"/bin/sh", "-c", "gzip -c '" + big + "' > '" + big + ".gz'"}).status, 0);
  std::string streamed = run({tool, "--json", big + ".gz"}).out;
  streamed.replace(streamed.find(big + ".gz"), big.size() + 3, big);
  EXPECT_EQ(streamed, pieces);
}

}  // namespace

// cascade-stats run as a user runs it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/generated_cascade.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::run;
using test_support::temp_dir;
using test_support::write_file;

// Runs the statistics tool on small, rejected, compressed, listed and generated inputs and checks
// its table, JSON, CSV and HTML forms. Each test builds its files in a scratch folder, runs the
// tool as a child process, and compares the status, both output streams and any files written.
// Exact texts pin the small results, while large inputs are checked by comparing one run with
// another, since thread count and compression must not change a figure. The page tests also rerun
// over existing output, so there the order of the runs matters.
const std::string tool = CASCADE_STATS_BIN;
const std::string example = std::string(CASCADE_EXAMPLES_DIR) + "/cascade.txt";

// Checks the same cascade in the three text forms, then the statuses: 0 for success, 1 when an
// input fails and 2 for a wrong command line.
TEST(StatsTool, FormsAndStatuses) {
  temp_dir dir;
  const std::string bad = dir.file("bad.txt");
  // The header gives ntypes 3 and npara 2, which breaks the rule npara >= ntypes + 1, so the file
  // is rejected before any record matters.
  write_file(bad, "#\n0 1 1 1 3 2\n");
  const std::string message = "ERROR: " + bad +
                              ": this file is rejected:\n"
                              "ERROR: npara = 2 ntypes =3 npara>=ntypes\n nparamerters>=ntypes+1\n";
  // The sizes column counts distinct cluster sizes, and clustered is a share of the defects. Type
  // 1 has one cluster of size 1 and one of size 3: 2 clusters, 4 defects, 2 sizes, and 3 / 4 =
  // 0.75 clustered.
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
  // A search with rfind from position 0 can match only at the start, so this is a prefix test: no
  // message may come before the opening bracket.
  EXPECT_EQ(json.out.rfind("[\n  {\"file\": \"" + example + "\", \"records\": 5, \"ntypes\": 2, ", 0), 0u);
  EXPECT_NE(
      json.out.find(
          "\"2\": {\"clusters\": 1, \"defects\": 13, \"largest\": 13, \"sizes\": {\"13\": 1}, "
          "\"clustered\": 1.0}}, \"variances\": [4362.512324715893, 162.97748570901805, "
          "0.29776871341212235], \"linearity\": 0.9639233500098304, \"planarity\": 0.9999342062109178}"),
      std::string::npos);
  const auto csv = run({tool, "--csv", example});
  // The spread belongs to the whole file, not to a type or size, so the same five columns end each
  // of its rows.
  const std::string spread =
      "4362.512324715893,162.97748570901805,0.29776871341212235,0.9639233500098304,"
      "0.9999342062109178\n";
  // One row for each type and size: the two sizes of type 0, the two of type 1 and the one of type
  // 2 give five rows. A size of 0 is kept as a row of its own.
  EXPECT_EQ(csv.out, "file,type,size,count,clustered,variance_1,variance_2,variance_3,linearity,planarity\n" +
                         example + ",0,0,1,1.0," + spread + example + ",0,4,1,1.0," + spread + example +
                         ",1,1,1,0.75," + spread + example + ",1,3,1,0.75," + spread + example +
                         ",2,13,1,1.0," + spread);

  const auto missing = run({tool, dir.file("none.txt")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out,
            "ERROR: " + dir.file("none.txt") + ": cannot open the file: No such file or directory\n");
  // Both streams are joined, so this checks the text and the status but not which stream carries
  // the text.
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
  // A header without records is enough here. The values are chosen to need more than six
  // significant digits: default stream formatting would give 249.148 and 1.23457e+06.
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
  // Two readings of the example double the clusters, defects and records, but not the largest
  // size, the number of distinct sizes or the share: type 1 has 6 of 8 defects clustered, still
  // 0.75. The rejected file is not among the 2 files counted.
  const std::string total_table =
      "total: 2 files, 10 records\n"
      "  type clusters defects largest sizes clustered\n"
      "     0        4       8       4     2         1\n"
      "     1        4       8       3     2      0.75\n"
      "     2        2      26      13     1         1\n";
  const auto table = run({tool, "--total-only", example, bad, example});
  EXPECT_EQ(table.status, 1);
  // Cuts off the rejection message printed before the total. If there were no total, find would
  // return npos and substr would throw, which also fails the test.
  EXPECT_EQ(table.out.substr(table.out.find("total:")), total_table);
  const auto json = run({tool, "--json", "--total", example, example});
  EXPECT_EQ(json.status, 0);
  // The total is the last element of the same array, marked by a null file name. Counts per size
  // add up, so sizes 0 and 4 of type 0 each appear twice.
  EXPECT_NE(
      json.out.find("},\n  {\"file\": null, \"files\": 2, \"records\": 10, \"types\": {\"0\": "
                    "{\"clusters\": 4, \"defects\": 8, \"largest\": 4, \"sizes\": {\"0\": 2, \"4\": 2}, "
                    "\"clustered\": 1.0}"),
      std::string::npos)
      << json.out;
  EXPECT_EQ(run({tool, "--json", "--total-only"}).status, 2) << "no file";
  const auto csv = run({tool, "--csv", "--total-only", example, example});
  // In total rows the file name and the five spread columns are empty, but their commas remain, so
  // each row still has the header's ten columns.
  EXPECT_EQ(csv.out,
            "file,type,size,count,clustered,variance_1,variance_2,variance_3,linearity,planarity\n"
            ",0,0,2,1.0,,,,,\n,0,4,2,1.0,,,,,\n,1,1,2,0.75,,,,,\n,1,3,2,0.75,,,,,\n,2,13,2,1.0,,,,,\n");

  const std::string list = dir.file("list");
  // The separators are appended as characters because a "\0" literal would be taken as an empty C
  // string and add nothing. The -0 option makes the tool split the list at these bytes.
  write_file(list, example + '\0' + example + '\0');
  EXPECT_EQ(run({tool, "--total-only", "-0", "--files-from", list}).out, total_table);

  const std::string big = dir.file("big.txt");
  test_support::write_generated_cascade(big, {.records = 300000, .seed = 9, .max_size = 3000});
  // The single-job output is the reference for the other job counts and for the compressed copy.
  // Whole texts are compared, so even the last digit of a floating-point figure may not depend on
  // how the work was divided.
  const std::string pieces = run({tool, "--json", "-j", "1", big}).out;
  for (const char* jobs : {"2", "15"}) EXPECT_EQ(run({tool, "--json", "-j", jobs, big}).out, pieces) << jobs;
  // Guards the comparisons above, which would also hold if every run failed in the same way.
  EXPECT_NE(pieces.find("\"records\": 300000"), std::string::npos);
  // Compressed, the same file is read whole, as a stream.
  ASSERT_EQ(run({"/bin/sh", "-c", "gzip -c '" + big + "' > '" + big + ".gz'"}).status, 0);
  std::string streamed = run({tool, "--json", big + ".gz"}).out;
  // Only the file name may differ, so the compressed name is replaced by the plain one before
  // comparing; the 3 is the length of ".gz".
  streamed.replace(streamed.find(big + ".gz"), big.size() + 3, big);
  EXPECT_EQ(streamed, pieces);
}

// The rows of a page's table, by their paths.
std::vector<std::string> page_rows(const std::string& page_folder) {
  std::vector<std::string> paths;
  const std::string table = read_file(page_folder + "/table.js");
  for (std::size_t at = table.find("\n[\""); at != std::string::npos; at = table.find("\n[\"", at + 1)) {
    const std::size_t end = table.find('"', at + 3);
    paths.push_back(table.substr(at + 3, end - at - 3));
  }
  return paths;
}

TEST(StatsTool, HtmlPageOfFolders) {
  temp_dir dir;
  const std::string db = dir.file("db");
  for (const char* name : {"db/b.txt", "db/a.txt", "db/.hidden.txt", "db/sub/c.txt"}) {
    std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
    std::filesystem::copy_file(example, dir.file(name));
  }
  ASSERT_EQ(::symlink("a.txt", dir.file("db/link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink("sub", dir.file("db/link-to-folder").c_str()), 0);
  // The page among its inputs: passed over, with its folder, when written again.
  const std::vector<std::string> expected = {"db/a.txt", "db/b.txt", "db/link-to-file", "db/sub/c.txt"};
  // The first pass finds no page, while the second finds page.html and page_files inside the
  // folder it reads. Equal rows in both show that the tool's own output is not taken as input.
  for (int pass = 0; pass < 2; ++pass) {
    const auto r = run({tool, "--html", "db/page.html", "db"}, {.cwd = dir.path().string(), .in_child = {}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(page_rows(dir.file("db/page_files")), expected) << pass;
  }
  // --json lists the same files in the same order.
  const auto json = run({tool, "--json", "db"}, {.cwd = dir.path().string(), .in_child = {}});
  std::size_t at = 0;
  for (const std::string& path : expected) {
    // Each search starts where the previous path was found, so a path listed out of order is
    // missed. After a miss the position is npos, and the remaining searches fail as well.
    at = json.out.find("{\"file\": \"" + path + "\"", at);
    EXPECT_NE(at, std::string::npos) << path;
  }
  const std::string page = read_file(dir.file("db/page.html"));
  EXPECT_NE(page.find("<script src=\"page_files/table.js\"></script>"), std::string::npos);
  EXPECT_NE(page.find("<title>page.html</title>"), std::string::npos);
  // The same bytes whatever the threads.
  const std::string table = read_file(dir.file("db/page_files/table.js"));
  const std::string views = read_file(dir.file("db/page_files/views-0.js"));
  for (const char* jobs : {"1", "2", "15"}) {
    ASSERT_EQ(
        run({tool, "-j", jobs, "--html", "db/page.html", "db"}, {.cwd = dir.path().string(), .in_child = {}})
            .status,
        0);
    EXPECT_EQ(read_file(dir.file("db/page_files/table.js")), table) << jobs;
    EXPECT_EQ(read_file(dir.file("db/page_files/views-0.js")), views) << jobs;
  }
  // The types' names: those given, else the first each type has in the
  // files that note names; each view keeps its own file's.
  write_file(dir.file("named.txt"), "type names 1=V 2=SIA\n#\n0 10 10 10 2 2\n1 1 1 2 1 1 2 1\n");
  // The names come from the second file, so the table's names can't simply be those of the first
  // input.
  ASSERT_EQ(run({tool, "--html", dir.file("n.html"), example, dir.file("named.txt")}).status, 0);
  EXPECT_NE(read_file(dir.file("n_files/table.js")).find("cascadeData.names = {\"1\":\"V\",\"2\":\"SIA\"};"),
            std::string::npos);
  EXPECT_NE(read_file(dir.file("n_files/views-0.js")).find("\"names\":{\"1\":\"V\",\"2\":\"SIA\"}"),
            std::string::npos);
  // Names given on the command line replace the noted ones as a set: type 1 is V in the file, yet
  // only type 2 remains in the table's names.
  ASSERT_EQ(run({tool, "--html", dir.file("n.html"), "--type-names", "2=I", dir.file("named.txt")}).status,
            0);
  EXPECT_NE(read_file(dir.file("n_files/table.js")).find("cascadeData.names = {\"2\":\"I\"};"),
            std::string::npos);
  // A folder of no files is refused.
  std::filesystem::create_directories(dir.file("empty/none"));
  const auto empty = run({tool, "--json", dir.file("empty")});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "ERROR: " + dir.file("empty") + ": has no files below it\n");
}

// The steps build on each other: a failed run leaves nothing, a large page is made, a small one
// replaces it, and the refused runs must then leave that small page unchanged.
TEST(StatsTool, HtmlPageIsWrittenWholeOrNotAtAll) {
  temp_dir dir;
  const std::string page = dir.file("page.html");
  const std::string bad = dir.file("bad.txt");
  write_file(bad, "#\n0 1 1 1 3 2\n");
  // A rejected file: every file is read and named, and no page is written.
  const auto rejected = run({tool, "--html", page, bad, example});
  EXPECT_EQ(rejected.status, 1);
  EXPECT_NE(rejected.err.find("ERROR: " + bad + ": this file is rejected"), std::string::npos)
      << rejected.err;
  EXPECT_NE(rejected.err.find("ERROR: " + page + ": not written: 1 of 2 files could not be read"),
            std::string::npos)
      << rejected.err;
  EXPECT_FALSE(std::filesystem::exists(page));
  EXPECT_FALSE(std::filesystem::exists(dir.file("page_files")));

  // A large cascade's views fill more than one part; a later page of one
  // small file leaves none of the old parts behind.
  const std::string big = dir.file("big.txt");
  test_support::write_generated_cascade(big, {.records = 300000, .seed = 9, .max_size = 3000});
  ASSERT_EQ(run({tool, "--html", page, example, big, example}).status, 0);
  // The example is named twice and must give two rows; equal paths are not merged.
  EXPECT_EQ(page_rows(dir.file("page_files")), (std::vector<std::string>{example, big, example}));
  EXPECT_TRUE(std::filesystem::exists(dir.file("page_files/views-2.js")));
  // The page itself has the same bytes for three files and for one, because the data lives in the
  // scripts of its folder. The change of content shows only in page_files, where the
  // higher-numbered parts must disappear.
  const std::string before = read_file(page);
  ASSERT_EQ(run({tool, "--html", page, example}).status, 0);
  EXPECT_EQ(read_file(page), before);
  EXPECT_TRUE(std::filesystem::exists(dir.file("page_files/views-0.js")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("page_files/views-1.js")));

  // An input is never the output: the page, or a file of its folder.
  const std::string table = read_file(dir.file("page_files/table.js"));
  // Reading the page or its table while writing them would destroy an input, so both are refused
  // with status 1, and the bytes saved earlier prove that nothing was touched before the refusal.
  for (const std::string& input : {page, dir.file("page_files/table.js")}) {
    const auto refused = run({tool, "--html", page, example, input});
    EXPECT_EQ(refused.status, 1) << input;
    EXPECT_NE(refused.err.find("ERROR: " + page + ": is written by this run, but " + input +
                               " is one of its inputs"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(read_file(page), before);
    EXPECT_EQ(read_file(dir.file("page_files/table.js")), table);
  }
  // A page in a folder that is not there: refused as the other tools
  // refuse an output there, and no folder made.
  const auto nowhere = run({tool, "--html", dir.file("none/page.html"), example});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_NE(nowhere.err.find("ERROR: " + dir.file("none/page.html") + ": cannot open its folder"),
            std::string::npos)
      << nowhere.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("none")));
  // Usage errors.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{tool, "--html", page, "--json", example},
        std::vector<std::string>{tool, "--html", page, "--total", example},
        std::vector<std::string>{tool, "--type-names", "1=V", example},
        std::vector<std::string>{tool, "--html", page, "--type-names", "1=", example}}) {
    EXPECT_EQ(run(args).status, 2) << args[2];
  }
}

}  // namespace

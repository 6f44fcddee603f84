// cascade-convert on many files, check-only, output elsewhere, lists of
// files, and large files converted in pieces: run as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <cascade/base/parallel.hpp>
#include <cascade/version.hpp>

#include "support/generated_cascade.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run;
using test_support::temp_dir;
using test_support::write_file;

const std::string tool = CASCADE_CONVERT_BIN;
const std::string example = std::string(CASCADE_EXAMPLES_DIR) + "/cascade.txt";
const std::string expected = read_file(std::string(CASCADE_TEST_DATA_DIR) + "/cascade.expected");
const std::string bad_type = "#\n0 1 1 1 2 2\n1 1 1 1 1 3.5\n";
const std::string bad_type_message = "ERROR:paramter type(=3.5) is larger than max allowed 3 in Line 1";

std::string notice(const std::string& path) {
  return "creating configuration input file format = " + path + "\n";
}

// Runs the tool with standard input read from `input_path`, in `cwd`.
test_support::process_result run_with_input(const std::vector<std::string>& argv,
                                            const std::string& input_path, const std::string& cwd = {}) {
  test_support::process_options options;
  options.cwd = cwd;
  options.in_child = [input_path] {
    const int fd = ::open(input_path.c_str(), O_RDONLY);
    ::dup2(fd, 0);
  };
  return run(argv, options);
}

TEST(ConvertBatch, EachFileOnItsOwnInArgumentOrder) {
  temp_dir dir;
  const std::string a = dir.file("a.txt"), b = dir.file("b.txt"), c = dir.file("c.txt");
  const std::string missing = dir.file("missing.txt");
  fs::copy_file(example, a);
  write_file(b, bad_type);
  fs::copy_file(example, c);
  for (const char* jobs : {"1", "2", "16"}) {
    write_file(a, read_file(example));
    write_file(c, read_file(example));
    const auto r = run({tool, "-j", jobs, a, b, missing, c});
    SCOPED_TRACE(std::string("jobs ") + jobs);
    EXPECT_EQ(r.status, 1);
    // The fixed message does not name its file: a line before it does.
    EXPECT_EQ(r.out,
              notice(a) + "ERROR: " + b + ": this file is rejected:\n" + bad_type_message + "\n" + notice(c));
    EXPECT_EQ(r.err,
              "cascade-convert: 4 files: 2 converted, 1 rejected, 1 not opened\n"
              "  " +
                  b + ": " + bad_type_message +
                  "\n"
                  "  " +
                  missing + ": ERROR: " + missing + ": cannot open the file: No such file or directory\n");
    EXPECT_EQ(read_file(a), expected);
    EXPECT_EQ(read_file(b), bad_type);
    EXPECT_EQ(read_file(c), expected);
  }
  write_file(a, read_file(example));
  const auto quiet = run({tool, "-q", a, c});
  EXPECT_EQ(quiet.status, 1);  // c was converted already
  EXPECT_EQ(quiet.out.rfind("ERROR: " + c + ": this file is rejected:\nERROR: npara = ", 0), 0u) << quiet.out;
}

TEST(ConvertBatch, AConvertedFileIsRecognised) {
  temp_dir dir;
  const std::string path = dir.file("done.txt");
  write_file(path, expected);
  const auto r = run({tool, path});
  EXPECT_EQ(r.status, 1);
  const std::string first = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(first.rfind("ERROR: npara = ", 0), 0u);
  EXPECT_NE(r.out.find("ERROR: " + path +
                       ": its first line is the one this tool writes: it looks "
                       "like a configuration input file already; it was not changed\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(path), expected);
}

TEST(ConvertBatch, CheckChangesNothing) {
  temp_dir dir;
  const std::string good = dir.file("good.txt"), bad = dir.file("bad.txt");
  fs::copy_file(example, good);
  write_file(bad, bad_type);
  const auto one = run({tool, "--check", good});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, good + ": ok (5 records, ntypes 2, npara 4)\n");
  EXPECT_EQ(one.err, "");
  const auto both = run({tool, "--check", good, bad});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out, good + ": ok (5 records, ntypes 2, npara 4)\nERROR: " + bad +
                          ": this file is rejected:\n" + bad_type_message + "\n");
  EXPECT_EQ(both.err, "cascade-convert: 2 files: 1 valid, 1 rejected, 0 not opened\n  " + bad + ": " +
                          bad_type_message + "\n");
  EXPECT_EQ(read_file(good), read_file(example));
  EXPECT_EQ(read_file(bad), bad_type);
  EXPECT_EQ(dir.listing(), "bad.txt good.txt");
  const auto from_input = run_with_input({tool, "--check", "-"}, example);
  EXPECT_EQ(from_input.out, "-: ok (5 records, ntypes 2, npara 4)\n");
}

TEST(ConvertBatch, OutputElsewhere) {
  temp_dir dir;
  const std::string in = dir.file("in.txt"), out = dir.file("out.txt");
  fs::copy_file(example, in);
  write_file(out, "an older conversion");
  const auto r = run({tool, "-o", out, in});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, notice(out));  // the notice names the file written
  EXPECT_EQ(read_file(in), read_file(example));
  EXPECT_EQ(read_file(out), expected);
  EXPECT_EQ(dir.listing(), "in.txt out.txt");

  const auto to_stdout = run({tool, "--output=-", in});
  EXPECT_EQ(to_stdout.status, 0);
  EXPECT_EQ(to_stdout.out, expected);
  EXPECT_EQ(to_stdout.err, notice("-"));
  const auto piped = run_with_input({tool, "-o", "-", "-"}, example);
  EXPECT_EQ(piped.out, expected);
  // -o PATH -: standard input, even beside a file called "-".
  write_file(dir.file("-"), "not read");
  fs::remove(out);
  const auto stdin_to_file = run_with_input({tool, "-o", "out.txt", "-"}, example, dir.path().string());
  EXPECT_EQ(stdin_to_file.status, 0) << stdin_to_file.out;
  EXPECT_EQ(stdin_to_file.out, notice("out.txt"));
  EXPECT_EQ(read_file(out), expected);
  EXPECT_EQ(read_file(dir.file("-")), "not read");
  const auto rejected = run({tool, "-o", out, dir.file("missing.txt")});
  EXPECT_EQ(rejected.status, 1);
  EXPECT_EQ(read_file(out), expected);
  // A device has no file to replace: written to as it comes.
  const auto discarded = run({tool, "-o", "/dev/null", in});
  EXPECT_EQ(discarded.status, 0) << discarded.out;
  EXPECT_EQ(discarded.out, notice("/dev/null"));
  const auto full = run({tool, "-o", "/dev/full", in});
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(
      full.out.find("ERROR: " + in + ": cannot write its conversion to /dev/full: No space left on device"),
      std::string::npos)
      << full.out;
}

TEST(ConvertBatch, ListsOfFiles) {
  temp_dir dir;
  std::vector<std::string> files;
  std::string lines, nuls;
  for (int i = 0; i < 5; ++i) {
    files.push_back(dir.file("run " + std::to_string(i) + ".txt"));  // names with spaces
    lines += files.back() + "\n" + (i == 2 ? "\n" : "");             // and an empty line
    nuls += files.back() + std::string(1, '\0');
  }
  write_file(dir.file("list"), lines);
  write_file(dir.file("list0"), nuls);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{tool, "--files-from", dir.file("list")},
        std::vector<std::string>{tool, "-0", "--files-from", dir.file("list0")},
        std::vector<std::string>{tool, "--null", "--files-from=-"}}) {
    for (const std::string& f : files) fs::copy_file(example, f, fs::copy_options::overwrite_existing);
    const auto r = args.back() == "--files-from=-" ? run_with_input(args, dir.file("list0")) : run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "cascade-convert: 5 files: 5 converted, 0 rejected, 0 not opened\n");
    for (const std::string& f : files) EXPECT_EQ(read_file(f), expected) << f;
  }
  // A list with CRLF line ends names files ending in a carriage return:
  // taken as given, and shown escaped.
  write_file(dir.file("crlf"), files[0] + "\r\n" + files[1] + "\r\n");
  const auto crlf = run({tool, "--check", "--files-from", dir.file("crlf")});
  EXPECT_EQ(crlf.status, 1);
  EXPECT_EQ(crlf.out, "ERROR: " + files[0] +
                          "\\r: cannot open the file: No such file or directory\n"
                          "ERROR: " +
                          files[1] + "\\r: cannot open the file: No such file or directory\n");
  EXPECT_EQ(crlf.out.find('\r'), std::string::npos);
  // In a list, "-" is the file called "-", not standard input.
  write_file(dir.file("-"), read_file(example));
  write_file(files[0], read_file(example));
  write_file(dir.file("dash"), "-\n" + files[0] + "\n");
  const auto dash = run({tool, "--files-from", "dash"}, {.cwd = dir.path().string(), .in_child = {}});
  EXPECT_EQ(dash.status, 0) << dash.out << dash.err;
  EXPECT_EQ(read_file(dir.file("-")), expected);
  // A list that names no file is a run of no files, as cascade-stats takes it.
  write_file(dir.file("none"), "\n");
  for (const bool check : {false, true}) {
    std::vector<std::string> args = {tool, "--files-from", dir.file("none")};
    if (check) args.push_back("--check");
    const auto empty = run(args);
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, check ? "cascade-convert: 0 files: 0 valid, 0 rejected, 0 not opened\n"
                               : "cascade-convert: 0 files: 0 converted, 0 rejected, 0 not opened\n");
  }
  const auto stats = run({CASCADE_STATS_BIN, "--json", "--files-from", dir.file("none")});
  EXPECT_EQ(stats.status, 0);
  EXPECT_EQ(stats.out, "[]\n");
}

// A -j far beyond the cores is lowered, with a note, rather than asking the
// system for threads it may refuse.
TEST(ConvertBatch, ExcessiveJobsAreLowered) {
  temp_dir dir;
  std::vector<std::string> argv = {tool, "-q", "-j", "50000"};
  for (int k = 0; k < 20; ++k) {
    argv.push_back(dir.file(std::to_string(k).append(".txt")));
    fs::copy_file(example, argv.back());
  }
  const auto r = run(argv);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("cascade-convert: note: -j 50000 lowered to ", 0), 0u) << r.err;
  for (std::size_t k = 4; k < argv.size(); ++k) EXPECT_EQ(read_file(argv[k]), expected);
  const auto movie = run({CASCADE_MOVIE_BIN, "-j", "100000", dir.file("m"), example});
  EXPECT_EQ(movie.status, 0);
  EXPECT_EQ(movie.err.rfind("cascade-movie: note: -j 100000 lowered to ", 0), 0u) << movie.err;
  // Past 32 bits too, in every tool.
  for (const std::string& bin : {tool, std::string(CASCADE_STATS_BIN), std::string(CASCADE_MOVIE_BIN)}) {
    std::vector<std::string> args = {bin, "-j", "99999999999"};
    if (bin == CASCADE_MOVIE_BIN) args.push_back(dir.file("m"));
    args.push_back(example);
    if (bin == tool) args.insert(args.begin() + 1, "--check");
    const auto r = run(args);
    EXPECT_EQ(r.status, 0) << bin << ": " << r.err;
    EXPECT_NE(r.err.find(": note: -j 99999999999 lowered to "), std::string::npos) << r.err;
  }
}

// More files than cores and syncs in flight, in place and below
// --output-dir: the runtime prints nothing of its own, only the summary.
TEST(ConvertBatch, ManyFilesPrintOnlyTheSummary) {
  temp_dir dir;
  const std::size_t files = cascade::available_cores() + 90;
  for (const bool below : {false, true}) {
    std::vector<std::string> argv = {tool, "-q", "-j", std::to_string(cascade::available_cores())};
    if (below) argv.insert(argv.end(), {"--output-dir", dir.file("out")});
    for (std::size_t k = 0; k < files; ++k) {
      argv.push_back(dir.file(std::to_string(k).append(".txt")));
      write_file(argv.back(), read_file(example));
    }
    const auto r = run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cascade-convert: " + std::to_string(files) + " files: " + std::to_string(files) +
                         " converted, 0 rejected, 0 not opened\n");
    EXPECT_EQ(read_file(below ? dir.file("out/7.txt") : dir.file("7.txt")), expected);
  }
}

// An input given twice: in place, one file replaced twice at once is a
// usage error; a FIFO, whose bytes go to the first reading, is refused
// where it comes again by --check and cascade-stats, the others read.
TEST(ConvertBatch, InputsGivenTwice) {
  temp_dir dir;
  fs::create_directory(dir.file("in"));
  write_file(dir.file("in/a.txt"), read_file(example));
  const auto twice = run({tool, "in/a.txt", "in/./a.txt"}, {.cwd = dir.path().string(), .in_child = {}});
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.err.rfind("cascade-convert: in/a.txt and in/./a.txt are the same file given twice\n", 0),
            0u)
      << twice.err;
  EXPECT_EQ(read_file(dir.file("in/a.txt")), read_file(example));

  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string refused = "ERROR: " + fifo +
                              ": given twice, but it can be read only once (standard input, a pipe or a "
                              "device); it is read where it comes first\n";
  for (const std::string& bin : {tool, std::string(CASCADE_STATS_BIN)}) {
    SCOPED_TRACE(bin);
    std::vector<std::string> argv = {bin, fifo, fifo, example};
    if (bin == tool) argv.insert(argv.begin() + 1, "--check");
    std::string shell = "cat '" + example + "' > '" + fifo + "' & exec";
    for (const std::string& a : argv) shell += " '" + a + "'";
    const auto r = run({"/bin/sh", "-c", shell});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find(refused), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find(example), std::string::npos) << "the others are read";
  }
}

TEST(ConvertBatch, OptionsAndUsage) {
  temp_dir dir;
  const auto help = run({tool, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: cascade-convert [OPTIONS] FILE...\n", 0), 0u);
  const auto version = run({tool, "--version"});
  EXPECT_EQ(version.out, std::string("cascade-convert ") + CASCADE_VERSION + "\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{tool, "--frobnicate", "x"},
                                               {tool, "-j", "0", "x"},
                                               {tool, "-o", "y", "a", "b"},
                                               {tool, "-"},
                                               {tool, "--files-from"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\nTry 'cascade-convert --help' for more information.\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("usage:"), std::string::npos) << "one line, not the whole help";
  }
  // After "--", names that look like options are files.
  fs::copy_file(example, dir.file("--help"));
  const auto r = run({tool, "--", "--help"}, {.cwd = dir.path().string(), .in_child = {}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, notice("--help"));
  EXPECT_EQ(read_file(dir.file("--help")), expected);
}

// Large files take the parallel path: the same bytes and the same
// messages as the whole-file path, at any number of threads.
class LargeFile : public ::testing::Test {
 protected:
  // About 6 MB: above the size from which files are read in pieces. Some
  // records are spread over lines, so that pieces start mid-record.
  static std::string large_cascade() {
    std::string text = test_support::generated_cascade({.records = 160000, .seed = 7});
    for (std::size_t at = text.size() / 7; at < text.size(); at += text.size() / 9) {
      const std::size_t line = text.find('\n', at);
      if (line == std::string::npos) break;
      text.replace(text.find(' ', line), 1, "\n  \n");
    }
    return text;
  }

  // Converts `text` with the whole-file path (one file read whole by the
  // fault-test build) and with the tool at several job counts.
  void expect_same_everywhere(const std::string& text) {
    temp_dir dir;
    const std::string reference = dir.file("reference.txt");
    write_file(reference, text);
    const auto whole = run({FAULTY_CONVERT_BIN, reference});
    for (const char* jobs : {"1", "2", "15"}) {
      const std::string path = dir.file("input.txt");
      write_file(path, text);
      const auto r = run({tool, "-j", jobs, path});
      SCOPED_TRACE(std::string("jobs ") + jobs);
      EXPECT_EQ(r.status, whole.status);
      std::string shown = whole.out;
      for (std::size_t at; (at = shown.find(reference)) != std::string::npos;) {
        shown.replace(at, reference.size(), path);
      }
      EXPECT_EQ(r.out.substr(0, shown.size()), shown);
      EXPECT_TRUE(read_file(path) == read_file(reference));
      write_file(path, text);
      const auto check = run({tool, "--check", "-j", jobs, path});
      EXPECT_EQ(check.status, whole.status);
      EXPECT_TRUE(read_file(path) == text);
    }
  }
};

TEST_F(LargeFile, ConvertsAsAWholeFileDoes) {
  const std::string text = large_cascade();
  ASSERT_GT(text.size(), std::size_t{5} << 20);
  expect_same_everywhere(text);
}

// The layout gives the count before the records, and a file converted in
// one pass guesses it from its first piece: records far wider there than
// further on make the guess a digit short, and the file is written again.
TEST_F(LargeFile, ACountTheFirstRecordsMisjudgeIsWrittenAgain) {
  std::string text = large_cascade();
  const std::size_t first = text.find("\n3 4\n") + 5;
  std::string wide;
  for (std::size_t at = first; wide.size() < (std::size_t{3} << 20);) {
    const std::size_t end = text.find('\n', at);
    wide += text.substr(at, end - at) + std::string(2000, ' ') + "\n";
    at = end + 1;
  }
  text.insert(first, wide);
  expect_same_everywhere(text);
}

TEST_F(LargeFile, TerminatorEndsTheListWhereverItIs) {
  std::string text = large_cascade();
  const std::size_t line = text.find('\n', text.size() / 2) + 1;
  text.insert(line, "0 0 0 -1 and what follows is never read\n");
  expect_same_everywhere(text);
}

TEST_F(LargeFile, ErrorsGiveTheWholeFileMessage) {
  const std::string text = large_cascade();
  const std::size_t late = text.find('\n', text.size() - 5000) + 1;
  const std::size_t early = text.find('\n', text.size() / 3) + 1;
  expect_same_everywhere(std::string(text).insert(late, "1 2 3 1 1 99\n"));    // type too large
  expect_same_everywhere(std::string(text).insert(early, "1 2 3 1 1 0x5\n"));  // not a number
  expect_same_everywhere(text.substr(0, text.size() - 3));                     // cut short
  expect_same_everywhere(std::string(text).insert(early, std::string(5000, '7') + "\n"));
}

// A terminating signal at any moment of a batch leaves each file as it was
// or converted, and no new file under a temporary name, whatever -j.
TEST(ConvertBatch, SignalsLeaveNoTemporaryFiles) {
  temp_dir dir;
  constexpr int files = 300;
  std::vector<std::string> argv = {tool, "-q", "-j", "3"};
  for (int k = 0; k < files; ++k) argv.push_back(dir.file(std::to_string(k).append(".txt")));
  int signalled = 0;
  for (int trial = 0; trial < 40; ++trial) {
    for (std::size_t k = 4; k < argv.size(); ++k) write_file(argv[k], read_file(example));
    argv[3] = trial % 2 == 0 ? "3" : "40";
    constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP};
    const int sig = signals[trial % 3];
    const auto r = test_support::run_while(argv, std::chrono::microseconds(trial * 1500),
                                           [sig](pid_t pid) { ::kill(pid, sig); });
    signalled += r.signal != 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      ASSERT_NE(name[0], '.') << "trial " << trial << " left " << name;
      const std::string now = read_file(entry.path().string());
      ASSERT_TRUE(now == read_file(example) || now == expected) << name;
    }
  }
  RecordProperty("signalled", signalled);
}

// A batch signalled while it runs ends by the signal, never with status
// 0, at -j 1 and 4, in place and below --output-dir, whichever thread the
// signal reaches (one that held it during a commit passes it on); each
// file is the old or the new, each output whole or absent.
TEST(ConvertBatch, ABatchSignalledWhileItRunsNeverSucceeds) {
  temp_dir dir;
  constexpr int files = 200;
  std::mt19937 random(2027);
  int sent = 0;
  for (const bool below : {false, true}) {
    for (const char* jobs : {"1", "4"}) {
      std::vector<std::string> argv = {tool, "-q", "-j", jobs};
      if (below) argv.insert(argv.end(), {"--output-dir", dir.file("out")});
      const std::size_t first = argv.size();
      for (int k = 0; k < files; ++k) argv.push_back(dir.file(std::to_string(k).append(".txt")));
      for (int trial = 0; trial < 12; ++trial) {
        fs::remove_all(dir.file("out"));
        for (std::size_t k = first; k < argv.size(); ++k) write_file(argv[k], read_file(example));
        const int sig = trial % 2 == 0 ? SIGINT : SIGTERM;
        bool running = false;
        const auto r =
            test_support::run_while(argv, std::chrono::microseconds(random() % 30000), [&](pid_t pid) {
              // Stopped first: a process that stops has not begun to exit (one
              // that has ignores every signal), so the signal reaches it at work.
              ::kill(pid, SIGSTOP);
              siginfo_t info{};
              while (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) < 0 &&
                     errno == EINTR) {
              }
              running = info.si_code == CLD_STOPPED;
              if (running) ::kill(pid, sig);
              ::kill(pid, SIGCONT);
            });
        if (!running) continue;
        ++sent;
        EXPECT_EQ(r.signal, sig) << "-j " << jobs << (below ? " --output-dir" : "") << ", trial " << trial
                                 << ": status " << r.status;
        for (std::size_t k = first; k < argv.size(); ++k) {
          const std::string in = read_file(argv[k]);
          ASSERT_TRUE(in == read_file(example) || (!below && in == expected)) << argv[k];
          const std::string out = dir.file("out/" + std::to_string(k - first) + ".txt");
          if (below && fs::exists(out)) {
            ASSERT_EQ(read_file(out), expected) << out;
          }
        }
      }
    }
  }
  EXPECT_GT(sent, 12);
}

// A signal the batch was started with ignored (SIGINT in a script's
// background job, SIGHUP under nohup) does not end it, even while a commit
// has its handlers in place.
TEST(ConvertBatch, SignalsIgnoredAtTheStartStayIgnored) {
  temp_dir dir;
  std::vector<std::string> argv = {tool, "-q", "-j", "4"};
  for (int k = 0; k < 200; ++k) {
    argv.push_back(dir.file(std::to_string(k).append(".txt")));
    write_file(argv.back(), read_file(example));
  }
  test_support::process_options options;
  options.in_child = [] {
    for (const int sig : {SIGINT, SIGHUP}) ::signal(sig, SIG_IGN);
  };
  const auto r = test_support::run_while(
      argv, std::chrono::microseconds(2000),
      [](pid_t pid) {
        for (int k = 0; k < 40; ++k) {
          ::kill(pid, k % 2 == 0 ? SIGINT : SIGHUP);
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      },
      options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  for (std::size_t k = 4; k < argv.size(); ++k) ASSERT_EQ(read_file(argv[k]), expected) << argv[k];
}

// Under a pids cgroup of a few tasks (a container's, a Slurm job's), the
// tools start the threads the kernel allows and no more: every file done,
// never an abort from inside the pool (skipped where no such cgroup can be
// made: not root, no v1 pids hierarchy).
TEST(ConvertBatch, FewTasksAllowedMeanFewerThreadsNotAnAbort) {
  const std::string group = "/sys/fs/cgroup/pids/cascade-test-" + std::to_string(::getpid());
  std::error_code failed;
  if (!fs::create_directory(group, failed) || failed) GTEST_SKIP() << "no pids cgroup can be made here";
  temp_dir dir;
  std::vector<std::string> argv = {tool, "-q", "-j", "8", "--output-dir", dir.file("out")};
  for (int k = 0; k < 120; ++k) {
    argv.push_back(dir.file(std::to_string(k).append(".txt")));
    write_file(argv.back(), read_file(example));
  }
  for (const char* most : {"2", "5", "12"}) {
    SCOPED_TRACE(most);
    write_file(group + "/pids.max", most);
    fs::remove_all(dir.file("out"));
    test_support::process_options options;
    options.in_child = [group] {
      const std::string pid = std::to_string(::getpid());
      const int fd = ::open((group + "/cgroup.procs").c_str(), O_WRONLY);
      if (fd < 0 || ::write(fd, pid.data(), pid.size()) < 0) ::_exit(99);
      ::close(fd);
    };
    const auto r = test_support::run(argv, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("out/119.txt")), expected);
  }
  ::rmdir(group.c_str());
}

// SIGKILL, which no handler sees: a new output has no name until its
// commit gives it its own, so a killed --output-dir batch leaves no
// temporary name (each output there whole or absent).
TEST(ConvertBatch, SigkillBelowAnOutputDirLeavesNoTemporaryNames) {
  temp_dir dir;
  constexpr int files = 300;
  std::vector<std::string> argv = {tool, "-q", "-j", "2", "--output-dir", dir.file("out")};
  fs::create_directory(dir.file("in"));
  for (int k = 0; k < files; ++k) {
    argv.push_back(dir.file("in/" + std::to_string(k) + ".txt"));
    write_file(argv.back(), read_file(example));
  }
  for (int trial = 0; trial < 12; ++trial) {
    fs::remove_all(dir.file("out"));
    test_support::run_while(argv, std::chrono::microseconds(2000 + trial * 3000),
                            [](pid_t pid) { ::kill(pid, SIGKILL); });
    if (!fs::exists(dir.file("out/in"))) continue;
    for (const auto& entry : fs::directory_iterator(dir.file("out/in"))) {
      const std::string name = entry.path().filename().string();
      ASSERT_NE(name[0], '.') << "trial " << trial << " left " << name;
      ASSERT_EQ(read_file(entry.path().string()), expected) << name;
    }
  }
}

}  // namespace

namespace {

// --output-dir keeps every input and writes each conversion below the
// folder at the input's relative path.
TEST(ConvertBatch, OutputDirKeepsTheInputsAndTheirRelativePaths) {
  temp_dir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "db/run1");
  fs::create_directories(root / "db/run2");
  fs::copy_file(example, root / "db/run1/a.txt");
  fs::copy_file(example, root / "db/run2/a.txt");
  fs::copy_file(example, root / "top.txt");
  ASSERT_EQ(run({"/bin/sh", "-c", "gzip -c db/run1/a.txt > db/run2/b.txt.gz"},
                {.cwd = root.string(), .in_child = {}})
                .status,
            0);
  write_file((root / "db/bad.txt").string(), bad_type);
  const std::string absolute = (root / "top.txt").string();
  const auto r = run({tool, "-q", "--output-dir", "out", "db/run1/a.txt", "db/run2/a.txt", "db/run2/b.txt.gz",
                      "db/bad.txt", absolute},
                     {.cwd = root.string(), .in_child = {}});
  EXPECT_EQ(r.status, 1);
  for (const char* made : {"out/db/run1/a.txt", "out/db/run2/a.txt", "out/db/run2/b.txt", "out/top.txt"}) {
    EXPECT_EQ(read_file((root / made).string()), expected) << made;
  }
  EXPECT_FALSE(fs::exists(root / "out/db/bad.txt"));
  EXPECT_EQ(read_file((root / "db/run1/a.txt").string()), read_file(example));
  EXPECT_EQ(read_file((root / "db/bad.txt").string()), bad_type);
  EXPECT_NE(r.out.find(bad_type_message), std::string::npos) << r.out;

  // Again, over the outputs of the first run: replaced whole, still the same.
  EXPECT_EQ(run({tool, "-q", "--output-dir", "out", "db/run1/a.txt"}, {.cwd = root.string(), .in_child = {}})
                .status,
            0);
  EXPECT_EQ(read_file((root / "out/db/run1/a.txt").string()), expected);
}

TEST(ConvertBatch, OutputDirRefusesCollisionsAndUnwritableOutputsBeforeHarm) {
  temp_dir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "x");
  fs::copy_file(example, root / "x/a.txt");
  fs::copy_file(example, root / "a.txt");
  const test_support::process_options here{.cwd = root.string(), .in_child = {}};
  struct refused {
    std::vector<std::string> args;
    const char* says;
  };
  const refused cases[] = {
      {{"--output-dir", "out", "a.txt", "x/../a.txt"}, "a.txt and x/../a.txt would both write out/a.txt"},
      {{"--output-dir", "out", "a.txt", "/" + fs::relative(root / "a.txt", "/").string()},
       "would both write"},
      {{"--output-dir", "x", "a.txt", "x/a.txt"}, "a.txt would be written over the input x/a.txt"},
      {{"--output-dir", ".", "a.txt"}, "a.txt would be written over itself"},
      {{"--output-dir", "out", "--check", "a.txt"}, "--output-dir takes neither -o nor --check"},
      {{"--output-dir", "out", "-"}, "standard input"},
  };
  for (const refused& c : cases) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = run(argv, here);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(root / "out"));

  // A folder that takes no more bytes: each output fails whole, nothing is
  // left half-written, the inputs stay.
  const auto full =
      run({tool, "--output-dir", "out", "a.txt", "x/a.txt"}, {.cwd = root.string(), .in_child = [] {
                                                                const rlimit limit{200, 200};
                                                                ::setrlimit(RLIMIT_FSIZE, &limit);
                                                              }});
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.out.find("ERROR: out/a.txt: cannot write the new content: File too large"),
            std::string::npos)
      << full.out;
  EXPECT_EQ(run({"/bin/sh", "-c", "find out -type f | wc -l"}, here).out, "0\n");
  EXPECT_EQ(read_file((root / "a.txt").string()), read_file(example));
}

// Symbolic links below --output-dir: one that stays below it is followed
// (and two outputs it makes one are refused before anything is written);
// one that leads out refuses its file, naming the link, while the others
// are converted, and nothing outside the folder is touched.
TEST(ConvertBatch, OutputDirWritesNothingOutsideItThroughLinks) {
  temp_dir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "in/sub");
  fs::create_directories(root / "outside");
  fs::copy_file(example, root / "in/a.txt");
  fs::copy_file(example, root / "in/b.txt");
  fs::copy_file(example, root / "in/sub/b.txt");
  write_file((root / "outside/b.txt").string(), "not to be touched\n");
  const test_support::process_options here{.cwd = root.string(), .in_child = {}};

  struct leaving {
    const char* link;
    std::string to;
    const char* output;  // the input converted through it
    const char* named;   // the link the message names
  };
  const leaving cases[] = {
      {"out/in/sub", "../../outside", "in/sub/b.txt", "out/in/sub"},
      {"out/in/sub", (root / "outside").string(), "in/sub/b.txt", "out/in/sub"},
      {"out/in/b.txt", "../../outside/b.txt", "in/b.txt", "out/in/b.txt"},
      {"out/in", "../outside", "in/b.txt", "out/in"},
  };
  for (const leaving& c : cases) {
    fs::remove_all(root / "out");
    fs::create_directories((root / c.link).parent_path());
    fs::create_symlink(c.to, root / c.link);
    const auto r = run({tool, "-q", "--output-dir", "out", c.output, "in/a.txt"}, here);
    SCOPED_TRACE(c.link + std::string(" -> ") + c.to);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(std::string("ERROR: ") + c.named +
                         ": a symbolic link that leads out of the output "
                         "folder out; nothing is written through it"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file((root / "outside/b.txt").string()), "not to be touched\n");
    EXPECT_EQ(run({"/bin/sh", "-c", "ls -A outside"}, here).out, "b.txt\n");
    if (std::string(c.link) != "out/in") {
      EXPECT_EQ(read_file((root / "out/in/a.txt").string()), expected);
    }
  }

  // A link that stays below: followed; two outputs that meet through it: refused.
  fs::remove_all(root / "out");
  fs::create_directories(root / "out/in");
  fs::create_symlink("c.txt", root / "out/in/b.txt");
  EXPECT_EQ(run({tool, "-q", "--output-dir", "out", "in/b.txt"}, here).status, 0);
  EXPECT_EQ(read_file((root / "out/in/c.txt").string()), expected);
  fs::remove(root / "out/in/b.txt");
  fs::create_symlink("a.txt", root / "out/in/b.txt");
  const auto meet = run({tool, "-q", "--output-dir", "out", "in/a.txt", "in/b.txt"}, here);
  EXPECT_EQ(meet.status, 2);
  EXPECT_NE(meet.err.find("in/a.txt and in/b.txt would both write one file, out/in/a.txt and out/in/b.txt"),
            std::string::npos)
      << meet.err;
  EXPECT_FALSE(fs::exists(root / "out/in/a.txt"));
}

}  // namespace

namespace {

// A single file that cannot be opened: the status alone, as scripts
// expect; but a terminal on standard error is told why.
TEST(ConvertBatch, ASingleUnopenableFileIsNamedOnlyToATerminal) {
  temp_dir dir;
  const std::string missing = dir.file("missing.txt");
  const auto piped = run({tool, missing});
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.out + piped.err, "");
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string other_end = ::ptsname(terminal);
  const auto shown = run({tool, missing}, {.cwd = {}, .in_child = [&] {
                                             const int fd = ::open(other_end.c_str(), O_RDWR | O_NOCTTY);
                                             if (fd >= 0) ::dup2(fd, 2);
                                           }});
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.out, "");
  char text[4096];
  const ssize_t got = ::read(terminal, text, sizeof text);
  ::close(terminal);
  const std::string said(text, got > 0 ? static_cast<std::size_t>(got) : 0);
  EXPECT_EQ(said.rfind("ERROR: " + missing + ": ", 0), 0u) << said;
  EXPECT_NE(said.find("No such file or directory"), std::string::npos) << said;
}

// A line of progress on standard error when asked for (a terminal asks by
// default), erased at the end; never in a pipe unless asked for.
TEST(ConvertBatch, ProgressOnlyWhenAskedOrOnATerminal) {
  temp_dir dir;
  std::vector<std::string> args = {tool, "-q", "--check"};
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    fs::copy_file(example, dir.file(name));
    args.push_back(dir.file(name));
  }
  const auto plain = run(args);
  EXPECT_EQ(plain.err.find('\r'), std::string::npos) << plain.err;
  args.insert(args.begin() + 1, "--progress");
  const auto shown = run(args);
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.err.rfind("\rcascade-convert: 0 of 3 files", 0), 0u) << shown.err;
  // Erased before the summary: spaces over it, the cursor back at the start.
  EXPECT_NE(shown.err.find(" \rcascade-convert: 3 files: 3 valid"), std::string::npos) << shown.err;
  EXPECT_EQ(shown.out, plain.out);
  args[1] = "--no-progress";
  EXPECT_EQ(run(args).err, plain.err);
}

}  // namespace

// The tools on standard input, pipes and standard output that cannot
// be written: nothing is lost without a message and a non-zero status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::run;
using test_support::temp_dir;
using test_support::write_file;

// Runs the tools with unusual standard streams: a full output device, closed descriptors,
// redirected input and FIFOs. Each test prepares a scratch folder, passes a hook that rearranges
// descriptors in the child or a shell command that feeds a FIFO, and then checks the status, the
// messages and the files. Results read from pipes are compared with those read from ordinary
// files, so the same cascade must give the same bytes by either route.
const std::string convert = CASCADE_CONVERT_BIN;
const std::string movie = CASCADE_MOVIE_BIN;
const std::string stats = CASCADE_STATS_BIN;
const std::string example = std::string(CASCADE_EXAMPLES_DIR) + "/cascade.txt";

// In the child: standard output on a device that is always full.
void stdout_full() {
  // Opening /dev/full succeeds and only writes to it fail, with ENOSPC. A tool therefore learns of
  // the failure when its buffered output is really written, which may be as late as its exit.
  const int fd = ::open("/dev/full", O_WRONLY);
  ::dup2(fd, 1);
}

TEST(StandardStreams, AFullStandardOutputIsAFailure) {
  temp_dir dir;
  const std::string input = dir.file("a.txt"), other = dir.file("b.txt");
  write_file(input, read_file(example));
  struct full_case {
    std::vector<std::string> argv;
    const char* message;
  };
  // The rows cover conversions, reports, help and version texts, and the movie tool's complaint
  // about a missing input, which itself goes to standard output. The message is sought as a part
  // of standard error, so the first row can leave out the file name that precedes it.
  const full_case cases[] = {
      {{convert, "-q", "-o", "-", input},
       ": cannot write its conversion to standard output: No space left on device\n"},
      {{convert, "--check", input},
       "cascade-convert: cannot write standard output: No space left on device\n"},
      {{convert, input, other}, "cascade-convert: cannot write standard output: No space left on device\n"},
      {{stats, "--csv", input}, "cascade-stats: cannot write standard output: No space left on device\n"},
      {{stats, "--json", input}, "cascade-stats: cannot write standard output: No space left on device\n"},
      {{movie, "m", "missing.txt"}, "cascade-movie: cannot write standard output: No space left on device\n"},
      {{convert, "--help"}, "cascade-convert: cannot write standard output: No space left on device\n"},
      {{movie, "--help"}, "cascade-movie: cannot write standard output: No space left on device\n"},
      {{movie, "--version"}, "cascade-movie: cannot write standard output: No space left on device\n"},
      {{stats, "--help"}, "cascade-stats: cannot write standard output: No space left on device\n"},
      {{CASCADE_IMPORT_BIN, "--version"},
       "cascade-import: cannot write standard output: No space left on device\n"},
  };
  for (const auto& c : cases) {
    // Both inputs are restored before each run, because the row without -o converts them in place
    // and a converted file is no longer a cascade file for the next row.
    write_file(input, read_file(example));
    write_file(other, read_file(example));
    const auto r = run(c.argv, {.cwd = dir.path().string(), .in_child = stdout_full});
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// With descriptors 0, 1 and 2 closed, the files a tool opens would take
// their numbers, and its notices would land in the conversions.
TEST(StandardStreams, ClosedStandardDescriptorsStayOutOfTheFiles) {
  temp_dir dir;
  const std::string expected = read_file(std::string(CASCADE_TEST_DATA_DIR) + "/cascade.expected");
  std::vector<std::string> argv = {convert};
  for (int i = 0; i < 12; ++i) {
    argv.push_back(dir.file(std::to_string(i).append(".txt")));
    write_file(argv.back(), read_file(example));
  }
  const auto closed = [] {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
  };
  const auto r = run(argv, {.cwd = dir.path().string(), .in_child = closed});
  EXPECT_EQ(r.status, 0);
  // Starts at 1 because argv[0] is the tool itself.
  for (std::size_t i = 1; i < argv.size(); ++i) EXPECT_EQ(read_file(argv[i]), expected) << argv[i];
  // The inputs are now the converted files from the run above, so this is the failing path: its
  // error has no open descriptor to go to, and it must not end up in a movie file.
  const auto m = run({movie, "--format", "xyz,movie,lammps", "m", argv[1], argv[2]},
                     {.cwd = dir.path().string(), .in_child = closed});
  EXPECT_EQ(m.status, 1);  // a configuration is no cascade file; nothing reaches the movies
  EXPECT_EQ(dir.listing().find("m."), std::string::npos) << dir.listing();
}

// The movie drawn from the same file named twice is the reference. The runs through standard input
// and through the FIFO replace the first of the two names, so their frames must match it byte for
// byte.
TEST(StandardStreams, MovieReadsStandardInputAndPipesOnce) {
  temp_dir dir;
  write_file(dir.file("a.txt"), read_file(example));
  const auto from_file =
      run({movie, "--format", "extxyz", "f", "a.txt", "a.txt"}, {.cwd = dir.path().string(), .in_child = {}});
  ASSERT_EQ(from_file.status, 0) << from_file.out;
  // The file is opened inside the child, so each run that uses this hook starts reading at offset
  // 0 and is not affected by what an earlier run consumed.
  const auto stdin_from = [&] {
    const int fd = ::open((dir.path() / "a.txt").c_str(), O_RDONLY);
    ::dup2(fd, 0);
  };
  const auto piped = run({movie, "--format", "extxyz", "p", "-", "a.txt"},
                         {.cwd = dir.path().string(), .in_child = stdin_from});
  ASSERT_EQ(piped.status, 0) << piped.out;
  EXPECT_EQ(read_file(dir.file("p.xyz")), read_file(dir.file("f.xyz")));

  // A second read of standard input would find it at its end, so the repeated name is refused
  // before any output, not drawn as an empty frame.
  const auto twice = run({movie, "p", "-", "-"}, {.cwd = dir.path().string(), .in_child = stdin_from});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.out,
            "ERROR: -: it is given twice, but it can be read only once (standard input, a pipe or "
            "a device); nothing was written\n");
  // A FIFO is read once, then drawn.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // The background cat blocks until the tool opens the FIFO, and exec replaces the shell with the
  // tool, so the status seen is the tool's own. Once cat has finished, a second open for reading
  // would have no writer and would wait.
  const auto fifo =
      run({"/bin/bash", "-c", "cat a.txt > fifo & exec " + movie + " --format extxyz q fifo a.txt"},
          {.cwd = dir.path().string(), .in_child = {}});
  ASSERT_EQ(fifo.status, 0) << fifo.out;
  EXPECT_EQ(read_file(dir.file("q.xyz")), read_file(dir.file("f.xyz")));
}

// A FIFO is opened once and read once; converting one in place is refused
// before it is opened (which would wait for a writer, and consume it).
TEST(StandardStreams, FifosAreReadOnceAndNeverConvertedInPlace) {
  temp_dir dir;
  write_file(dir.file("a.txt"), read_file(example));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const std::string expected = read_file(std::string(CASCADE_TEST_DATA_DIR) + "/cascade.expected");
  struct fifo_case {
    std::string command;  // run with a writer of a.txt into the FIFO behind it
    int status;
    const char* output_part;
  };
  const fifo_case cases[] = {
      {convert + " --check fifo", 0, "fifo: ok (5 records"},
      {convert + " -q -o out.txt fifo", 0, ""},
      {stats + " fifo", 0, "fifo: 5 records"},
      {convert + " --check fifo a.txt", 0, "a.txt: ok"},
  };
  // The timeout turns a hang into a failure: if the tool opened the FIFO again it would block, and
  // after 20 seconds timeout would end it with status 124, not the expected 0. An empty
  // output_part matches any output; that row is judged by out.txt after the loop.
  for (const auto& c : cases) {
    const auto r = run({"/usr/bin/timeout", "20", "/bin/bash", "-c", "cat a.txt > fifo & exec " + c.command},
                       {.cwd = dir.path().string(), .in_child = {}});
    SCOPED_TRACE(c.command);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.output_part), std::string::npos) << r.out;
  }
  EXPECT_EQ(read_file(dir.file("out.txt")), expected);
  // No writer is started here, so merely opening the FIFO for reading would block until the
  // timeout. Status 1 with this exact message shows that the refusal came first.
  const auto in_place =
      run({"/usr/bin/timeout", "20", convert, "fifo"}, {.cwd = dir.path().string(), .in_child = {}});
  EXPECT_EQ(in_place.status, 1);
  EXPECT_EQ(in_place.out,
            "ERROR: fifo: not a regular file, so it cannot be converted in place (--check and "
            "-o read it); nothing was read\n");
}

TEST(StandardStreams, MovieSaysWhenEveryFrameIsEmpty) {
  temp_dir dir;
  // The last two header numbers are ntypes 0 and npara 1, so each record carries one parameter and
  // has no parameter 2 to give a size. The run still succeeds, and naming the file twice gives the
  // "1 more files" of the warning.
  write_file(dir.file("np1.txt"), "#\n0 10 10 10 0 1\n1 1 1 1 1 1\n2 2 2 1 1 1\n");
  const auto r = run({movie, "m", "np1.txt", "np1.txt"}, {.cwd = dir.path().string(), .in_child = {}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "cascade-movie: warning: np1.txt has npara 1, so its records have no size (parameter 2) "
            "and draw nothing (as have 1 more files); every frame is empty\n");
}

}  // namespace

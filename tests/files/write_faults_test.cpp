// Every call on the write paths made to fail in turn, with the errors a
// disk or a file server gives.
#include <gtest/gtest.h>

#include <cascade/files/file_replace.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <cascade/conversion/process_wide.hpp>
#include <cascade/visual/process_wide.hpp>
#include "files/background_sync.hpp"
#include "files/system_calls.hpp"

#include "support/generated_cascade.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using cascade::detail::system_calls;
using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;

constexpr int errors[] = {ENOSPC, EIO, EACCES, EDQUOT};

// Converts to more than one write block.
std::string big_cascade() { return test_support::generated_cascade({.records = 60000}); }

// Every call of the rewrite made to fail in turn, with each error: the file
// is the original or the whole conversion, and nothing else is left.
// `mode`, when given, is "NAME=VALUE" for the converter's environment.
// `with` the errors to make the calls fail with.
void expect_whole_or_nothing(const std::string& original, const std::string& mode,
                             std::span<const int> with = errors) {
  temp_dir dir;
  const std::string path = dir.file("cascade.txt");
  write_file(path, original);
  test_support::process_options plain;
  const auto set_mode = [mode] {
    if (const auto eq = mode.find('='); eq != std::string::npos) {
      ::setenv(mode.substr(0, eq).c_str(), mode.substr(eq + 1).c_str(), 1);
    }
  };
  plain.in_child = set_mode;
  ASSERT_EQ(test_support::run({FAULTY_CONVERT_BIN, path}, plain).status, 0);
  const std::string converted = read_file(path);

  for (int error : with) {
    bool reached_the_end = false;
    for (int call = 1; call < 100 && !reached_the_end; ++call) {
      write_file(path, original);
      test_support::process_options options;
      options.in_child = [=] {
        ::setenv("CASCADE_TEST_FAULT", (std::to_string(call) + ":" + std::to_string(error)).c_str(), 1);
        set_mode();
      };
      const auto r = test_support::run({FAULTY_CONVERT_BIN, path}, options);
      const std::string now = read_file(path);
      SCOPED_TRACE("call " + std::to_string(call) + ", " + std::strerror(error) + ": " + r.out);
      // What the file held before stays beside it only where removing it
      // failed, and the message names it.
      const std::string kept = "its folder as ";
      if (const auto at = r.out.find(kept); at != std::string::npos) {
        const std::string name = r.out.substr(at + kept.size(), r.out.find(':', at) - at - kept.size());
        EXPECT_EQ(read_file(dir.file(name)), original);
        fs::remove(dir.file(name));
      }
      EXPECT_EQ(dir.listing(), "cascade.txt");
      if (r.status == 0) {
        EXPECT_TRUE(now == converted);
        // The end once no call was left to fail; before it, a call whose
        // failure the run gets over (a read the whole-file path makes again).
        reached_the_end = std::stoi(r.err.substr(r.err.rfind("calls made: ") + 12)) < call;
        continue;
      }
      EXPECT_EQ(r.status, 1);
      if (r.out.empty()) {
        EXPECT_TRUE(now == original);  // not opened: told by the status alone, as ever
        continue;
      }
      // A failed open or read is told before the file is known to be valid;
      // any other failure after the notice.
      const std::string notice = "creating configuration input file format = " + path + "\n";
      const bool unread = r.out.rfind("ERROR: " + path + ": cannot read the file: ", 0) == 0 ||
                          r.out.rfind("ERROR: " + path + ": cannot open the file: ", 0) == 0;
      ASSERT_TRUE(r.out.rfind(notice + "ERROR: " + path + ": ", 0) == 0 || unread);
      EXPECT_NE(r.out.find(std::strerror(error)), std::string::npos);
      if (r.out.find("is converted") != std::string::npos) {
        EXPECT_TRUE(now == converted);  // only the folder sync after the rename failed
      } else {
        EXPECT_TRUE(now == original);
      }
    }
    EXPECT_TRUE(reached_the_end);
  }
}

TEST(WriteFaults, ConversionIsWholeOrNotAtAll) { expect_whole_or_nothing(big_cascade(), ""); }

// The same in a program that keeps its own signal handling: the new file is
// named only in the step that moves it into place.
TEST(WriteFaults, ConversionWithoutOurSignalHandlersIsWholeOrNotAtAll) {
  expect_whole_or_nothing(big_cascade(), "CASCADE_TEST_LIBRARY_SIGNALS=1");
}

// A small file as a batch converts it: written, then committed later.
TEST(WriteFaults, CommitLaterIsWholeOrNotAtAll) {
  const std::string text = test_support::generated_cascade({.records = 1000});
  ASSERT_LT(text.size(), std::size_t{64} << 10);
  expect_whole_or_nothing(text, "CASCADE_TEST_PENDING=1");
}

// A file large enough to be converted in pieces, on four threads.
TEST(WriteFaults, ConversionInPiecesIsWholeOrNotAtAll) {
  const std::string text = test_support::generated_cascade({.records = 130000});
  ASSERT_GT(text.size(), std::size_t{4} << 20);
  // A disk full and an I/O error: the pieces make some fifty calls, each
  // a run of its own (the other sweeps take every error).
  constexpr int full_or_failing[] = {ENOSPC, EIO};
  expect_whole_or_nothing(text, "CASCADE_TEST_PIECES=4", full_or_failing);
}

// Where the file system has no unnamed files, the new content goes to a
// hidden named file, which must not stay behind either.
TEST(WriteFaults, NamedTemporaryFileWhereUnnamedOnesAreMissing) {
  temp_dir dir;
  const std::string path = dir.file("cascade.txt");
  write_file(path, big_cascade());
  test_support::process_options options;
  options.in_child = [] {
    // The first openat asks for an unnamed file.
    ::setenv("CASCADE_TEST_FAULT", ("openat:1:" + std::to_string(EOPNOTSUPP)).c_str(), 1);
  };
  const auto r = test_support::run({FAULTY_CONVERT_BIN, path}, options);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(path).rfind(" # hash symbol marks the end of comment lines \n", 0), 0u);
  EXPECT_EQ(dir.listing(), "cascade.txt");
}

// Stopped by a signal while it writes a named temporary file, the tool
// removes that file: the folder holds the original or the conversion only.
TEST(WriteFaults, SignalDuringNamedWriteLeavesNothingBehind) {
  temp_dir dir;
  const std::string path = dir.file("cascade.txt");
  const std::string original = test_support::generated_cascade({.records = 400000});
  const std::string fault = "openat:1:" + std::to_string(EOPNOTSUPP);
  ::setenv("CASCADE_TEST_FAULT", fault.c_str(), 1);
  write_file(path, original);
  ASSERT_EQ(test_support::run({FAULTY_CONVERT_BIN, path}).status, 0);
  const std::string converted = read_file(path);
  for (int delay_ms : {5, 20, 40, 60, 80, 100, 150, 200, 300}) {
    write_file(path, original);
    test_support::run_while({FAULTY_CONVERT_BIN, path}, std::chrono::milliseconds(delay_ms),
                            [](pid_t pid) { ::kill(pid, SIGTERM); });
    const std::string now = read_file(path);
    SCOPED_TRACE("after " + std::to_string(delay_ms) + " ms");
    EXPECT_TRUE(now == original || now == converted);
    EXPECT_EQ(dir.listing(), "cascade.txt");
  }
  ::unsetenv("CASCADE_TEST_FAULT");
}

cascade::run_state frame_state(int records) {
  cascade::run_state s;
  for (int i = 0; i < records; ++i) {
    cascade::defect_class d;
    d.params = {static_cast<float>(i % 5), static_cast<float>(1 + i % 20)};
    d.pos = {static_cast<std::uint16_t>(i), 7, 9};
    s.defect.push_back(d);
  }
  s.defect_count = records;
  return s;
}

// A frame either lands whole or leaves the movie exactly as it was.
TEST(WriteFaults, MovieFramesAreWholeOrAbsent) {
  temp_dir dir;
  const std::string base = dir.file("movie");
  cascade::cnt = 1;  // the header and the clearing of old movies are not tested here
  for (int error : errors) {
    for (auto save : {&cascade::save_movie, &cascade::save_lumeno}) {
      const std::string path = base + (save == &cascade::save_movie ? ".xyz" : ".movie");
      fs::remove(path);
      cascade::total = 0;
      cascade::run = frame_state(5000);  // about 50,000 points: several blocks a frame
      ASSERT_TRUE(save(base, 1.0).ok());
      const std::string one_frame = read_file(path);
      bool reached_the_end = false;
      for (int call = 1; call < 50 && !reached_the_end; ++call) {
        write_file(path, one_frame);
        system_calls::inject_fault(call, error);
        const cascade::status written = save(base, 2.0);
        system_calls::inject_fault(0, 0);
        SCOPED_TRACE(path + ", call " + std::to_string(call) + ": " +
                     (written ? std::string() : cascade::message(written.error())));
        if (written) {
          EXPECT_GT(read_file(path).size(), one_frame.size());
          reached_the_end = true;
          continue;
        }
        EXPECT_EQ(cascade::message(written.error()).rfind("ERROR: " + path + ": ", 0), 0u);
        const std::string now = read_file(path);
        EXPECT_TRUE(now == one_frame) << now.size() << " bytes, not the " << one_frame.size() << " before";
      }
      EXPECT_TRUE(reached_the_end);
    }
  }
  cascade::clear_run_state();
  cascade::cnt = 0;
  cascade::total = 0;
}

// Movies committed together: every call of the commit made to fail in
// turn leaves each file old or new and no new file behind; with none
// failing, both are new.
TEST(WriteFaults, CommitTogetherLeavesEachFileOldOrNew) {
  temp_dir dir;
  const std::string a = dir.file("m.xyz"), b = dir.file("m.movie");
  bool reached_the_end = false;
  for (int call = 1; call < 40 && !reached_the_end; ++call) {
    write_file(a, "old a\n");
    write_file(b, "old b\n");
    std::vector<cascade::file_replacement> outputs(2);
    ASSERT_TRUE(outputs[0].begin(a).ok());
    ASSERT_TRUE(outputs[1].begin(b).ok());
    outputs[0].out().put("new a\n");
    outputs[1].out().put("new b\n");
    system_calls::inject_fault(call, EIO);
    const cascade::status done = cascade::commit_together(outputs);
    system_calls::inject_fault(0, 0);
    SCOPED_TRACE("call " + std::to_string(call));
    EXPECT_EQ(dir.listing(), "m.movie m.xyz");
    const std::string now_a = read_file(a), now_b = read_file(b);
    EXPECT_TRUE(now_a == "old a\n" || now_a == "new a\n") << now_a;
    EXPECT_TRUE(now_b == "old b\n" || now_b == "new b\n") << now_b;
    if (done) {
      EXPECT_EQ(now_a + now_b, "new a\nnew b\n");
      reached_the_end = true;
    }
  }
  EXPECT_TRUE(reached_the_end);
}

// A replacement of `text` over `path`, its call `call` armed to fail with
// `error`: how it went, and the calls it made.
std::pair<cascade::status, int> replace_failing(const std::string& path, const std::string& text, int call,
                                                int error) {
  write_file(path, "old\n");
  system_calls::inject_fault(call, error);
  cascade::status done;
  {
    cascade::file_replacement r;
    done = r.begin(path);
    if (done) {
      r.out().put_text(text);
      done = r.commit();
    }
  }
  const int made = system_calls::calls_made();
  system_calls::inject_fault(0, 0);
  return {std::move(done), made};
}

// A replacement of several blocks, whose data is also synced in the
// background as it is written: every call it makes, made to fail, fails
// it, and the file stays as it was; a run that succeeds never reached the
// call armed to fail.
TEST(WriteFaults, EveryCallOfALargeReplacementFailsItWhenItFails) {
  temp_dir dir;
  const std::string path = dir.file("big.txt");
  std::string text;
  for (int k = 0; text.size() < (std::size_t{3} << 20); ++k) text += std::to_string(k) + " 1 2 3\n";
  bool reached_the_end = false;
  for (int call = 1; call < 200 && !reached_the_end; ++call) {
    const auto [done, made] = replace_failing(path, text, call, EIO);
    SCOPED_TRACE("call " + std::to_string(call) + ": " +
                 (done ? std::string() : cascade::message(done.error())));
    EXPECT_EQ(dir.listing(), "big.txt");
    if (done) {
      EXPECT_LT(made, call) << "the failing call was passed over";
      EXPECT_TRUE(read_file(path) == text);
      reached_the_end = true;
      continue;
    }
    const std::string said = cascade::message(done.error());
    EXPECT_EQ(said.rfind("ERROR: " + path + ": ", 0), 0u);
    EXPECT_NE(said.find(std::strerror(EIO)), std::string::npos);
    // Only the folder's sync after the move leaves the new content.
    EXPECT_TRUE(read_file(path) == (said.find("could not be synced") != std::string::npos ? text : "old\n"));
  }
  EXPECT_TRUE(reached_the_end);
}

// Every call of a large replacement interrupted by a signal (EINTR) in
// turn: each is made again, and the replacement is whole.
TEST(WriteFaults, InterruptedCallsAreMadeAgain) {
  temp_dir dir;
  const std::string path = dir.file("big.txt");
  std::string text;
  for (int k = 0; text.size() < (std::size_t{3} << 20); ++k) text += std::to_string(k) + " 1 2 3\n";
  int made = 1;
  for (int call = 1; call <= made; ++call) {
    cascade::status done;
    std::tie(done, made) = replace_failing(path, text, call, EINTR);
    ASSERT_TRUE(done.ok()) << "call " << call << ": " << cascade::message(done.error());
    EXPECT_TRUE(read_file(path) == text) << "call " << call;
    EXPECT_EQ(dir.listing(), "big.txt");
  }
  EXPECT_GT(made, 5);
}

// A file's data synced in the background as it is written: a sync that
// failed is reported, however long ago it ended, and none starts after it.
// (The sweeps above make these outcomes fail too, within whole files.)
TEST(BackgroundSync, ReportsTheFirstErrorASyncMet) {
  temp_dir dir;
  const int fd = ::open(dir.file("data").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(std::size_t{1} << 20, 'x');
  ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  {
    cascade::detail::background_sync synced(fd);
    system_calls::inject_fault(0, 0);
    synced.start();
    EXPECT_EQ(synced.finish(), 0);
    if (system_calls::calls_made() == 0) {
      ::close(fd);
      GTEST_SKIP() << "no io_uring here: the final fsync does all the work";
    }
  }
  {
    cascade::detail::background_sync synced(fd);
    system_calls::inject_fault(1, EIO);  // the outcome of the first sync
    synced.start();
    EXPECT_EQ(synced.finish(), EIO);
    synced.start();
    EXPECT_EQ(system_calls::calls_made(), 1);  // none started after it
    system_calls::inject_fault(2, ENOSPC);
    EXPECT_EQ(synced.finish(), EIO);
    system_calls::inject_fault(0, 0);
  }
  ::close(fd);
}

extern "C" void count_signal(int) {}

// A program that embeds the library keeps its own handlers: none is
// replaced while a replacement is under way.
TEST(SignalHandling, TheLibraryInstallsNoHandlerUnlessAsked) {
  temp_dir dir;
  struct sigaction own {};
  own.sa_handler = count_signal;
  sigemptyset(&own.sa_mask);
  struct sigaction before_int {};
  ::sigaction(SIGINT, nullptr, &before_int);
  ASSERT_EQ(::sigaction(SIGTERM, &own, nullptr), 0);
  cascade::file_replacement r;
  ASSERT_TRUE(r.begin(dir.file("out.txt")).ok());
  struct sigaction during {};
  ::sigaction(SIGTERM, nullptr, &during);
  EXPECT_EQ(during.sa_handler, &count_signal);
  ::sigaction(SIGINT, nullptr, &during);
  EXPECT_EQ(during.sa_handler, before_int.sa_handler);
  r.out().put("x\n");
  ASSERT_TRUE(r.commit().ok());
  EXPECT_EQ(read_file(dir.file("out.txt")), "x\n");
  EXPECT_EQ(dir.listing(), "out.txt");
  ::signal(SIGTERM, SIG_DFL);
}

}  // namespace

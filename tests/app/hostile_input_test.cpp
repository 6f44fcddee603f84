// Files no simulation writes on purpose: each must end quickly, in bounded
// memory, with a conversion or one "ERROR:" line, and a refused file must
// stay as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

// Far above what the tool needs for these files, far below what reading any
// of them whole (or trusting its counts) would take.
constexpr long memory_bound_kib = 160 * 1024;

struct hostile_case {
  const char* name;
  std::string text;
  const char* message_part;     // nullptr: the file converts
  std::size_t comment_mib = 0;  // comment bytes written before the text
};

// The peak memory of a child includes what its parent had resident when it
// forked, so big files are written piece by piece, never held whole.
void write_case(const std::string& path, const hostile_case& c) {
  FILE* f = std::fopen(path.c_str(), "wb");
  const std::string mib(1 << 20, 'c');
  for (std::size_t i = 0; i < c.comment_mib; ++i) std::fwrite(mib.data(), 1, mib.size(), f);
  std::fwrite(c.text.data(), 1, c.text.size(), f);
  std::fclose(f);
}

std::string header = "#\n0 10 10 10 2 2\n";

TEST(HostileInput, EndsQuicklyInBoundedMemory) {
  const hostile_case cases[] = {
      {"only hash lines",
       std::string(20000, '#') + "\n" +
           [] {
             std::string s;
             for (int i = 0; i < 10000; ++i) s += "#\n";
             return s;
           }(),
       "start time \"#\" is not"},
      {"100 MB comment zone", "\n# end\n0 1 1 1 2 2\n1 1 1 1 1 1\n", nullptr, 100},
      {"count of two billion with one pair", header + "1 1 1 2000000000 1 1\n", "is cut short"},
      {"npara of two billion", "#\n0 10 10 10 2 2000000000\n", "number of parameters (2000000000)"},
      {"NUL inside a token", header + std::string("1 1\0001 0\n", 9), ":3: a NUL byte"},
      {"NUL between tokens", header + std::string("1 1 \000 1 0\n", 10), ":3: a NUL byte"},
      {"NUL in the comment zone", std::string("a\0b\n#\n0 1 1 1 0 0\n", 19), "it holds a NUL byte"},
      // A '#' byte in a compressed file ends no comment zone.
      {"gzip signature", std::string("\x1f\x8b\x08\x00#\n0 1 1 1 0 0\n", 18), ": it is a gzip-compressed"},
      {"zstd signature", "\x28\xb5\x2f\xfd#\n0 1 1 1 0 0\n", ": it is a zstd-compressed"},
      {"xz signature",
       std::string("\xfd"
                   "7zXZ\0\x00#\n0 1 1 1 0 0\n",
                   19),
       ": it is a xz-compressed"},
      {"bzip2 signature, no hash", "BZh91AY&SY\x01\x02", ": it is a bzip2-compressed"},
      {"invalid UTF-8 in a token", header + "1 1 \xff\xfe 0\n", "\"\\xff\\xfe\" is not"},
      {"a terminal escape in a token", header + "1 1 \x1b[2J 0\n", "\"\\x1b[2J\" is not"},
      {"invalid UTF-8 in the comment zone", "\xc3\x28 \xff comment\n#\n0 1 1 1 0 0\n", nullptr},
      {"a million digits", header + "1 1 1 1 1 " + std::string(1000000, '7') + "\n", "token longer than"},
      {"a million-digit coordinate", header + std::string(1000000, '1') + " 1 1 0\n", "token longer than"},
  };
  temp_dir dir;
  for (const auto& c : cases) {
    const std::string path = dir.file("input.txt");
    write_case(path, c);
    const auto start = std::chrono::steady_clock::now();
    const auto r = run({tool, path});
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    SCOPED_TRACE(c.name);
    EXPECT_LT(seconds, 20.0);  // a hang, not a speed check
    EXPECT_LT(r.peak_kib, memory_bound_kib);
    EXPECT_EQ(r.signal, 0);
    if (c.message_part == nullptr) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(read_file(path).rfind(" # hash symbol marks the end of comment lines \n", 0), 0u);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out.rfind("ERROR: " + path + ":", 0), 0u) << r.out.substr(0, 200);
      EXPECT_EQ(r.out.find("ERROR: " + path + ": record"), std::string::npos) << "a line or the file";
      EXPECT_NE(r.out.find(c.message_part), std::string::npos) << r.out.substr(0, 200);
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
      EXPECT_EQ(r.out.find('\0'), std::string::npos);
      EXPECT_TRUE(read_file(path) == c.text) << "the refused file changed";
    }
    EXPECT_EQ(dir.listing(), "input.txt");
  }
}

// Endless zeros (a device, or a sparse file of gigabytes) are refused at the
// first NUL byte by every tool that reads cascade files.
TEST(HostileInput, EndlessZerosAreRefusedAtOnce) {
  temp_dir dir;
  const std::string sparse = dir.file("sparse.txt");
  write_file(sparse, "");
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{8} << 30), 0);
  const auto in_time = [] { ::alarm(20); };  // a hang ends the tool, and fails below
  for (const std::string& input : {std::string("/dev/zero"), sparse}) {
    const std::vector<std::vector<std::string>> runs = {{tool, "--check", input},
                                                        {tool, "-o", dir.file("out.txt"), input},
                                                        {CASCADE_STATS_BIN, input},
                                                        {CASCADE_MOVIE_BIN, dir.file("m"), input}};
    for (const auto& argv : runs) {
      SCOPED_TRACE(argv[0] + " " + input);
      test_support::process_options options{.cwd = {}, .in_child = in_time};
      const auto r = run(argv, options);
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE((r.out + r.err).find("it holds a NUL byte, which no cascade file does"), std::string::npos)
          << r.out << r.err;
      EXPECT_LT(r.peak_kib, memory_bound_kib);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.txt")));
}

// Another process appends to or cuts the file while the tool converts it.
// The outcome must be a refusal that leaves the other process's change in
// place, or a whole conversion: never a mixture, never a lost change.
// The same with -o: the input is rewritten in place (the same size, each x
// one site further) while its pieces are read; the output is one whole
// conversion, the old one or the new one, or nothing at all.
TEST(HostileInput, InputChangingWhileConvertedElsewhere) {
  temp_dir dir;
  const std::string path = dir.file("live.txt"), out = dir.file("out.txt");
  std::string original = "live\n#\n0.5 65536 65536 65536 3 3\n", changed = original;
  for (int i = 0; i < 300000; ++i) {
    const int x = 10000 + static_cast<int>((std::int64_t{i} * 7919) % 49000),
              y = 10000 + static_cast<int>((std::int64_t{i} * 104729) % 49000);
    char rest[48];
    std::snprintf(rest, sizeof rest, " %d 12345 2 1 1 2 %d\n", y, 1 + i % 9);
    original.append(std::to_string(x)).append(rest);
    changed.append(std::to_string(x + 1)).append(rest);
  }
  write_file(path, original);
  ASSERT_EQ(run({tool, "-o", out, path}).status, 0);
  const std::string before = read_file(out);
  write_file(path, changed);
  ASSERT_EQ(run({tool, "-o", out, path}).status, 0);
  const std::string after = read_file(out);
  int refusals = 0;
  for (int delay_us = 0; delay_us < 30000; delay_us += 1000) {
    write_file(path, original);
    fs::remove(out);
    const auto r =
        test_support::run_while({tool, "-o", out, path}, std::chrono::microseconds(delay_us), [&](pid_t) {
          FILE* f = std::fopen(path.c_str(), "r+b");
          std::fwrite(changed.data(), 1, changed.size(), f);
          std::fclose(f);
        });
    SCOPED_TRACE("rewritten after " + std::to_string(delay_us) + " us");
    ASSERT_EQ(r.signal, 0);
    if (r.status == 1) {
      ++refusals;
      EXPECT_FALSE(fs::exists(out));
    } else {
      ASSERT_EQ(r.status, 0);
      const std::string got = read_file(out);
      EXPECT_TRUE(got == before || got == after) << "a mixture of old and new";
    }
  }
  RecordProperty("refusals", refusals);
}

// Wide records of no pairs would take npara floats each: a check, the
// statistics and a movie keep none of the parameters they do not use, and
// a conversion streams them; where memory runs out all the same, a tool
// ends with a message and status 1, never an abort.
TEST(HostileInput, TooLittleMemoryIsAMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit leaves no room for the sanitizers' shadow memory";
#endif
  temp_dir dir;
  std::string text = "#\n0 1 1 1 0 32767\n";
  for (int i = 0; i < 6000; ++i) text += "1 1 1 0\n";
  write_file(dir.file("wide.txt"), text);
  const auto little_memory = [] {
    const rlimit limit{256u << 20, 256u << 20};
    ::setrlimit(RLIMIT_AS, &limit);
  };
  const std::pair<std::vector<std::string>, bool> commands[] = {
      {{tool, "--check", "wide.txt"}, true},
      {{CASCADE_STATS_BIN, "wide.txt"}, true},
      {{CASCADE_MOVIE_BIN, "m", "wide.txt"}, true},
  };
  for (const auto& [argv, bounded] : commands) {
    const auto r = run(argv, {.cwd = dir.path().string(), .in_child = little_memory});
    SCOPED_TRACE(argv[0] + " " + argv[1]);
    EXPECT_EQ(r.signal, 0);
    if (bounded) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    if (r.status != 0) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE((r.out + r.err).find("not enough memory"), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(read_file(dir.file("wide.txt")), text);
    std::filesystem::remove(dir.file("m.xyz"));
    EXPECT_EQ(dir.listing(), "wide.txt");
  }
  // Converted, the records stream through in pieces: 1.6 GB of
  // configuration in a quarter of that memory.
  const auto streamed =
      run({tool, "-q", "-o", "-", "wide.txt"}, {.cwd = dir.path().string(), .in_child = [&] {
                                                  little_memory();
                                                  const int null = ::open("/dev/null", O_WRONLY);
                                                  ::dup2(null, 1);
                                                }});
  EXPECT_EQ(streamed.status, 0) << streamed.out << streamed.err;
  // Standard input can be read only once, so its records are kept: too
  // many for the memory there is is a message.
  const std::string wide = dir.file("wide.txt");
  const auto kept = run({tool, "-o", "out.txt", "-"}, {.cwd = dir.path().string(), .in_child = [&] {
                                                         little_memory();
                                                         ::dup2(::open(wide.c_str(), O_RDONLY), 0);
                                                       }});
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.out.find("ERROR: -: not enough memory to read it"), std::string::npos) << kept.out;
  EXPECT_EQ(dir.listing(), "wide.txt");
}

// A frame too large for the memory there is, at any -j: the threads that
// the address space cannot hold are not started (a failed start would end
// the process), and the allocation that fails reaches the tool, which says so.
TEST(HostileInput, TooLittleMemoryForAnImportIsAMessageAtAnyJobs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit leaves no room for the sanitizers' shadow memory";
#endif
  temp_dir dir;
  constexpr int atoms = 3000000;
  std::string text = "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n" + std::to_string(atoms) +
                     "\nITEM: BOX BOUNDS pp pp pp\n0 3170\n0 3170\n0 3170\nITEM: ATOMS id type x y z\n";
  text.reserve(text.size() + std::size_t{atoms} * 24);
  for (int i = 0; i < atoms; ++i) {
    text += std::to_string(i + 1) + " 1 " + std::to_string(i % 1000 * 3.17).substr(0, 6) + " " +
            std::to_string(i / 1000 % 1000) + " " + std::to_string(i / 1000000) + "\n";
  }
  write_file(dir.file("big.dump"), text);
  text.clear();
  for (const std::string jobs : {"2", "15"}) {
    const auto r = run({CASCADE_IMPORT_BIN, "-j", jobs, "big.dump", "-o", "out.txt"},
                       {.cwd = dir.path().string(), .in_child = [] {
                          const rlimit limit{26u << 20, 26u << 20};  // the frame takes about 30 MB
                          ::setrlimit(RLIMIT_AS, &limit);
                        }});
    EXPECT_EQ(r.signal, 0) << jobs;
    EXPECT_EQ(r.status, 1) << jobs << r.err;
    EXPECT_NE(r.err.find("not enough memory"), std::string::npos) << jobs << r.err;
    EXPECT_EQ(dir.listing(), "big.dump");
  }
}

// A count the file does not hold is a frame cut short, whatever the memory
// the process may use: room is made for what the lines hold.
TEST(HostileInput, ACountTheFileDoesNotHoldIsCutShortUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit leaves no room for the sanitizers' shadow memory";
#endif
  temp_dir dir;
  std::string text =
      "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n1000000000000000\nITEM: BOX BOUNDS pp pp pp\n"
      "0 17.131944\n0 17.131944\n0 17.131944\nITEM: ATOMS id type x y z\n";
  for (int i = 0; i < 432; ++i) {
    text += std::to_string(i + 1) + " 1 " + std::to_string(i % 6 * 2.855324) + " " +
            std::to_string(i / 6 % 6 * 2.855324) + " " + std::to_string(i / 36 * 1.427662) + "\n";
  }
  write_file(dir.file("claim.dump"), text);
  for (const std::vector<std::string>& analysis :
       {std::vector<std::string>{},
        {"--reference-lattice", "--lattice", "bcc", "--lattice-constant", "2.855324"}}) {
    for (const std::string jobs : {"1", "4"}) {
      std::vector<std::string> argv{CASCADE_IMPORT_BIN, "-j", jobs, "claim.dump", "-o", "out.txt"};
      argv.insert(argv.end(), analysis.begin(), analysis.end());
      const auto r = run(argv, {.cwd = dir.path().string(), .in_child = [] {
                                  const rlimit limit{1u << 30, 1u << 30};
                                  ::setrlimit(RLIMIT_AS, &limit);
                                }});
      SCOPED_TRACE(jobs + " " + std::to_string(analysis.size()));
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(
          r.err.find(":441: frame 0: the file ends after 432 of its 1000000000000000 atoms: it is cut short"),
          std::string::npos)
          << r.err;
      EXPECT_EQ(dir.listing(), "claim.dump");
    }
  }
}

// Another process saves files by rename, as editors do, while a batch
// converts them: every save must survive. A conversion that lands after a
// save would put the older content's conversion over it.
TEST(HostileInput, SavesByRenameDuringABatchAreKept) {
  temp_dir dir;
  constexpr int files = 1500;
  const std::string original = "#\n0.5 100 100 100 2 3\n1 2 3 2 1 1 2 4\n";
  const std::string saved = "saved\n#\n0.5 100 100 100 2 3\n4 5 6 2 1 2 2 9\n";
  // A save made before the tool read the file is converted: that is kept too.
  write_file(dir.file("s.txt"), saved);
  ASSERT_EQ(run({tool, "-q", dir.file("s.txt")}).status, 0);
  const std::string saved_converted = read_file(dir.file("s.txt"));
  int lost = 0, refused = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> argv = {tool, "-q"};
    for (int k = 0; k < files; ++k) {
      argv.push_back(dir.file(std::to_string(k).append(".txt")));
      write_file(argv.back(), original);
    }
    const auto r = test_support::run_while(argv, std::chrono::microseconds(round * 2000), [&](pid_t) {
      for (int k = 0; k < files; ++k) {
        const std::string& path = argv[2 + static_cast<std::size_t>(k)];
        const std::string temporary = std::string(path).append(".save");
        write_file(temporary, saved);
        std::filesystem::rename(temporary, path);
      }
    });
    ASSERT_EQ(r.signal, 0);
    for (int k = 0; k < files; ++k) {
      const std::string now = read_file(argv[2 + static_cast<std::size_t>(k)]);
      lost += now != saved && now != saved_converted;
    }
    refused += r.status == 1;
  }
  EXPECT_EQ(lost, 0) << "saves overwritten by the conversion of the content before them";
  RecordProperty("batches_with_refusals", refused);
}

TEST(HostileInput, FileChangingWhileConverted) {
  temp_dir dir;
  const std::string path = dir.file("live.txt");
  const std::string original = test_support::generated_cascade({.records = 300000});
  const std::string line = "7 7 7 0\n";
  write_file(path, original);
  ASSERT_EQ(run({tool, path}).status, 0);
  const std::string converted = read_file(path);
  write_file(path, original + line);
  ASSERT_EQ(run({tool, path}).status, 0);
  const std::string converted_longer = read_file(path);

  int refusals = 0;
  for (int delay_us : {0, 2000, 5000, 10000, 20000, 40000, 80000}) {
    for (const bool grow : {true, false}) {
      write_file(path, original);
      const std::string changed = grow ? original + line : original.substr(0, original.size() / 2);
      const auto r = test_support::run_while({tool, path}, std::chrono::microseconds(delay_us), [&](pid_t) {
        if (grow) {
          FILE* f = std::fopen(path.c_str(), "ab");
          std::fputs(line.c_str(), f);
          std::fclose(f);
        } else {
          ::truncate(path.c_str(), static_cast<off_t>(original.size() / 2));
        }
      });
      const std::string now = read_file(path);
      SCOPED_TRACE((grow ? "append after " : "cut after ") + std::to_string(delay_us) + " us");
      ASSERT_EQ(r.signal, 0);
      if (r.status == 1) {
        ++refusals;
        EXPECT_TRUE(now == changed) << "a refusal must leave the other process's change";
      } else {
        ASSERT_EQ(r.status, 0);
        // Converted before the change (which then lands on the new file, as
        // an append does) or after it; a cut file converts to its own records.
        const bool whole = grow ? (now == converted + line || now == converted_longer)
                                : now.rfind(" # hash symbol", 0) == 0 && now != converted;
        EXPECT_TRUE(whole) << now.size() << " bytes";
      }
      EXPECT_EQ(dir.listing(), "live.txt");
    }
  }
  RecordProperty("refusals", refusals);
}

}  // namespace

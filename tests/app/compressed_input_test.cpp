// Compressed cascade files, made by the real gzip, xz and zstd, read by the
// tools as the plain files they hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <cascade/files/decompress.hpp>

#include "support/generated_cascade.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::run;
using test_support::temp_dir;
using test_support::write_file;

// The macros are not defined here; the build has to supply them as string literals with the paths
// of the three tools.
const std::string convert = CASCADE_CONVERT_BIN;
const std::string stats = CASCADE_STATS_BIN;
const std::string movie = CASCADE_MOVIE_BIN;

struct compressor {
  const char* name;     // as the messages say it
  const char* command;  // reads standard input, writes standard output
  const char* suffix;
};
// The large-file test picks rows 0 to 2 by index, so the plain gzip, xz and zstd commands must
// stay first. The last row compresses the first 1000 bytes and the rest separately, with a
// skippable frame before, between and after them.
const compressor compressors[] = {
    {"gzip", "gzip -c", ".gz"},
    {"xz", "xz -c", ".xz"},
    {"zstd", "zstd -q -c", ".zst"},
    // pzstd's files start with a skippable frame; skippable frames may come
    // anywhere between the frames of a file.
    {"zstd", "pzstd -q -c", ".zst"},
    {"zstd",
     "f=$(mktemp); cat > \"$f\"; skip='\\120\\052\\115\\030\\004\\000\\000\\000abcd'; printf \"$skip\"; "
     "head -c 1000 \"$f\" | zstd -q -c; printf \"$skip\"; tail -c +1001 \"$f\" | zstd -q -c; printf "
     "\"$skip\"; "
     "rm \"$f\"",
     ".zst"},
};

// `plain`, compressed by `c` into `path`.
void compress(const compressor& c, const std::string& plain, const std::string& path) {
  // The braces make the redirections apply to the whole command, which matters for the row that is
  // a script of several steps. Paths are in single quotes, so they must not contain one.
  const auto r =
      run({"/bin/sh", "-c", "{ " + std::string(c.command) + "; } < '" + plain + "' > '" + path + "'"});
  ASSERT_EQ(r.status, 0) << c.command << ": " << r.err;
}

// Returns standard output alone; the exit status and error text are dropped, so a failing command
// shows up as a text mismatch.
std::string sh(const std::string& command) { return run({"/bin/sh", "-c", command}).out; }

// The plain file's conversion, statistics and movies are made once as the reference, then each
// compressed form must give the same results.
TEST(CompressedInput, ReadsAsThePlainFileItHolds) {
  temp_dir dir;
  const std::string plain = dir.file("run.txt");
  write_file(plain, test_support::generated_cascade({.records = 300, .seed = 3, .max_size = 9}));
  const auto converted = run({convert, "-o", dir.file("plain.cfg"), plain});
  ASSERT_EQ(converted.status, 0);
  const std::string configuration = read_file(dir.file("plain.cfg"));
  const std::string plain_stats = run({stats, "--json", plain}).out;
  ASSERT_EQ(run({movie, "--format", "xyz,movie", dir.file("plain"), plain}).status, 0);
  for (const compressor& c : compressors) {
    // Skips formats that this build cannot decompress.
    if (!cascade::can_decompress(c.name)) continue;
    SCOPED_TRACE(c.name);
    const std::string packed = dir.file(std::string("run.txt") + c.suffix);
    compress(c, plain, packed);
    // Kept to show at the end of the loop that the refused in-place conversion left the file
    // unchanged.
    const std::string before = read_file(packed);
    EXPECT_EQ(run({convert, "--check", packed}).out, packed + ": ok (300 records, ntypes 3, npara 4)\n");
    EXPECT_EQ(run({convert, "-q", "-o", dir.file("packed.cfg"), packed}).status, 0);
    EXPECT_EQ(read_file(dir.file("packed.cfg")), configuration);
    EXPECT_EQ(run({convert, "-q", "-o", "-", packed}).out, configuration);
    // Through a pipe there is no file name, so the compression has to be recognised from the data
    // itself.
    EXPECT_EQ(sh("cat '" + packed + "' | " + convert + " -q -o - -"), configuration) << "from a pipe";
    std::string json = run({stats, "--json", packed}).out;
    // The JSON contains the input's path, so the packed path is swapped for the plain one before
    // comparing.
    json.replace(json.find(packed), packed.size(), plain);
    EXPECT_EQ(json, plain_stats);
    // The rows share one output base, so the comparisons below also need each run to replace the
    // movies of the run before.
    ASSERT_EQ(run({movie, "--format", "xyz,movie", dir.file("packed"), packed}).status, 0);
    EXPECT_EQ(read_file(dir.file("packed.xyz")), read_file(dir.file("plain.xyz")));
    EXPECT_EQ(read_file(dir.file("packed.movie")), read_file(dir.file("plain.movie")));

    // In place, the plain-text conversion would sit under a compressed name.
    const auto in_place = run({convert, packed});
    EXPECT_EQ(in_place.status, 1);
    EXPECT_EQ(in_place.out, "ERROR: " + packed + ": it is a " + c.name +
                                "-compressed file and its conversion is plain text, which is not written "
                                "under its name: convert it with -o or --output-dir, which leave it as it "
                                "is; it was not changed\n");
    EXPECT_EQ(read_file(packed), before);
  }
}

// Larger than the size from which plain files are converted in pieces: a
// compressed one is decompressed once, into memory, read in pieces as the
// plain file is, and converts to the same bytes at any number of threads.
TEST(CompressedInput, LargeFilesConvertInPiecesToTheSameBytes) {
  temp_dir dir;
  const std::string plain = dir.file("big.txt");
  // Written straight to disk; the references below come from the plain file at the default number
  // of threads.
  test_support::write_generated_cascade(plain, {.records = 250000, .seed = 5, .max_size = 40});
  ASSERT_EQ(run({convert, "-q", "-o", dir.file("plain.cfg"), plain}).status, 0);
  const std::string check = run({convert, "--check", plain}).out;
  for (const compressor& c : {compressors[0], compressors[1], compressors[2]}) {
    if (!cascade::can_decompress(c.name)) continue;
    SCOPED_TRACE(c.name);
    const std::string packed = dir.file(std::string("big.txt") + c.suffix);
    compress(c, plain, packed);
    // Covers one thread, two, and more than many machines have, since the split into pieces must
    // not show in the output.
    for (const std::string jobs : {"1", "2", "15"}) {
      ASSERT_EQ(run({convert, "-q", "-j", jobs, "-o", dir.file("packed.cfg"), packed}).status, 0);
      // Compared inside EXPECT_TRUE so that a mismatch reports the job count and does not print
      // two very large files.
      EXPECT_TRUE(read_file(dir.file("packed.cfg")) == read_file(dir.file("plain.cfg"))) << jobs;
      std::string checked = run({convert, "-j", jobs, "--check", packed}).out;
      // The check line starts with the input's path, so replacing that prefix makes the two
      // outputs comparable.
      checked.replace(0, packed.size(), plain);
      EXPECT_EQ(checked, check) << jobs;
    }
  }
}

// Each compressed file is damaged in two ways, cut in half and altered in the middle, and the two
// must be told apart in the message.
TEST(CompressedInput, CorruptOrCutShortFilesAreNamedAndNothingIsWritten) {
  temp_dir dir;
  const std::string plain = dir.file("run.txt");
  write_file(plain, test_support::generated_cascade({.records = 2000, .seed = 4, .max_size = 9}));
  for (const compressor& c : compressors) {
    if (!cascade::can_decompress(c.name)) continue;
    SCOPED_TRACE(c.name);
    const std::string packed = dir.file(std::string("run.txt") + c.suffix);
    compress(c, plain, packed);
    std::string bytes = read_file(packed);
    const std::string cut = dir.file(std::string("cut") + c.suffix);
    write_file(cut, bytes.substr(0, bytes.size() / 2));
    const auto r = run({convert, "-o", dir.file("out.cfg"), cut});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: " + cut + ": its " + c.name +
                         " data ends before its end mark: the file is cut short\n");
    // The output name is shared by the rows, so this also relies on no earlier row having created
    // it.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.cfg")));

    // XOR with a nonzero value changes each of these 30 bytes. The start of the file is left as it
    // was, so the format is still recognised and named in the error. The file must hold at least
    // 60 bytes, which 2000 records ensure.
    for (std::size_t i = 30; i < 60; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    const std::string bad = dir.file(std::string("bad") + c.suffix);
    write_file(bad, bytes);
    const auto corrupt = run({convert, "--check", bad});
    EXPECT_EQ(corrupt.status, 1);
    // A result of 0 from rfind at position 0 means that the output starts with this text; the
    // detail inside the parentheses is left open because it differs between formats.
    EXPECT_EQ(corrupt.out.rfind("ERROR: " + bad + ": its " + c.name + " data is corrupt (", 0), 0u)
        << corrupt.out;
    // The bad file comes first, so the plain one is counted only if the tool carries on after an
    // error, while the exit status still reports the failure.
    const auto counted = run({stats, bad, plain});
    EXPECT_EQ(counted.status, 1);
    EXPECT_NE(counted.out.find(plain + ": 2000 records"), std::string::npos) << "the others still counted";
  }
}

// A large stream damaged far in: the decoder gives garbage before it finds
// the damage, and every reader says what the decompressor says, not what
// the garbage looked like.
TEST(CompressedInput, DamageFarInALargeStreamIsTheDecompressorsMessage) {
  temp_dir dir;
  const std::string plain = dir.file("big.txt");
  test_support::write_generated_cascade(plain, {.records = 600000, .seed = 8, .max_size = 9});
  // gzip and zstd: compressing this file with xz takes ten times the rest.
  for (const compressor& c : {compressors[0], compressors[2]}) {
    if (!cascade::can_decompress(c.name)) continue;
    SCOPED_TRACE(c.name);
    const std::string packed = dir.file(std::string("damaged.txt") + c.suffix);
    compress(c, plain, packed);
    std::string bytes = read_file(packed);
    bytes[bytes.size() * 2 / 5] = static_cast<char>(bytes[bytes.size() * 2 / 5] ^ 0x55);
    write_file(packed, bytes);
    const std::string says = packed + ": its " + c.name + " data is corrupt (";
    for (const std::vector<std::string>& argv : {std::vector<std::string>{convert, "--check", packed},
                                                 {convert, "-j", "1", "--check", packed},
                                                 {stats, packed},
                                                 {movie, dir.file("m"), packed}}) {
      const auto r = run(argv);
      EXPECT_EQ(r.status, 1) << argv[0];
      EXPECT_NE((r.out + r.err).find(says), std::string::npos) << argv[0] << ": " << r.out << r.err;
    }
  }
}

// Zeros after the last gzip member pad a file (a tape block, dd), and gzip
// accepts them: so do the readers; xz's format has its own padding; zstd
// refuses them, as its tool does.
TEST(CompressedInput, ZeroPaddingIsAcceptedWhereTheFormatsToolAcceptsIt) {
  temp_dir dir;
  const std::string plain = dir.file("run.txt");
  write_file(plain, test_support::generated_cascade({.records = 300, .seed = 2, .max_size = 9}));
  struct padding_case {
    compressor c;
    std::string after;  // appended to the compressed file
    const char* says;   // empty: read as the plain file
  };
  const std::string zeros(512, '\0');
  const padding_case cases[] = {
      {compressors[0], zeros, ""},
      {compressors[0], zeros + "x", "its gzip data is corrupt (data after the zeros that end it)"},
      {compressors[1], zeros, ""},
      {compressors[2], zeros, "its zstd data is corrupt ("},
  };
  const std::string expected = run({convert, "--check", plain}).out.substr(plain.size());
  for (const padding_case& p : cases) {
    if (!cascade::can_decompress(p.c.name)) continue;
    SCOPED_TRACE(std::string(p.c.name) + " + " + std::to_string(p.after.size()));
    const std::string packed = dir.file(std::string("padded.txt") + p.c.suffix);
    compress(p.c, plain, packed);
    write_file(packed, read_file(packed) + p.after);
    const auto r = run({convert, "--check", packed});
    if (*p.says == 0) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out, packed + expected);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.out.find(p.says), std::string::npos) << r.out;
    }
  }
}

// In a memory cgroup that cannot hold the text, a compressed file is
// streamed, not held in memory until the kernel kills the process: the
// budget comes from the cgroup's limit (skipped where no v1 memory cgroup
// can be made: not root, v2 only).
TEST(CompressedInput, AFileLargerThanTheCgroupAllowsIsStreamed) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory does not fit the cgroup's 48 MB";
#endif
  namespace fs = std::filesystem;
  const fs::path group = "/sys/fs/cgroup/memory/cascade-test-" + std::to_string(::getpid());
  std::error_code failed;
  if (!fs::create_directory(group, failed)) GTEST_SKIP() << "no v1 memory cgroup can be made here";
  write_file((group / "memory.limit_in_bytes").string(), "50331648\n");  // 48 MB
  temp_dir dir;
  const std::string packed = dir.file("big.txt.gz");
  // 120 MB of text, a few hundred KB packed.
  ASSERT_EQ(
      run({"/bin/sh", "-c",
           "{ printf '#\\n0.5 100 100 100 2 2\\n'; yes '1 2 3 2 1 1 2 1' | head -n 7500000; } | gzip -1 > '" +
               packed + "'"})
          .status,
      0);
  const std::string procs = (group / "cgroup.procs").string();
  const test_support::process_options in_group{.cwd = {}, .in_child = [procs] {
                                                 const std::string pid = std::to_string(::getpid()) + "\n";
                                                 const int fd = ::open(procs.c_str(), O_WRONLY);
                                                 if (fd < 0 || ::write(fd, pid.data(), pid.size()) < 0)
                                                   _exit(99);
                                                 ::close(fd);
                                               }};
  const auto r = run({convert, "--check", packed}, in_group);
  EXPECT_EQ(r.signal, 0) << "killed: the text was held in memory";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, packed + ": ok (7500000 records, ntypes 2, npara 2)\n");
  // Converted, its text goes on past the budget in an unnamed file of the
  // output's folder, which leaves no trace. (Not under the address checker,
  // whose quarantine keeps the freed buffers of the whole run.)
#if defined(__SANITIZE_ADDRESS__)
  fs::remove(group, failed);
  return;
#endif
  const std::string out = dir.file("out/big.txt");
  fs::create_directory(dir.file("out"));
  const auto converted = run({convert, "-q", "-o", out, packed}, in_group);
  fs::remove(group, failed);
  EXPECT_EQ(converted.signal, 0) << "killed: the text was held in memory";
  EXPECT_EQ(converted.status, 0) << converted.out << converted.err;
  const auto lines = run({"/bin/sh", "-c", "wc -l < '" + out + "'; ls -A '" + dir.file("out") + "'"});
  EXPECT_EQ(lines.out, "7500004\nbig.txt\n");  // the header, then one line a record
}

}  // namespace

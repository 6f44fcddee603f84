// cascade-convert run as a user runs it, on real files in a scratch folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/files/file_replace.hpp>
#include "support/generated_cascade.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run;
using test_support::temp_dir;
using test_support::write_file;

// The three macros expand to string literals set by the build. `example` holds a path, not the
// file's text: the tool rewrites its input in place, so each test copies the example into its own
// scratch folder and converts the copy.
const std::string tool = CASCADE_CONVERT_BIN;
const std::string example = std::string(CASCADE_EXAMPLES_DIR) + "/cascade.txt";
const std::string expected_dir = CASCADE_TEST_DATA_DIR;

// The line the tool prints on standard output once an input is accepted and before the new content
// is written. A failed write therefore shows this line followed by an ERROR line, while a rejected
// input shows no notice.
std::string notice(const std::string& path) {
  return "creating configuration input file format = " + path + "\n";
}

// The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits.
// `st` starts zeroed, so a failed stat yields 0, which matches no mode expected here.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A cascade file of `records` records, big enough to take a while to write.
std::string big_cascade(std::uint64_t records) {
  return test_support::generated_cascade({.records = records});
}

// Runs the tool as an unprivileged user; as root, through setpriv.
test_support::process_result run_unprivileged(const std::string& path) {
  // Root passes the kernel's permission checks, so the refusals tested below would not occur under
  // it. Clearing the supplementary groups matters too, since one of them could still grant access.
  if (::geteuid() != 0) return run({tool, path});
  return run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool, path});
}

TEST(ConvertTool, ConvertsTheBundledExample) {
  temp_dir dir;
  const std::string path = dir.file("cascade.txt");
  fs::copy_file(example, path);
  ::chmod(path.c_str(), 0640);
  const auto r = run({tool, path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, notice(path));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(path), read_file(expected_dir + "/cascade.expected"));
  // The 0640 was set explicitly: with the common umask of 022 a newly created file would typically
  // get 0644, so a replacement that did not carry the mode over would show here.
  EXPECT_EQ(mode_of(path), 0640u);
  // The listing includes names that begin with a dot, so this equality also shows that no
  // temporary file stayed behind.
  EXPECT_EQ(dir.listing(), "cascade.txt");
}

TEST(ConvertTool, RelativePathIsPrintedAsGiven) {
  temp_dir dir;
  fs::copy_file(example, dir.file("c.txt"));
  const auto r = run({tool, "c.txt"}, {.cwd = dir.path().string(), .in_child = {}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, notice("c.txt"));
  EXPECT_EQ(read_file(dir.file("c.txt")), read_file(expected_dir + "/cascade.expected"));
}

TEST(ConvertTool, RejectedInputLeavesEverythingAsItWas) {
  temp_dir dir;
  // Each pair is an input and its exact output. A null message means that only the form is
  // checked: one line that starts with ERROR and the path. In the first case the header's last two
  // numbers, 3 and 2, come back in the message as ntypes 3 and npara 2.
  const std::pair<const char*, const char*> cases[] = {
      {"#\n0 1 1 1 3 2\n", "ERROR: npara = 2 ntypes =3 npara>=ntypes\n nparamerters>=ntypes+1\n"},
      {"#\n0 1 1 1 2 2\n1 1 1 1 1 3.5\n",
       "ERROR:paramter type(=3.5) is larger than max allowed 3 in Line 1\n"},
      {"no hash at all\n1 2 3\n", nullptr},
      {"#\n0 1 1 1 2 2\n1 1 1 1 1 1\n1 1 oops 0\n", nullptr},
      {"#\n0 1 1 1 2 2\n1 1 1 3 1 1\n", nullptr},
  };
  for (auto [text, message] : cases) {
    const std::string path = dir.file("input.txt");
    write_file(path, text);
    const auto r = run({tool, path});
    EXPECT_EQ(r.status, 1) << text;
    if (message != nullptr) {
      EXPECT_EQ(r.out, message);
    } else {
      EXPECT_EQ(r.out.rfind("ERROR: " + path, 0), 0u) << r.out;
      // The first newline must also be the last character. With empty output both sides would wrap
      // to npos and agree, so it is the prefix check above that catches that case.
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    }
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(dir.listing(), "input.txt");
  }
}

TEST(ConvertTool, UnopenableFileIsSilent) {
  temp_dir dir;
  const auto r = run({tool, dir.file("missing.txt")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.listing(), "");
}

TEST(ConvertTool, FolderIsAReadError) {
  temp_dir dir;
  // A folder can be opened read-only; it is the read that fails, with EISDIR. That is why this
  // case prints a message while a file that cannot be opened stays silent.
  const auto r = run({tool, dir.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ERROR: " + dir.path().string() + ": cannot read the file: Is a directory\n");
}

// Status 2 is for a wrong command line; status 1 is for a file that could not be converted.
TEST(ConvertTool, NoArgumentIsAUsageError) {
  const auto r = run({tool});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cascade-convert: no file given\nTry 'cascade-convert --help' for more information.\n");
}

TEST(ConvertTool, SymbolicLinkIsFollowed) {
  temp_dir dir;
  fs::create_directory(dir.path() / "data");
  const std::string target = dir.file("data/real.txt");
  fs::copy_file(example, target);
  ::chmod(target.c_str(), 0604);
  fs::create_symlink("data/real.txt", dir.path() / "link.txt");
  const auto r = run({tool, dir.file("link.txt")});
  EXPECT_EQ(r.status, 0) << r.out;
  // Renaming a new file onto the link's own name would turn the link into a regular file and leave
  // the target unconverted. The link must survive, and the target must carry the new content and
  // its old mode.
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.txt"));
  EXPECT_EQ(read_file(target), read_file(expected_dir + "/cascade.expected"));
  EXPECT_EQ(mode_of(target), 0604u);
  EXPECT_EQ(dir.listing(), "data link.txt");
}

TEST(ConvertTool, FileTheUserMayNotWriteIsRefused) {
  temp_dir dir;
  ::chmod(dir.path().c_str(), 0777);  // the folder would allow a rename
  const std::string path = dir.file("theirs.txt");
  fs::copy_file(example, path);
  ::chmod(path.c_str(), ::geteuid() == 0 ? 0644 : 0444);
  // Both modes deny writing to whoever runs the tool: as root the file belongs to root and 0644
  // gives uid 65534 read access only; otherwise the owner's own write bit is missing under 0444.
  // Replacing by rename needs only the folder's permission, so the refusal has to come from the
  // file's own.
  const auto r = run_unprivileged(path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, notice(path) + "ERROR: " + path +
                       ": cannot write the file: Permission denied; the file is left as it was\n");
  EXPECT_EQ(read_file(path), read_file(example));
  EXPECT_EQ(dir.listing(), "theirs.txt");
}

TEST(ConvertTool, WritableFileInReadOnlyFolderIsRefused) {
  temp_dir dir;
  const std::string folder = dir.file("ro");
  fs::create_directory(folder);
  const std::string path = folder + "/mine.txt";
  fs::copy_file(example, path);
  ::chmod(path.c_str(), 0666);
  // Under root the folder and file are handed to uid 65534, the user the tool will run as, and the
  // scratch folder is opened for traversal. The only obstacle left is then the folder's 0555 mode,
  // which forbids creating the new file.
  if (::geteuid() == 0) {
    ::chmod(dir.path().c_str(), 0755);
    ::chown(folder.c_str(), 65534, 65534);
    ::chown(path.c_str(), 65534, 65534);
  }
  ::chmod(folder.c_str(), 0555);
  // The folder gets its write bit back straight after this run, because an ordinary user could not
  // delete the file inside it during cleanup otherwise.
  const auto r = run_unprivileged(path);
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind(notice(path) + "ERROR: " + path + ": cannot create a new file in its folder", 0), 0u)
      << r.out;
  EXPECT_EQ(read_file(path), read_file(example));
}

TEST(ConvertTool, FullDiskLeavesTheOriginal) {
  temp_dir dir;
  const std::string path = dir.file("big.txt");
  const std::string text = big_cascade(20000);
  write_file(path, text);
  const auto r = run({tool, path}, {.cwd = {}, .in_child = [] {
                                      // The limit is set in the child, so the test process can
                                      // still write freely. The conversion must exceed 100000
                                      // bytes for the write to fail; with far fewer records it
                                      // could fit and the run would succeed.
                                      const rlimit limit{100000, 100000};
                                      ::setrlimit(RLIMIT_FSIZE, &limit);
                                    }});
  EXPECT_EQ(r.status, 1);
  // Passing RLIMIT_FSIZE raises SIGXFSZ, whose default action kills the process. No signal here
  // means the tool lived on to see the write fail and report it.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, notice(path) + "ERROR: " + path +
                       ": cannot write the new content: File too large; the file is left as it was\n");
  EXPECT_EQ(read_file(path), text);
  EXPECT_EQ(dir.listing(), "big.txt");
}

TEST(ConvertTool, FullDiskThroughPrlimit) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
  temp_dir dir;
  const std::string path = dir.file("big.txt");
  const std::string text = big_cascade(20000);
  write_file(path, text);
  const auto r = run({"/usr/bin/prlimit", "--fsize=65536", tool, path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(path), text);
  EXPECT_EQ(dir.listing(), "big.txt");
}

// Whenever the process dies, the file is the original or the whole
// conversion, never a part of it.
TEST(ConvertTool, KillDuringTheWriteNeverLeavesAPart) {
  temp_dir dir;
  const std::string text = big_cascade(400000);
  const std::string reference = dir.file("reference.txt");
  write_file(reference, text);
  // An undisturbed run supplies the exact bytes of a complete conversion. The reference is then
  // removed so that the listings below hold only the file under test.
  ASSERT_EQ(run({tool, reference}).status, 0);
  const std::string converted = read_file(reference);
  fs::remove(reference);

  const std::string path = dir.file("cascade.txt");
  int originals = 0;
  int conversions = 0;
  for (int delay_ms : {0, 5, 20, 40, 60, 80, 100, 130, 160, 200, 300}) {
    for (int sig : {SIGKILL, SIGTERM}) {
      // Written afresh for each run, since the previous one may have finished its conversion, and
      // a converted file is rejected as input.
      write_file(path, text);
      test_support::run_while({tool, path}, std::chrono::milliseconds(delay_ms),
                              [sig](pid_t pid) { ::kill(pid, sig); });
      const std::string now = read_file(path);
      ASSERT_TRUE(now == text || now == converted) << "delay " << delay_ms << " ms: a partial file";
      (now == text ? originals : conversions) += 1;
      // A SIGKILL in the moment between the new file's naming and its move
      // into place leaves that name: a whole file, either content.
      if (const std::string left = dir.listing(); sig == SIGKILL && left != "cascade.txt") {
        // The dot sorts first, so the listing reads as the temporary name, a space, then
        // cascade.txt; cutting at the first space gives the leftover's name. SIGTERM gets no such
        // allowance and must pass the plain listing check below.
        ASSERT_TRUE(left.starts_with(".cascade.txt.") && left.ends_with(".tmp cascade.txt")) << left;
        const std::string named = dir.file(left.substr(0, left.find(' ')));
        const std::string held = read_file(named);
        EXPECT_TRUE(held == text || held == converted) << "delay " << delay_ms << " ms: a partial file left";
        fs::remove(named);
      }
      EXPECT_EQ(dir.listing(), "cascade.txt") << "delay " << delay_ms << " ms, signal " << sig;
    }
  }
  // At least one run must have been stopped before the replacement, or the test interrupted
  // nothing. Conversions are only recorded, because how many finish within the delays depends on
  // the machine.
  EXPECT_GT(originals, 0);
  RecordProperty("originals", originals);
  RecordProperty("conversions", conversions);
}

TEST(ConvertTool, FileChangedAfterReadingIsNotReplaced) {
  temp_dir dir;
  const std::string path = dir.file("live.txt");
  fs::copy_file(example, path);
  // The library is called directly because a run of the tool offers no point between reading and
  // replacing at which to change the file. `read->source` carries what was noted at reading time
  // into replace_file, which refuses once the file no longer matches.
  auto read = cascade::read_cascade_file(path);
  ASSERT_TRUE(read.ok());
  write_file(path, read_file(example) + "1 1 1 0\n");  // another process appends
  const cascade::status replaced = cascade::replace_file(path, read->source, [](cascade::block_writer& out) {
    out.put("new content");
    return cascade::status{};
  });
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(cascade::message(replaced.error()),
            "ERROR: " + path + ": the file changed after it was read; it is left as it is, not converted");
  EXPECT_EQ(read_file(path), read_file(example) + "1 1 1 0\n");
  EXPECT_EQ(dir.listing(), "live.txt");
}

// The rewrite keeps ACLs and extended attributes: an ACL that keeps the
// group out must not become the plain bits' group access.
TEST(ConvertTool, KeepsAclsAndExtendedAttributes) {
  if (::access("/usr/bin/setfacl", X_OK) != 0 || ::access("/usr/bin/setfattr", X_OK) != 0) {
    GTEST_SKIP() << "needs setfacl and setfattr (Debian acl, attr)";
  }
  temp_dir dir;
  const std::string path = dir.file("a.txt");
  fs::copy_file(example, path);
  const auto shell = [&](const std::string& command) {
    return run({"/bin/sh", "-c", command}, {.cwd = dir.path().string(), .in_child = {}});
  };
  // The owning group gets nothing, while the mask is rw-. With an ACL present, stat shows the mask
  // in the group bits, so copying the mode alone would give the group read and write access it
  // never had.
  ASSERT_EQ(
      shell("setfacl -m g::---,u:nobody:rw-,m::rw- a.txt && setfattr -n user.origin -v run7 a.txt").status,
      0);
  const auto acl_before = shell("getfacl -c a.txt"), attrs_before = shell("getfattr -d a.txt");
  // Makes sure the ACL really took effect; otherwise the before and after comparisons could agree
  // on a file without one.
  ASSERT_NE(acl_before.out.find("user:nobody:rw-"), std::string::npos) << acl_before.out;
  const auto r = run({tool, path});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(path), read_file(expected_dir + "/cascade.expected"));
  EXPECT_EQ(shell("getfacl -c a.txt").out, acl_before.out);
  EXPECT_EQ(shell("getfattr -d a.txt").out, attrs_before.out);
  EXPECT_EQ(mode_of(path) & 070, 060u);  // the group bits show the ACL's mask, as before
}

// A file whose absolute path is longer than PATH_MAX converts in place from
// a working folder near it: nothing needs the whole path.
TEST(ConvertTool, PathsLongerThanPathMax) {
  temp_dir dir;
  int at = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  const std::string part(200, 'd');
  // Each level adds 201 bytes with its slash, so 25 levels give 5025, above Linux's PATH_MAX of
  // 4096. Only one descriptor is held, and each call names a single component relative to it, so
  // no call is given the long path.
  for (int level = 0; level < 25; ++level) {  // about 5,000 bytes of path
    ASSERT_EQ(::mkdirat(at, part.c_str(), 0700), 0);
    const int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
  }
  const std::string text = read_file(example);
  const int out = ::openat(at, "a.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(out);
  // The child enters the folder through the inherited descriptor, since `cwd` would need a path
  // too long to pass.
  const auto r = run({tool, "a.txt"}, {.cwd = {}, .in_child = [at] { ::fchdir(at); }});
  EXPECT_EQ(r.status, 0) << r.out;
  char got[4096] = {};
  const int in = ::openat(at, "a.txt", O_RDONLY);
  const ssize_t n = ::read(in, got, sizeof got);
  ::close(in);
  // A failed read returns -1; clamping it to 0 gives an empty string that fails the comparison,
  // where the bare cast would give an enormous length.
  EXPECT_EQ(std::string(got, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            read_file(expected_dir + "/cascade.expected"));
  ::close(at);
  // temp_dir cannot remove what it cannot name: take the chain apart here.
  const auto rm = run({"/bin/sh", "-c", "rm -rf " + part}, {.cwd = dir.path().string(), .in_child = {}});
  EXPECT_EQ(rm.status, 0);
}

}  // namespace

// The permission bits of what a replacement makes: a new file and a new
// folder get what the umask leaves, however many threads create at once,
// and the umask itself is never changed on the way.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <cascade/files/file_replace.hpp>
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::temp_dir;
using test_support::write_file;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The umask as the kernel reports it, read without setting it.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  ADD_FAILURE() << "no Umask line in /proc/self/status";
  return 0;
}

// Sets the process's umask for one test and puts the old one back.
class with_umask {
 public:
  explicit with_umask(mode_t mask) : old_(::umask(mask)) {}
  ~with_umask() { ::umask(old_); }
  with_umask(const with_umask&) = delete;
  with_umask& operator=(const with_umask&) = delete;

 private:
  mode_t old_;
};

cascade::status write_text(cascade::block_writer& out) {
  out.put_text("0\n");
  return {};
}

TEST(FileModes, NewFilesAndFoldersGetWhatTheUmaskLeavesAtAnyNumberOfThreads) {
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}, mode_t{002}}) {
    for (const unsigned threads : {1u, 2u, 16u}) {
      SCOPED_TRACE("umask " + std::to_string(mask) + ", " + std::to_string(threads) + " threads");
      const with_umask set(mask);
      temp_dir dir;
      const std::string out = dir.file("out");
      write_file(dir.file("old.txt"), "old\n");
      ::chmod(dir.file("old.txt").c_str(), 0604);
      constexpr int per_thread = 12;
      std::vector<std::thread> pool;
      for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
          for (int i = 0; i < per_thread; ++i) {
            const std::string name = std::to_string(t) + "-" + std::to_string(i);
            EXPECT_TRUE(cascade::replace_file(dir.file(name + ".txt"), {}, write_text));
            cascade::file_replacement below;
            ASSERT_TRUE(below.begin_beneath(out, "a" + name + "/b/c.txt"));
            ASSERT_TRUE(write_text(below.out()));
            EXPECT_TRUE(below.commit());
            if (i == 0) {
              EXPECT_TRUE(cascade::replace_file(dir.file("old.txt"), {}, write_text));
            }
          }
        });
      }
      for (std::thread& t : pool) t.join();
      EXPECT_EQ(current_umask(), mask);
      EXPECT_EQ(mode_of(dir.file("old.txt")), 0604u);  // a replaced file keeps its own bits
      EXPECT_EQ(mode_of(out), 0777u & ~mask);
      for (unsigned t = 0; t < threads; ++t) {
        for (int i = 0; i < per_thread; ++i) {
          const std::string name = std::to_string(t) + "-" + std::to_string(i);
          EXPECT_EQ(mode_of(dir.file(name + ".txt")), 0666u & ~mask) << name;
          EXPECT_EQ(mode_of(out + "/a" + name), 0777u & ~mask) << name;
          EXPECT_EQ(mode_of(out + "/a" + name + "/b"), 0777u & ~mask) << name;
          EXPECT_EQ(mode_of(out + "/a" + name + "/b/c.txt"), 0666u & ~mask) << name;
        }
      }
    }
  }
}

// A folder's default ACL decides a new file's bits in place of the umask,
// as it does for any program's new file.
TEST(FileModes, ANewFileInAFolderWithADefaultAclGetsItsBits) {
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "needs setfacl (Debian acl)";
  const with_umask set(022);
  temp_dir dir;
  const auto r = test_support::run({"/usr/bin/setfacl", "-d", "-m", "u::rw,g::r,o::-", dir.path().string()});
  if (r.status != 0) GTEST_SKIP() << "no ACLs here: " << r.err;
  ASSERT_TRUE(cascade::replace_file(dir.file("new.txt"), {}, write_text));
  EXPECT_EQ(mode_of(dir.file("new.txt")), 0640u);
}

}  // namespace

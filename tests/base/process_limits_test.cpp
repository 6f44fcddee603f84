// The memory a process may use, read from cgroup and /proc trees laid out
// in a scratch folder as the kernel lays them out, and from a live one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/process_limits.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using cascade::detail::memory_allowed;
using test_support::temp_dir;

// Parent folders are made here because the trees are several levels deep. A folder that already
// exists is no error, so several files can go into one.
void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  test_support::write_file(file.string(), text);
}

// 64-bit, because 8192 * mib is 8589934592, past what 32 bits hold.
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// Each case builds its own tree and expects the smallest of its sources. In the second case the
// leaf says max, so the parent's 2147483648 bytes (2048 MiB) decide; in the third the leaf's
// 734003200 (700 MiB) is below its parent's.
TEST(MemoryLimit, TheLowestOfTheCgroupsTheAddressLimitAndWhatIsAvailable) {
  struct limit_case {
    const char* name;
    std::string cgroup;                                      // /proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> files;  // below sys/fs/cgroup
    // Handed to memory_allowed as an argument, not written into the tree; empty means no such
    // limit.
    std::optional<std::uint64_t> address_limit;
    std::uint64_t expected;
  };
  // 2^63 - 4096: v1 shows "no limit" as a huge number, not as the word max. It is above the
  // available memory, so its case expects 8192 MiB.
  const std::string unlimited_v1 = "9223372036854771712\n";
  const limit_case cases[] = {
      {"no cgroup limit", "0::/user.slice/job\n", {{"user.slice/job/memory.max", "max\n"}}, {}, 8192 * mib},
      {"v2, a limit above the leaf",
       "0::/slurm/uid_1/job_7\n",
       {{"slurm/uid_1/job_7/memory.max", "max\n"}, {"slurm/uid_1/memory.max", "2147483648\n"}},
       {},
       2048 * mib},
      {"v2 leaf below its parent",
       "0::/a/b\n",
       {{"a/b/memory.max", "734003200\n"}, {"a/memory.max", "2147483648\n"}},
       {},
       700 * mib},
      {"v1",
       "5:memory:/slurm/job_3\n0::/\n",
       {{"memory/slurm/job_3/memory.limit_in_bytes", "734003200\n"}},
       {},
       700 * mib},
      {"v1 with other controllers, unlimited",
       "4:cpu,memory:/x\n",
       {{"memory/x/memory.limit_in_bytes", unlimited_v1}, {"memory/memory.limit_in_bytes", unlimited_v1}},
       {},
       8192 * mib},
      {"v1 seen from inside a container (its path is the mount's root)",
       "4:memory:/process_api/1234\n",
       {{"memory/memory.limit_in_bytes", "1073741824\n"}},
       {},
       1024 * mib},
      {"an address-space limit lower still",
       "0::/a\n",
       {{"a/memory.max", "2147483648\n"}},
       512 * mib,
       512 * mib},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so that no limit file of an earlier case is found.
    temp_dir root;
    // 8388608 kB is 8192 MiB, the result where nothing else is lower. The total is twice that, so
    // taking it by mistake would fail the unlimited cases.
    put(root.path() / "proc/meminfo", "MemTotal:       16777216 kB\nMemAvailable:    8388608 kB\n");
    put(root.path() / "proc/self/cgroup", c.cgroup);
    // The names must stay relative: joining a path that starts with a slash would drop the scratch
    // root.
    for (const auto& [file, text] : c.files) put(root.path() / "sys/fs/cgroup" / file, text);
    EXPECT_EQ(memory_allowed(root.path().string(), c.address_limit), c.expected);
  }
  // Nothing to read: nothing known.
  temp_dir empty;
  // An empty optional, not 0, which would mean that no memory is allowed.
  EXPECT_EQ(memory_allowed(empty.path().string(), std::nullopt), std::nullopt);
}

// Room is pids.max less pids.current, the least of all levels: the parent's 20 - 12 = 8 is below
// the leaf's 100 - 4 = 96.
TEST(ThreadLimit, TheLeastRoomOfThePidsCgroupsAndTheUsersLimit) {
  struct room_case {
    const char* name;
    std::string cgroup;
    std::vector<std::pair<std::string, std::string>> files;  // below sys/fs/cgroup
    // Already the room left, not a limit to subtract from: 7 is compared with the cgroup's 60 - 1
    // = 59.
    std::optional<std::uint64_t> user_room;
    // Empty for no limit at all, while 0 is a known limit with no room left, as 6 - 6 in the full
    // case.
    std::optional<std::uint64_t> expected;
  };
  const room_case cases[] = {
      {"no limit", "0::/a\n", {{"a/pids.max", "max\n"}, {"a/pids.current", "3\n"}}, {}, std::nullopt},
      {"v2, the parent's room the least",
       "0::/job/step\n",
       {{"job/step/pids.max", "100\n"},
        {"job/step/pids.current", "4\n"},
        {"job/pids.max", "20\n"},
        {"job/pids.current", "12\n"}},
       {},
       8},
      {"v1, full", "3:pids:/x\n", {{"pids/x/pids.max", "6\n"}, {"pids/x/pids.current", "6\n"}}, {}, 0},
      {"the user's limit lower still",
       "3:pids:/x\n",
       {{"pids/x/pids.max", "60\n"}, {"pids/x/pids.current", "1\n"}},
       7,
       7},
  };
  for (const room_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir root;
    put(root.path() / "proc/self/cgroup", c.cgroup);
    for (const auto& [file, text] : c.files) put(root.path() / "sys/fs/cgroup" / file, text);
    EXPECT_EQ(cascade::detail::threads_allowed(root.path().string(), c.user_room), c.expected);
  }
}

// A child process moved into a real v1 memory cgroup with a limit reads
// that limit (skipped where no such cgroup can be made: not root, v2 only).
TEST(MemoryLimit, AProcessInARealMemoryCgroupReadsItsLimit) {
  // The process id keeps test runs at the same time out of each other's group.
  const fs::path group = "/sys/fs/cgroup/memory/cascade-test-" + std::to_string(::getpid());
  std::error_code failed;
  // With the error code a refusal does not throw. A folder that already exists gives false too,
  // and also skips.
  if (!fs::create_directory(group, failed)) GTEST_SKIP() << "no v1 memory cgroup can be made here";
  test_support::write_file((group / "memory.limit_in_bytes").string(), "314572800\n");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Only the child joins the group, so the test process stays outside its limit and can remove it
  // afterwards.
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    const int procs = ::open((group / "cgroup.procs").c_str(), O_WRONLY);
    const bool moved =
        procs >= 0 && ::write(procs, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    const std::optional<std::uint64_t> allowed = cascade::detail::memory_allowed_now();
    // 0 stands for any failure in the child, so the parent's comparison with 300 MiB fails.
    const std::uint64_t got = moved && allowed ? *allowed : 0;
    [[maybe_unused]] const ssize_t w = ::write(pipe_fds[1], &got, sizeof got);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::uint64_t got = 0;
  // Waits for the child's eight bytes. With the parent's write end closed, a child that dies first
  // gives end of file and n = 0, not a hang.
  const ssize_t n = ::read(pipe_fds[0], &got, sizeof got);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // After waitpid, since a group with a process in it cannot be removed, and before the
  // assertions, since a failed ASSERT returns at once.
  fs::remove(group, failed);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got, 300 * mib);
}

}  // namespace

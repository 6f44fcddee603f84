// An xz file of many blocks is decoded on at most the threads asked for:
// liblzma's threads, counted in /proc while the decoding is under way.
#include <cascade/files/decompress.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <cascade/base/parallel.hpp>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

std::size_t threads_now() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The most threads this process had while `source` was read to its end.
std::size_t most_while_read(cascade::input_source& source) {
  std::vector<char> buffer(1 << 16);
  std::size_t most = threads_now();
  while (source.read(buffer.data(), buffer.size()) > 0) most = std::max(most, threads_now());
  return most;
}

TEST(Decompress, XzBlocksAreDecodedOnTheThreadsAskedFor) {
  if (!cascade::can_decompress("xz") || cascade::available_cores() < 8) GTEST_SKIP() << "no xz, or few cores";
  const test_support::temp_dir dir;
  const std::string packed = dir.file("blocks.xz");
  const auto made = test_support::run(
      {"/bin/sh", "-c",
       "head -c 12000000 /dev/urandom | base64 | xz -T8 --block-size=128KiB -c > '" + packed + "'"});
  ASSERT_EQ(made.status, 0) << made.err;
  // Each bound with one thread to spare: a sanitizer may start one of its
  // own meanwhile.
  std::size_t before[3] = {}, most[3] = {};
  const unsigned asked[3] = {1, 3, 0};
  for (int k = 0; k < 3; ++k) {
    const int fd = ::open(packed.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    before[k] = threads_now();
    cascade::input_source source(fd, asked[k]);
    most[k] = most_while_read(source);
    ::close(fd);
  }
  EXPECT_LE(most[0], before[0] + 1 + 1);
  EXPECT_LE(most[1], before[1] + 3 + 1);
  EXPECT_GT(most[2], before[2] + 3 + 1) << "one a core, where none is asked for";
}

}  // namespace

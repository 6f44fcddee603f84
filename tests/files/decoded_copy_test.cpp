// A compressed file decoded once into a copy within a memory budget that
// the files decoded at once share: past it, on into an unnamed file in the
// folder given, or handed back with the decoder for the rest.
#include <cascade/files/decompress.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <cascade/base/memory_budget.hpp>
#include <cascade/files/unique_fd.hpp>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using cascade::memory_budget;

// Everything `fd` reads from where it stands.
std::string rest_of(int fd) {
  std::string text;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

std::string rest_of(cascade::byte_source& source) {
  std::string text;
  std::vector<char> buffer(1 << 16);
  for (std::ptrdiff_t n; (n = source.read(buffer.data(), buffer.size())) > 0;)
    text.append(buffer.data(), static_cast<std::size_t>(n));
  return text;
}

TEST(MemoryBudget, SharesNeverTakeMoreThanTheTotalAndGiveItBack) {
  memory_budget budget(1000);
  {
    memory_budget::share a(budget), b(budget);
    EXPECT_TRUE(a.grow(600));
    EXPECT_FALSE(b.grow(500));  // nothing taken
    EXPECT_TRUE(b.grow(400));
    EXPECT_FALSE(a.grow(1));
    EXPECT_EQ(budget.taken(), 1000u);
    a.release();
    EXPECT_EQ(budget.taken(), 400u);
    memory_budget::share moved = std::move(b);
    EXPECT_EQ(moved.bytes(), 400u);
  }
  EXPECT_EQ(budget.taken(), 0u);
  // Threads that take and give at once never pass it.
  std::vector<std::thread> threads;
  std::atomic<bool> passed{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        memory_budget::share s(budget);
        if (s.grow(300) && budget.taken() > 1000) passed = true;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(passed.load());
  EXPECT_EQ(budget.taken(), 0u);
}

class DecodedCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cascade::can_decompress("gzip")) GTEST_SKIP() << "no gzip";
    // 12 MB of text.
    for (int k = 0; text_.size() < (std::size_t{12} << 20); ++k) text_ += std::to_string(k) + " 1 2 3 1 1\n";
    test_support::write_file(dir_.file("plain.txt"), text_);
    ASSERT_EQ(test_support::run(
                  {"/bin/sh", "-c", "gzip -1 -c '" + dir_.file("plain.txt") + "' > '" + packed() + "'"})
                  .status,
              0);
  }
  [[nodiscard]] std::string packed() const { return dir_.file("packed.gz"); }

  test_support::temp_dir dir_;
  std::string text_;
};

TEST_F(DecodedCopy, WithinTheBudgetItIsHeldInMemory) {
  memory_budget budget(std::uint64_t{64} << 20);
  const cascade::unique_fd fd(::open(packed().c_str(), O_RDONLY | O_CLOEXEC));
  std::optional<cascade::decoded_copy> copy = cascade::decode_copy(fd.get(), budget, -1);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->rest);
  EXPECT_EQ(copy->held.bytes(), text_.size());
  EXPECT_EQ(rest_of(copy->plain.get()), text_);
  copy.reset();
  EXPECT_EQ(budget.taken(), 0u);
}

TEST_F(DecodedCopy, PastTheBudgetItGoesOnInAnUnnamedFileOfTheFolderGiven) {
  memory_budget budget(std::uint64_t{4} << 20);
  const std::string out = dir_.file("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  const cascade::unique_fd folder(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const cascade::unique_fd fd(::open(packed().c_str(), O_RDONLY | O_CLOEXEC));
  std::optional<cascade::decoded_copy> copy = cascade::decode_copy(fd.get(), budget, folder.get());
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->rest);
  EXPECT_EQ(copy->held.bytes(), 0u);  // on disk, not in memory
  EXPECT_EQ(budget.taken(), 0u);
  EXPECT_EQ(rest_of(copy->plain.get()), text_);
  EXPECT_TRUE(std::filesystem::is_empty(out));  // never named
}

TEST_F(DecodedCopy, PastTheBudgetWithNoFolderTheDecoderGoesOnWithTheRest) {
  memory_budget budget(std::uint64_t{4} << 20);
  // Another file's copy holds a quarter of it meanwhile.
  memory_budget::share other(budget);
  ASSERT_TRUE(other.grow(std::uint64_t{1} << 20));
  const cascade::unique_fd fd(::open(packed().c_str(), O_RDONLY | O_CLOEXEC));
  std::optional<cascade::decoded_copy> copy = cascade::decode_copy(fd.get(), budget, -1);
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->rest);
  // Within the budget left, one block of a megabyte past it at most.
  const std::string held = rest_of(copy->plain.get());
  EXPECT_LE(held.size(), (std::size_t{3} << 20) + (std::size_t{1} << 20));
  EXPECT_LE(budget.taken(), std::uint64_t{4} << 20);
  EXPECT_EQ(held + rest_of(*copy->rest), text_);  // every byte once
}

}  // namespace

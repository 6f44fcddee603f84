#include <cascade/base/block_writer.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Keeps each block it is handed; fails the write numbered `fail_at` (from 1).
class recording_sink final : public cascade::output_sink {
 public:
  int write(const char* data, std::size_t size) override {
    if (++calls == fail_at) return ENOSPC;
    blocks.emplace_back(data, size);
    return 0;
  }
  std::vector<std::string> blocks;
  int calls = 0;
  int fail_at = 0;
};

std::string joined(const std::vector<std::string>& blocks) {
  std::string all;
  for (const std::string& b : blocks) all += b;
  return all;
}

}  // namespace

// Pieces smaller than a block are gathered into writes of a block; a piece
// of a block or more goes at once, uncopied, after what was buffered. The
// bytes are those given, in order, whatever the sizes.
TEST(BlockWriter, SmallPiecesAreGatheredIntoBlocksAndLargeOnesGoAtOnce) {
  constexpr std::size_t block = 1000;
  recording_sink sink;
  std::string expected;
  {
    cascade::block_writer out(sink, block);
    const auto piece = [&](std::size_t size, char c) {
      const std::string text(size, c);
      expected += text;
      EXPECT_TRUE(out.write_piece(text));
    };
    out.put_text("header\n");
    expected += "header\n";
    for (int k = 0; k < 30; ++k) piece(170, static_cast<char>('a' + k % 26));
    piece(0, 'x');
    piece(2500, 'L');  // large: after the buffered part, as it is
    piece(999, 'm');
    piece(1000, 'n');
    EXPECT_TRUE(out.flush());
  }
  EXPECT_EQ(joined(sink.blocks), expected);
  for (std::size_t k = 0; k < sink.blocks.size(); ++k) {
    const std::size_t size = sink.blocks[k].size();
    if (size == 2500 || size == 1000) continue;
    // Only a block's last write, before a large piece or at the end, is short.
    EXPECT_TRUE(size == block || k + 1 == sink.blocks.size() || sink.blocks[k + 1].size() >= block)
        << "write " << k << " of " << size << " bytes";
  }
  EXPECT_LE(sink.calls, 12);
}

TEST(BlockWriter, AFailedWriteIsReportedAndLaterPiecesDropped) {
  recording_sink sink;
  sink.fail_at = 2;
  cascade::block_writer out(sink, 100);
  EXPECT_TRUE(out.write_piece(std::string(150, 'a')));
  EXPECT_FALSE(out.write_piece(std::string(150, 'b')));
  EXPECT_FALSE(out.write_piece(std::string(10, 'c')));
  EXPECT_FALSE(out.flush());
  EXPECT_EQ(out.error_number(), ENOSPC);
  EXPECT_EQ(joined(sink.blocks), std::string(150, 'a'));
}

// The data zone of a cascade file as whitespace-separated tokens, each with
// the line it starts on. Works on a caller's buffer in place, or on blocks
// read from a byte_source. The reader's hot loop calls next() and
// next_number() once per token, so those are inline.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <cascade/base/byte_source.hpp>
#include <cascade/base/error.hpp>

namespace cascade::detail {

// The longest token accepted: no number needs more, and the cap keeps
// memory bounded whatever the file holds.
inline constexpr std::size_t max_token = 4096;

inline constexpr std::array<bool, 256> space_table = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\r', '\v', '\f'}) t[c] = true;
  return t;
}();

inline bool is_space(char c) noexcept { return space_table[static_cast<unsigned char>(c)]; }

// Moves `p` past the white space before `end`; returns the line breaks passed.
inline std::int64_t skip_space(const char*& p, const char* end) noexcept {
  std::int64_t lines = 0;
  while (p != end && is_space(*p)) lines += *p++ == '\n';
  return lines;
}

class token_stream {
 public:
  explicit token_stream(std::string_view text) noexcept;
  // `total_size` is what the source will give in all, or -1 if unknown.
  token_stream(byte_source& source, std::int64_t total_size);

  // Skips the comment zone. False when no line holds '#', or on a fault:
  // a read error, or a comment zone that is not text (a NUL byte in it, or
  // the first bytes of a compressed file).
  bool skip_comment_zone();
  // The line that ended the comment zone (the first holding '#').
  [[nodiscard]] std::int64_t comment_end_line() const noexcept { return comment_end_line_; }
  // The comment zone skip_comment_zone() passed, its first comment_kept
  // bytes: for readers that look for what a writer noted there.
  static constexpr std::size_t comment_kept = std::size_t{64} << 10;
  [[nodiscard]] const std::string& comment() const noexcept { return comment_; }
  // Up to the first 64 bytes of the input, as far as it has been read.
  [[nodiscard]] std::string_view head() const noexcept { return {head_.data(), head_size_}; }

  enum class token_result { token, end, failed };

  // The next token, or the end of the data zone.
  token_result next(std::string_view& token) {
    // Fast path: the token lies wholly inside the current block.
    const std::int64_t previous_line = token_line_;
    const char* p = pos_;
    line_ += skip_space(p, end_);
    const char* const start = p;
    while (p != end_ && !is_space(*p)) ++p;
    token_line_ = line_;
    if (p != end_ && static_cast<std::size_t>(p - start) <= max_token) {
      pos_ = p;
      token = std::string_view(start, static_cast<std::size_t>(p - start));
      return token_result::token;
    }
    pos_ = start;
    return next_across_blocks(token, previous_line);
  }

  enum class number_status { number, other, end };

  // The next token as a number: read in place by `scan` when it lies inside
  // the block and `scan` takes it whole, otherwise split off as a token and
  // read by `parse`. `token` is the token's text either way.
  template <class T, auto scan, auto parse>
  number_status next_number(T& value, std::string_view& token) {
    const char* p = pos_;
    line_ += skip_space(p, end_);
    const char* const stop = scan(p, end_, value);
    if (stop != nullptr && stop != end_ && is_space(*stop) &&
        static_cast<std::size_t>(stop - p) <= max_token) {
      token = std::string_view(p, static_cast<std::size_t>(stop - p));
      token_line_ = line_;
      line_ += *stop == '\n';
      pos_ = stop + 1;  // the separator, so the next call starts on its token
      return number_status::number;
    }
    pos_ = p;
    if (next(token) != token_result::token) return number_status::end;
    return parse(token, value) ? number_status::number : number_status::other;
  }

  // Skips white space up to the next token and returns its offset from the
  // start of the input (at the end: the input's size).
  std::int64_t next_token_offset();
  // True when nothing but white space is left.
  [[nodiscard]] bool at_data_end() const noexcept { return pos_ == end_ && at_end_; }

  // How the reading stands: why the stream stopped early, if it did, as
  // an error that names no
  // file: a read error (system_error set), a token too long to be a number
  // (at its line), or bytes that no text file holds (a NUL byte, a
  // compressed file's signature: the whole file's fault, at no line).
  [[nodiscard]] const status& reading() const noexcept { return reading_; }
  // The line the last token started on (at the end: the last token's).
  [[nodiscard]] std::int64_t token_line() const noexcept { return token_line_; }
  [[nodiscard]] std::int64_t bytes_read() const noexcept { return bytes_read_; }
  [[nodiscard]] bool source_exhausted() const noexcept { return at_end_; }
  [[nodiscard]] std::int64_t total_size() const noexcept { return total_size_; }
  // Bytes of the input before the current position.
  [[nodiscard]] std::int64_t consumed() const noexcept { return bytes_read_ - (end_ - pos_); }

 private:
  // A token that reaches the end of the block (it may go on in the next
  // one), an over-long token, or the end of the input.
  // `previous_line`: the last token's, which the end of the input keeps
  // (line breaks after it start no line that holds anything).
  [[gnu::noinline]] token_result next_across_blocks(std::string_view& token, std::int64_t previous_line);

  // Moves [keep, end_) to the front of the buffer and reads more after it.
  // False at the end of the input (or on a read error, then in reading_).
  bool refill(const char* keep);
  void keep_head(const char* data, std::size_t size) noexcept;
  // Sets a whole-file fault when the comment zone held a NUL byte or the
  // input starts as a compressed file does; true when it did.
  bool not_text(bool nul_seen);
  void keep_comment(const char* from, const char* to);

  byte_source* source_ = nullptr;
  std::size_t block_size_ = 0;
  std::unique_ptr<char[]> buffer_;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  bool at_end_ = false;
  std::int64_t line_ = 1;
  std::int64_t token_line_ = 1;
  std::int64_t bytes_read_ = 0;
  std::int64_t total_size_ = -1;
  std::int64_t comment_end_line_ = 0;
  std::string comment_;
  // The input's first bytes, which tell a compressed file or a converted one.
  std::array<char, 64> head_{};
  std::size_t head_size_ = 0;
  status reading_;
};

}  // namespace cascade::detail

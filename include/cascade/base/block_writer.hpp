// Text output gathered in one large buffer and handed on in blocks, so that
// writers make one system call per megabyte rather than one per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <cascade/base/number_text.hpp>

namespace cascade {

// Receives the blocks. write() takes the whole block and returns 0, or
// the errno of what failed.
class output_sink {
 public:
  virtual ~output_sink() = default;
  virtual int write(const char* data, std::size_t size) = 0;
};

// Keeps everything in memory.
class string_sink final : public output_sink {
 public:
  int write(const char* data, std::size_t size) override {
    text.append(data, size);
    return 0;
  }
  std::string text;
};

class block_writer {
 public:
  // Bytes that may be written after each call to room() or reserve()
  // without checking. Writers that put several numbers per reservation
  // assert that their longest line fits.
  static constexpr std::size_t slack = 512;

  // Block sizes: large for files, small for text that stays in memory.
  static constexpr std::size_t file_block = std::size_t{1} << 20;
  static constexpr std::size_t memory_block = std::size_t{64} << 10;

  explicit block_writer(output_sink& sink, std::size_t block = file_block)
      : sink_(sink), block_(block), buffer_(std::make_unique_for_overwrite<char[]>(block + slack)) {
    cursor_ = buffer_.get();
  }
  block_writer(const block_writer&) = delete;
  block_writer& operator=(const block_writer&) = delete;

  // Makes room for at least `slack` more bytes.
  void room() {
    if (static_cast<std::size_t>(cursor_ - buffer_.get()) >= block_) flush();
  }

  // For hot loops: room for `slack` bytes at the returned pointer, to be
  // written through a local pointer (which the compiler can keep in a
  // register) and handed back with commit().
  char* reserve() {
    room();
    return cursor_;
  }
  void commit(char* end) noexcept { cursor_ = end; }

  // These write within the room that room() made.
  void put(char c) noexcept { *cursor_++ = c; }
  void put(std::string_view text) noexcept {  // at most `slack` characters
    std::memcpy(cursor_, text.data(), text.size());
    cursor_ += text.size();
  }
  void put_g(double value) noexcept { cursor_ = format_g(cursor_, value); }
  void put_int(std::int64_t value) noexcept { cursor_ = format_int(cursor_, value); }

  // Text of any length; makes room itself.
  void put_text(std::string_view text);

  // A piece formatted elsewhere, after what is buffered: a block or more
  // goes to the sink as it is, without a copy; a smaller one is gathered in
  // the buffer with the pieces around it, as each call to the sink costs
  // (a file's write updates its times, every call). False once any write
  // has failed.
  bool write_piece(std::string_view text);

  // Hands the buffer to the sink. False once any write has failed; later
  // output is then dropped.
  bool flush();
  [[nodiscard]] bool ok() const noexcept { return ok_; }
  [[nodiscard]] int error_number() const noexcept { return errno_; }

 private:
  output_sink& sink_;
  std::size_t block_;
  std::unique_ptr<char[]> buffer_;
  char* cursor_;
  bool ok_ = true;
  int errno_ = 0;
};

namespace detail {

// Copies a short text to `out`; returns one past it.
inline char* put_chars(char* out, std::string_view text) noexcept {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace detail

}  // namespace cascade

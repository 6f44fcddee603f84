// Lines of a text input read in large blocks, with their numbers, for the
// snapshot readers. A line is handed out without its line break (nor a
// carriage return before it) and stays valid until the next call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cascade/base/big_array.hpp>
#include <cascade/base/byte_source.hpp>
#include <cascade/base/error.hpp>
#include <cascade/base/runtime.hpp>

namespace cascade::detail {

// The longest line a snapshot holds: a particle line of a few dozen
// columns takes a few hundred bytes. A longer line (a file that is not a
// snapshot, endless input without line breaks) is refused where it starts,
// so that memory stays bounded whatever the input.
inline constexpr std::size_t max_line_bytes = std::size_t{64} << 10;

// Lines read in pieces are cut into up to this many pieces a thread.
inline constexpr unsigned pieces_per_job = 4;

class line_reader {
 public:
  // Lines read in pieces are read on `run`'s threads.
  line_reader(byte_source& source, std::string file, const runtime& run)
      : source_(source), file_(std::move(file)), run_(run) {}

  [[nodiscard]] const runtime& run() const noexcept { return run_; }

  // The next line into `line`: true, or false at the end (then reading()
  // tells a read error from the end of the input).
  bool next(std::string_view& line);
  // Up to `n` lines from where the reader stands (blank ones left out),
  // without taking them: what tells the format.
  std::vector<std::string_view> peek(std::size_t n);
  // The input is the plain regular file open on `fd` (not compressed): its
  // lines may be read in pieces on threads.
  void set_plain_file(int fd) noexcept { plain_fd_ = fd; }

  // The next `count` lines on the runtime's threads, when the input is a
  // plain file and they are many: the bytes from here that hold them (the
  // rest of the file may hold more frames) are cut into `pieces` (at most
  // the runtime's jobs() * pieces_per_job) at line breaks, and
  // parse(piece, line_no, line) gets each piece's lines in order on one
  // thread. Returns the number of lines
  // there were (fewer than `count` at the end of the input) or the error of
  // the first line, in file order, that parse refused; afterwards the reader
  // stands after them. Empty when it cannot (the caller reads them one by
  // one).
  using piece_parser = std::function<status(std::size_t piece, std::int64_t line_no, std::string_view line)>;
  // `lines_there` is told the number of lines there are (at most `count`)
  // before any is parsed.
  std::optional<result<std::int64_t>> read_in_pieces(std::int64_t count, std::size_t& pieces,
                                                     const std::function<void(std::int64_t)>& lines_there,
                                                     const piece_parser& parse);

  // The frame being read, for the message about a line too long.
  void set_frame(std::int64_t index) noexcept { frame_ = index; }

  // The line handed out last comes again on the next call.
  void put_back() noexcept { again_ = true; }
  // The line next() handed out last goes back to the input, as if it had
  // not been read: read_in_pieces starts with it.
  void unread() noexcept {
    begin_ = static_cast<std::size_t>(last_.data() - buffer_.data());
    --line_no_;
    last_ = {};
  }

  [[nodiscard]] std::int64_t line_no() const noexcept { return line_no_; }
  [[nodiscard]] const std::string& file() const noexcept { return file_; }
  // How the reading stands: the read error that ended the input, if one did.
  [[nodiscard]] const status& reading() const noexcept { return reading_; }

  // An error about the line handed out last.
  [[nodiscard]] error at_line(std::string what) const { return at(line_no_, std::move(what)); }
  [[nodiscard]] error at(std::int64_t line, std::string what) const {
    error e = make_error(error_kind::rejected, file_, std::move(what));
    e.line = line;
    return e;
  }

 private:
  bool fill();
  // Ends the input with the error about the line after `line`, too long.
  void refuse_long_line(std::int64_t line);
  [[nodiscard]] error long_line(std::int64_t line) const;

  byte_source& source_;
  std::string file_;
  const runtime& run_;
  big_array<char> buffer_ = big_array<char>(std::size_t{1} << 20);  // unset: touched as it is read into
  std::size_t begin_ = 0, end_ = 0;
  bool at_end_ = false;
  bool again_ = false;
  std::string_view last_;
  std::int64_t line_no_ = 0;
  std::int64_t frame_ = 0;
  std::int64_t consumed_ = 0;  // bytes the source has given
  int plain_fd_ = -1;
  status reading_;

  // Ends the reading with "cannot be read" and the system's error `err`.
  result<std::int64_t> cannot_read(int err);
};

// Whitespace-separated fields of `line`, into `fields` (cleared first).
void split_fields(std::string_view line, std::vector<std::string_view>& fields);

}  // namespace cascade::detail

// A large cascade file read in pieces, on several threads at once: the
// header once, then the records piece by piece, each piece starting at a
// record's first token. The piecewise reader of the converter (and of the
// Python module, through read_in_pieces), in bounded memory.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cascade/base/block_writer.hpp>
#include <cascade/base/byte_source.hpp>
#include <cascade/base/error.hpp>
#include <cascade/base/parallel.hpp>
#include <cascade/conversion/config_writer.hpp>
#include <cascade/conversion/convert_file.hpp>
#include <cascade/conversion/record_sink.hpp>
#include <cascade/conversion/run_state.hpp>
#include <cascade/files/compression.hpp>
#include <cascade/files/decompress.hpp>

#include "conversion/cascade_parser.hpp"
#include "conversion/token_stream.hpp"
#include "files/system_calls.hpp"

namespace cascade::detail {

// Pieces of about a megabyte: enough work per piece to keep threads busy,
// small enough that a few in flight per thread stay within tens of MB; a
// smaller file in smaller pieces, four a thread, down to 64 KB.
constexpr std::int64_t piece_size = std::int64_t{1} << 20;
constexpr std::int64_t least_piece_size = std::int64_t{64} << 10;
inline std::int64_t piece_size_for(std::int64_t size, unsigned jobs) noexcept {
  return std::clamp(size / (4 * std::int64_t{std::max(jobs, 1u)}), least_piece_size, piece_size);
}
// Read blocks of a piece's token stream.
constexpr std::int64_t piece_block = std::int64_t{256} << 10;
// A piece's nominal start moves to the next line start within this reach.
constexpr std::int64_t line_reach = std::int64_t{64} << 10;
// Records of more parameters than this keep them outside the record, and
// their lines are far longer than their text in a cascade file.
constexpr std::int32_t wide_record = 8;

// Whether the file open on `fd` is read in pieces: a regular file of
// pieces_threshold bytes or more, not compressed (a compressed one is read
// as a stream, whole). `st` gets its state.
inline bool takes_pieces(int fd, struct stat& st) {
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= pieces_threshold &&
         compression_of(file_head(fd)).empty();
}

// Reads a file from an offset on, without moving the descriptor's offset,
// so that threads can share it.
class pread_source final : public byte_source {
 public:
  pread_source(int fd, std::int64_t offset) noexcept : fd_(fd), offset_(offset) {}
  std::ptrdiff_t read(char* buffer, std::size_t size) override {
    const ssize_t got = detail::system_calls::pread(fd_, buffer, size, offset_);
    if (got > 0) offset_ += got;
    return got;
  }

 private:
  int fd_;
  std::int64_t offset_;
};

// Validates records and forgets them.
class counting_sink final : public streaming_sink {
 public:
  void end_record(defect_class&) override {}
};

// Formats each record as a line of the configuration layout.
class formatting_sink final : public streaming_sink {
 public:
  formatting_sink(const record_formatter& formatter, block_writer& out) noexcept
      : formatter_(formatter), out_(out) {}
  void end_record(defect_class& d) override { formatter_.write(d, out_); }

 private:
  const record_formatter& formatter_;
  block_writer& out_;
};

// The records of a piece: those whose first token lies in [start, stop).
struct piece_result {
  std::int64_t first_token = -1;  // where its first record starts
  std::int64_t next_token = -1;   // where the next piece's first record starts
  std::int64_t records = 0;
  records_end end = records_end::end_of_data;
  bool failed = false;
};

inline piece_result parse_piece(int fd, std::int64_t start, std::int64_t stop, const record_rules& rules,
                                record_sink& sink, std::int64_t first_record_no) {
  pread_source source(fd, start);
  // Blocks no larger than the piece and the line it ends within: a small
  // piece's buffer is small too.
  token_stream tokens(source, std::min(piece_block, stop - start + line_reach) - 1);
  cascade_parser parser(tokens, {});
  parser.use_rules(rules);
  piece_result r;
  r.first_token = start + tokens.next_token_offset();
  if (!tokens.reading()) {
    r.failed = true;
    return r;
  }
  if (r.first_token >= stop) {  // nothing starts here
    r.end = records_end::stop_offset;
    r.next_token = r.first_token;
    return r;
  }
  if (!parser.read_records(sink, first_record_no, stop - start)) {
    r.failed = true;
    return r;
  }
  r.records = parser.records_read();
  r.end = parser.how_records_ended();
  r.next_token = start + tokens.consumed();
  return r;
}

// A large regular file, read in pieces.
class piecewise_file {
 public:
  // `bytes_read`, when given, counts the bytes of the pieces as they are
  // read, for a progress display: the file's size in all, over `passes`
  // passes that each read them all.
  piecewise_file(int fd, std::int64_t size, const std::string& name, const runtime& run,
                 std::atomic<std::int64_t>* bytes_read = nullptr, int passes = 1)
      : fd_(fd),
        size_(size),
        name_(name),
        run_(run),
        jobs_(run.jobs()),
        piece_(piece_size_for(size, jobs_)),
        bytes_read_(bytes_read),
        passes_(std::max(passes, 1)) {}

  // Pieces of at most `bytes` (at least least_piece_size), for a reader
  // whose work per piece grows faster than its bytes. Before plan().
  void limit_pieces(std::int64_t bytes) noexcept {
    piece_ = std::min(piece_, std::max(bytes, least_piece_size));
  }

  // Makes a sink for the records of one piece, read in any order.
  using sink_maker = std::function<std::unique_ptr<record_sink>()>;

  // Reads the header and finds and validates every piece. False when
  // anything is wrong: the caller then takes the whole-file path, which
  // gives the exact message. With `make_sink`, each piece's records also go
  // to a sink it makes, and kept_sinks() holds, after success, those that
  // got the file's records, each record once (unnumbered).
  bool plan(const sink_maker& make_sink = {}) {
    const auto new_sink = [&]() -> std::unique_ptr<record_sink> {
      if (make_sink) return make_sink();
      return std::make_unique<counting_sink>();
    };
    if (!read_header_and_cut()) return false;
    const std::vector<std::int64_t>& starts = starts_;
    const std::int64_t data_start = starts.front();
    guesses_.assign(starts.size(), {});
    sinks_.clear();
    sinks_.resize(starts.size());

    // First pass: every piece from its guessed start, in parallel. A guess
    // that is not where a record starts is corrected below.
    if (jobs_ > 1) {
      parallel_for(starts.size(), run_, [&](std::size_t k) {
        std::unique_ptr<record_sink> sink = new_sink();
        guesses_[k] = read_piece(starts[k], stops_[k], rules_, *sink, 1);
        sinks_[k] = std::move(sink);
      });
    }
    // Stitched in order: each piece starts where the one before it ended.
    std::int64_t at = data_start;
    records_ = 0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      piece_result r = guesses_[k];
      if (jobs_ <= 1 || r.failed || r.first_token != at) {
        sinks_[k] = new_sink();
        r = read_piece(at, stops_[k], rules_, *sinks_[k], records_ + 1);
      }
      if (r.failed) return false;
      pieces_.push_back({at, stops_[k], records_ + 1, r.records});
      records_ += r.records;
      if (r.end != records_end::stop_offset) break;
      at = r.next_token;
    }
    sinks_.resize(pieces_.size());  // the pieces past a terminator hold no record of the file
    return records_ <= max_records;
  }

  [[nodiscard]] std::vector<std::unique_ptr<record_sink>>& kept_sinks() noexcept { return sinks_; }

  // Where plan() found the pieces: a record's first token at `start`, up to
  // (not including) one at `stop`; their records numbered from
  // first_record (1-based).
  struct piece {
    std::int64_t start;
    std::int64_t stop;
    std::int64_t first_record;
    std::int64_t records;
  };
  [[nodiscard]] const std::vector<piece>& pieces() const noexcept { return pieces_; }
  [[nodiscard]] const record_rules& rules() const noexcept { return rules_; }

  // For a reader that uses the pieces as it reads them, in one pass: the
  // header read and the pieces cut, as plan() first does; false as plan()
  // is. Piece k is then read from start(k) up to stop(k), a guess that is
  // right where the piece before it ends at start(k) (parse_piece tells).
  bool cut() { return read_header_and_cut(); }
  [[nodiscard]] std::size_t cut_pieces() const noexcept { return starts_.size(); }
  [[nodiscard]] std::int64_t start(std::size_t k) const noexcept { return starts_[k]; }
  [[nodiscard]] std::int64_t stop(std::size_t k) const noexcept { return stops_[k]; }
  [[nodiscard]] const run_state& header_values() const noexcept { return header_state_; }

 private:
  piece_result read_piece(std::int64_t start, std::int64_t stop, const record_rules& rules, record_sink& sink,
                          std::int64_t first_record_no) {
    piece_result r = parse_piece(fd_, start, stop, rules, sink, first_record_no);
    if (bytes_read_ != nullptr) bytes_read_->fetch_add((stop - start) / passes_, std::memory_order_relaxed);
    return r;
  }

 public:
  [[nodiscard]] file_summary summary() const noexcept {
    return {records_, header_state_.ntypes, header_state_.nparameters};
  }

  // The header's values, defect_count the records found.
  [[nodiscard]] run_state header() const {
    run_state h = header_state_;
    h.defect_count = static_cast<std::int32_t>(records_);
    return h;
  }

  // Second pass for readers: each piece's records to the sink made for it,
  // in parallel. False when a piece no longer reads as planned.
  bool read(const piece_sinks& sink_for) {
    std::atomic<bool> same{true};
    parallel_for(pieces_.size(), run_, [&](std::size_t k) {
      const piece& p = pieces_[k];
      const std::unique_ptr<record_sink> sink = sink_for(p.first_record - 1);
      const piece_result r = read_piece(p.start, p.stop, rules_, *sink, p.first_record);
      if (r.failed || r.records != p.records) same = false;
    });
    return same;
  }

  // How write_once ended.
  enum class once {
    written,        // every record, after a header with the count guessed
    not_valid,      // something is wrong: the whole-file path tells what
    guessed_wrong,  // the count has more or fewer digits than guessed
    interrupted,    // the calling thread's interruption check stopped it
  };

  // Plan and write in one pass, for an output that can be written over:
  // the pieces parsed from their guessed starts and formatted on the
  // threads, a few ahead of the writer, and written in order, each checked
  // to start where the one before it ended (else read again from there).
  // The header goes first, its count guessed from the first piece; when the
  // count has as many digits, `header` gets the true header, of the same
  // length, to be written over it. Records of many parameters take the two
  // passes of plan() and write().
  once write_once(block_writer& out, std::string& header) {
    if (!read_header_and_cut() || header_state_.nparameters > wide_record) return once::not_valid;
    const record_formatter formatter(header_state_.nparameters);
    const auto format = [&](std::int64_t start, std::int64_t stop, std::int64_t first_record) {
      return formatted_piece(start, stop, first_record, formatter);
    };
    std::int64_t at = starts_.front(), guess = 0;
    bool valid = true, ended = false;
    records_ = 0;
    pieces_.clear();
    const auto write_piece = [&](std::size_t k, formatted&& f) {
      if (f.r.failed || f.r.first_token != at) f = format(at, stops_[k], records_ + 1);
      if (f.r.failed || records_ + f.r.records > max_records) {
        valid = false;
        return false;
      }
      if (k == 0) {
        // The count the first piece's records per byte give the file.
        const double per_byte =
            static_cast<double>(f.r.records) / static_cast<double>(std::max<std::int64_t>(1, stops_[0] - at));
        guess = std::llround(per_byte * static_cast<double>(size_ - at));
        write_config_header(header_state_, guess, out);
      }
      pieces_.push_back({at, stops_[k], records_ + 1, f.r.records});
      records_ += f.r.records;
      if (!out.write_piece(f.text)) return false;
      ended = f.r.end != records_end::stop_offset;
      at = f.r.next_token;
      return !ended;
    };
    // Record numbers only name records in messages: a piece from its
    // guessed start counts from 1, and one that fails is read again from
    // its true start (then the whole-file path names the record).
    const auto produce = [&](std::size_t k) -> std::optional<formatted> {
      return format(starts_[k], stops_[k], 1);
    };
    const bool all = ordered_parallel<formatted>(starts_.size(), run_, jobs_ + 2, produce, write_piece);
    if (!valid) return once::not_valid;
    if (!all && !ended && out.ok()) return once::interrupted;
    const auto header_for = [&](std::int64_t count) {
      string_sink text;
      block_writer w(text, block_writer::memory_block);
      write_config_header(header_state_, count, w);
      w.flush();
      return std::move(text.text);
    };
    header = header_for(records_);
    return header.size() == header_for(guess).size() ? once::written : once::guessed_wrong;
  }

  // Second pass: formats the pieces in parallel, a few at a time ahead of
  // the writer, and writes them in order.
  status write(block_writer& out) {
    write_config_header(header_state_, records_, out);
    const record_formatter formatter(header_state_.nparameters);
    if (header_state_.nparameters > wide_record) {
      // A wide record's line is far longer than its text in the file, so a
      // piece's lines could take more memory than the file: they go
      // straight to the writer, in order, on this thread.
      for (const piece& p : pieces_) {
        formatting_sink sink(formatter, out);
        const piece_result r = read_piece(p.start, p.stop, rules_, sink, p.first_record);
        if (!out.ok()) return {};
        if (r.failed || r.records != p.records) {
          return make_error(error_kind::failed, name_, "the file could not be read again in pieces");
        }
      }
      return {};
    }
    auto format = [&](std::size_t k) -> std::optional<std::string> {
      const piece& p = pieces_[k];
      formatted f = formatted_piece(p.start, p.stop, p.first_record, formatter);
      if (f.r.failed || f.r.records != p.records) return std::nullopt;
      return std::move(f.text);
    };
    auto write_out = [&](std::size_t, std::string&& text) { return out.write_piece(text); };
    if (!ordered_parallel<std::string>(pieces_.size(), run_, jobs_ + 2, format, write_out) && out.ok()) {
      return make_error(error_kind::failed, name_, "the file could not be read again in pieces");
    }
    return {};  // a failed write is the writer's to report, with its reason
  }

 private:
  // A piece's records in the configuration layout, and how its reading went.
  struct formatted {
    piece_result r;
    std::string text;
  };
  formatted formatted_piece(std::int64_t start, std::int64_t stop, std::int64_t first_record,
                            const record_formatter& formatter) {
    formatted f;
    string_sink text;
    text.text.reserve(static_cast<std::size_t>(piece_ + piece_ / 2));
    block_writer piece_out(text, block_writer::memory_block);
    formatting_sink sink(formatter, piece_out);
    f.r = read_piece(start, stop, rules_, sink, first_record);
    piece_out.flush();
    f.text = std::move(text.text);
    return f;
  }

  // Reads the header, and sets the pieces' nominal starts, moved to line
  // starts (where records usually begin), and their stops.
  bool read_header_and_cut() {
    pread_source source(fd_, 0);
    token_stream tokens(source, size_);
    cascade_parser parser(tokens, name_);
    if (!parser.read_header(header_state_) || !parser.records_follow()) return false;
    rules_ = parser.rules();
    // Offsets of first tokens are what tell a piece's true start.
    const std::int64_t data_start = tokens.next_token_offset();
    if (!tokens.reading()) return false;
    starts_.assign(1, data_start);
    for (std::int64_t at = data_start + piece_; at < size_; at += piece_) starts_.push_back(at);
    parallel_for(starts_.size() - 1, run_,
                 [&](std::size_t k) { starts_[k + 1] = line_start(starts_[k + 1]); });
    stops_ = std::vector<std::int64_t>(starts_.begin() + 1, starts_.end());
    stops_.push_back(size_);
    return true;
  }

  // The offset just after the first line break at or after `at` within
  // reach, or `at` itself.
  [[nodiscard]] std::int64_t line_start(std::int64_t at) const {
    char buffer[4096];
    for (std::int64_t from = at; from < at + line_reach && from < size_;) {
      const ssize_t got = detail::system_calls::pread(fd_, buffer, sizeof buffer, from);
      if (got <= 0) break;
      if (const void* nl = std::memchr(buffer, '\n', static_cast<std::size_t>(got))) {
        return std::min(size_, from + (static_cast<const char*>(nl) - buffer) + 1);
      }
      from += got;
    }
    return at;
  }

  int fd_;
  std::int64_t size_;
  const std::string& name_;
  const runtime& run_;
  unsigned jobs_;       // run_'s, for the pieces' count
  std::int64_t piece_;  // the pieces' nominal size
  run_state header_state_;
  record_rules rules_;
  std::atomic<std::int64_t>* bytes_read_;
  int passes_;
  std::vector<std::unique_ptr<record_sink>> sinks_;
  std::vector<piece_result> guesses_;
  std::vector<std::int64_t> starts_, stops_;
  std::vector<piece> pieces_;
  std::int64_t records_ = 0;
};

// The npara the header of the file on `fd` declares, or -1 when the header
// is not whole or not valid.
inline std::int32_t declared_parameters(int fd, std::int64_t size) {
  pread_source source(fd, 0);
  token_stream tokens(source, size);
  cascade_parser parser(tokens, {});
  run_state header;
  if (!parser.read_header(header) || !parser.records_follow()) return -1;
  return header.nparameters;
}

}  // namespace cascade::detail

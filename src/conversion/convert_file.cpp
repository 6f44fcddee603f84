#include <cascade/conversion/convert_file.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <cascade/base/parallel.hpp>
#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/config_writer.hpp>
#include <cascade/files/file_replace.hpp>
#include <cascade/files/unique_fd.hpp>
#include "conversion/cascade_parser.hpp"

namespace cascade {

namespace {

using detail::cascade_parser;
using detail::piece_sinks;
using detail::records_end;
using detail::token_stream;

// Pieces of about a megabyte: enough work per piece to keep threads busy,
// small enough that a few in flight per thread stay within tens of MB.
constexpr std::int64_t piece_size = std::int64_t{1} << 20;
// Read blocks of a piece's token stream.
constexpr std::int64_t piece_block = std::int64_t{256} << 10;
// A piece's nominal start moves to the next line start within this reach.
constexpr std::int64_t line_reach = std::int64_t{64} << 10;
// Records of more parameters than this keep them outside the record, and
// their lines are far longer than their text in a cascade file.
constexpr std::int32_t wide_record = 8;

// Reads a file from an offset on, without moving the descriptor's offset,
// so that threads can share it.
class pread_source final : public byte_source {
 public:
  pread_source(int fd, std::int64_t offset) noexcept : fd_(fd), offset_(offset) {}
  std::ptrdiff_t read(char* buffer, std::size_t size) override {
    const ssize_t got = ::pread(fd_, buffer, size, offset_);
    if (got > 0) offset_ += got;
    return got;
  }

 private:
  int fd_;
  std::int64_t offset_;
};

// Validates records and forgets them.
class counting_sink final : public record_sink {
 public:
  defect_class& begin_record(const defect_class& blank) override {
    scratch_ = blank;
    return scratch_;
  }
  void end_record(defect_class&) override {}

 private:
  defect_class scratch_;
};

// Formats each record as a line of the configuration layout.
class formatting_sink final : public record_sink {
 public:
  formatting_sink(const detail::record_formatter& formatter, block_writer& out) noexcept
      : formatter_(formatter), out_(out) {}
  defect_class& begin_record(const defect_class& blank) override {
    scratch_ = blank;
    return scratch_;
  }
  void end_record(defect_class& d) override { formatter_.write(d, out_); }

 private:
  const detail::record_formatter& formatter_;
  block_writer& out_;
  defect_class scratch_;
};

// The records of a piece: those whose first token lies in [start, stop).
struct piece_result {
  std::int64_t first_token = -1;  // where its first record starts
  std::int64_t next_token = -1;   // where the next piece's first record starts
  std::int64_t records = 0;
  records_end end = records_end::end_of_data;
  bool failed = false;
};

piece_result parse_piece(int fd, std::int64_t start, std::int64_t stop, const detail::record_rules& rules,
                         record_sink& sink, std::int64_t first_record_no) {
  pread_source source(fd, start);
  token_stream tokens(source, piece_block - 1);
  cascade_parser parser(tokens, {});
  parser.use_rules(rules);
  piece_result r;
  r.first_token = start + tokens.next_token_offset();
  if (tokens.fault()) {
    r.failed = true;
    return r;
  }
  if (r.first_token >= stop) {  // nothing starts here
    r.end = records_end::stop_offset;
    r.next_token = r.first_token;
    return r;
  }
  if (parser.read_records(sink, first_record_no, stop - start)) {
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
  piecewise_file(int fd, std::int64_t size, const std::string& name, unsigned jobs)
      : fd_(fd), size_(size), name_(name), jobs_(std::max(jobs, 1u)) {}

  // Reads the header and finds and validates every piece. False when
  // anything is wrong: the caller then takes the whole-file path, which
  // gives the exact message.
  bool plan() {
    pread_source source(fd_, 0);
    token_stream tokens(source, size_);
    cascade_parser parser(tokens, name_);
    if (parser.read_header(header_state_) || !parser.records_follow()) return false;
    rules_ = parser.rules();
    // Offsets of first tokens are what tell a piece's true start.
    const std::int64_t data_start = tokens.next_token_offset();
    if (tokens.fault()) return false;

    // Nominal starts, moved to line starts, where records usually begin.
    std::vector<std::int64_t> starts{data_start};
    for (std::int64_t at = data_start + piece_size; at < size_; at += piece_size) starts.push_back(at);
    guesses_.assign(starts.size(), {});
    parallel_for(starts.size() - 1, jobs_, [&](std::size_t k) { starts[k + 1] = line_start(starts[k + 1]); });
    stops_ = std::vector<std::int64_t>(starts.begin() + 1, starts.end());
    stops_.push_back(size_);

    // First pass: every piece from its guessed start, in parallel. A guess
    // that is not where a record starts is corrected below.
    if (jobs_ > 1) {
      parallel_for(starts.size(), jobs_, [&](std::size_t k) {
        counting_sink sink;
        guesses_[k] = parse_piece(fd_, starts[k], stops_[k], rules_, sink, 1);
      });
    }
    // Stitched in order: each piece starts where the one before it ended.
    std::int64_t at = data_start;
    records_ = 0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      piece_result r = guesses_[k];
      if (jobs_ <= 1 || r.failed || r.first_token != at) {
        counting_sink sink;
        r = parse_piece(fd_, at, stops_[k], rules_, sink, records_ + 1);
      }
      if (r.failed) return false;
      pieces_.push_back({at, stops_[k], records_ + 1, r.records});
      records_ += r.records;
      if (r.end != records_end::stop_offset) break;
      at = r.next_token;
    }
    return records_ <= 2147483647;
  }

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
    parallel_for(pieces_.size(), jobs_, [&](std::size_t k) {
      const piece& p = pieces_[k];
      const std::unique_ptr<record_sink> sink = sink_for(p.first_record - 1);
      const piece_result r = parse_piece(fd_, p.start, p.stop, rules_, *sink, p.first_record);
      if (r.failed || r.records != p.records) same = false;
    });
    return same;
  }

  // Second pass: formats the pieces in parallel, a few at a time ahead of
  // the writer, and writes them in order.
  status write(block_writer& out) {
    detail::write_config_header(header_state_, records_, out);
    const detail::record_formatter formatter(header_state_.nparameters);
    if (header_state_.nparameters > wide_record) {
      // A wide record's line is far longer than its text in the file, so a
      // piece's lines could take more memory than the file: they go
      // straight to the writer, in order, on this thread.
      for (const piece& p : pieces_) {
        formatting_sink sink(formatter, out);
        const piece_result r = parse_piece(fd_, p.start, p.stop, rules_, sink, p.first_record);
        if (!out.ok()) return {};
        if (r.failed || r.records != p.records) {
          return make_error(error_kind::failed, name_, "the file could not be read again in pieces");
        }
      }
      return {};
    }
    auto format = [&](std::size_t k) -> std::optional<std::string> {
      const piece& p = pieces_[k];
      string_sink text;
      text.text.reserve(static_cast<std::size_t>(piece_size + piece_size / 2));
      block_writer piece_out(text, block_writer::memory_block);
      formatting_sink sink(formatter, piece_out);
      const piece_result r = parse_piece(fd_, p.start, p.stop, rules_, sink, p.first_record);
      piece_out.flush();
      if (r.failed || r.records != p.records) return std::nullopt;
      return std::move(text.text);
    };
    auto write_out = [&](std::size_t, std::string&& text) { return out.write_through(text); };
    if (!ordered_parallel<std::string>(pieces_.size(), jobs_, jobs_ + 2, format, write_out) && out.ok()) {
      return make_error(error_kind::failed, name_, "the file could not be read again in pieces");
    }
    return {};  // a failed write is the writer's to report, with its reason
  }

 private:
  struct piece {
    std::int64_t start;
    std::int64_t stop;
    std::int64_t first_record;
    std::int64_t records;
  };

  // The offset just after the first line break at or after `at` within
  // reach, or `at` itself.
  [[nodiscard]] std::int64_t line_start(std::int64_t at) const {
    char buffer[4096];
    for (std::int64_t from = at; from < at + line_reach && from < size_;) {
      const ssize_t got = ::pread(fd_, buffer, sizeof buffer, from);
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
  unsigned jobs_;
  run_state header_state_;
  detail::record_rules rules_;
  std::vector<piece_result> guesses_;
  std::vector<std::int64_t> stops_;
  std::vector<piece> pieces_;
  std::int64_t records_ = 0;
};

// The npara the header of the file on `fd` declares, or -1 when the header
// is not whole or not valid.
std::int32_t declared_parameters(int fd, std::int64_t size) {
  pread_source source(fd, 0);
  token_stream tokens(source, size);
  cascade_parser parser(tokens, {});
  run_state header;
  if (parser.read_header(header) || !parser.records_follow()) return -1;
  return header.nparameters;
}

// Where a conversion goes: nowhere (a check), a stream, or a file replaced
// whole (or left to commit in `pending`).
struct to_file {
  const std::string* path;
  file_replacement* pending;  // may be null: commit at once
};
using destination = std::variant<std::monostate, block_writer*, to_file>;

// The whole-file path: the file open on `fd` read into a run state.
convert_outcome whole_file(int fd, const std::string& input, destination to,
                           const convert_settings& settings) {
  convert_outcome out;
  block_writer* const* stream = std::get_if<block_writer*>(&to);
  const to_file* file = std::get_if<to_file>(&to);
  if (stream == nullptr && file == nullptr) {
    // A check keeps no record: its memory does not grow with the file.
    run_state header;
    counting_sink sink;
    if (std::optional<error> failure = detail::read_open_file_into(fd, input, header, sink)) {
      out.error = std::move(failure);
      return out;
    }
    out.summary = {header.defect_count, header.ntypes, header.nparameters};
    out.validated = true;
    if (settings.on_valid) settings.on_valid();
    return out;
  }
  read_outcome read = detail::read_open_file(fd, input);
  if (!read.ok()) {
    out.error = std::move(read.error);
    return out;
  }
  out.summary = {read.state.defect_count, read.state.ntypes, read.state.nparameters};
  out.validated = true;
  if (settings.on_valid) settings.on_valid();
  if (stream != nullptr) {
    write_config(read.state, **stream);
  } else if (file != nullptr) {
    const file_stamp expected = same_file(input, *file->path) ? read.state.source : file_stamp{};
    // The configuration layout takes about 1.3 times the cascade file.
    const auto guess = static_cast<std::size_t>(std::max<std::int64_t>(read.state.source.size, 0)) * 2;
    const std::size_t block = std::clamp(guess, std::size_t{16} << 10, block_writer::file_block);
    file_replacement replacement;
    status written = replacement.begin(*file->path, expected, block);
    if (written) {
      write_config(read.state, replacement.out());
      if (file->pending != nullptr && read.state.source.size < pending_commit_limit) {
        // A failed write is kept by the writer and reported by commit().
        static_cast<void>(replacement.out().flush());
        *file->pending = std::move(replacement);
        return out;
      }
      written = replacement.commit();
    }
    if (!written) out.error = std::move(written).error();
  }
  return out;
}

convert_outcome convert_input(const std::string& input, destination to, const convert_settings& settings) {
  convert_outcome out;
  block_writer* const* stream = std::get_if<block_writer*>(&to);
  const to_file* target = std::get_if<to_file>(&to);
  // A FIFO or a device cannot be replaced by its conversion, and reading it
  // would consume what it gives: refused before it is opened.
  if (target != nullptr && same_file(input, *target->path)) {
    struct stat st {};
    if (::stat(input.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      out.error = make_error(error_kind::rejected, input,
                             "not a regular file, so it cannot be converted in place (--check and -o "
                             "read it)",
                             0, "nothing was read");
      return out;
    }
  }
  // Opened once, whatever it is: a FIFO gives its bytes to one reader.
  const unique_fd fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    out.error = make_error(error_kind::cannot_open, input, "cannot open the file", errno);
    return out;
  }
  struct stat before {};
  const bool regular = ::fstat(fd.get(), &before) == 0 && S_ISREG(before.st_mode);
  const bool writes = stream != nullptr || target != nullptr;
  // Small files are read whole into records; but records of many
  // parameters would take npara x 6 bytes each, whatever the file holds:
  // those are converted in pieces too, which keeps no record.
  const bool wide = regular && writes && declared_parameters(fd.get(), before.st_size) > wide_record;
  if (!regular || (before.st_size < parallel_threshold && !wide))
    return whole_file(fd.get(), input, to, settings);
  piecewise_file file(fd.get(), before.st_size, input, settings.jobs);
  struct stat after {};
  const bool planned = file.plan() && ::fstat(fd.get(), &after) == 0 && stamp_of(before) == stamp_of(after);
  // Anything wrong: the whole-file path gives the exact message. The pieces
  // were read with pread, so the descriptor is still at the start. Wide
  // records are checked first, keeping none, for the message.
  if (!planned) {
    if (wide) {
      convert_outcome checked = whole_file(fd.get(), input, {}, {.jobs = settings.jobs, .on_valid = {}});
      if (!checked.ok() || ::lseek(fd.get(), 0, SEEK_SET) != 0) return checked;
    }
    return whole_file(fd.get(), input, to, settings);
  }
  out.summary = file.summary();
  out.validated = true;
  if (settings.on_valid) settings.on_valid();
  // The pieces are read again as they are written: a file that changed
  // meanwhile would give a mixture of old and new records.
  const auto write_unchanged = [&](block_writer& w) -> status {
    if (status written = file.write(w); !written) return written;
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0 || !(stamp_of(now) == stamp_of(after))) {
      return make_error(error_kind::rejected, input, "the file changed while it was being read", 0,
                        stream != nullptr ? "its conversion is not to be trusted" : "nothing was written");
    }
    return {};
  };
  if (stream != nullptr) {
    if (status written = write_unchanged(**stream); !written) out.error = std::move(written).error();
  } else if (target != nullptr) {
    const file_stamp expected = same_file(input, *target->path) ? stamp_of(after) : file_stamp{};
    status written = replace_file(*target->path, expected, write_unchanged);
    if (!written) out.error = std::move(written).error();
  }
  return out;
}

}  // namespace

bool detail::read_in_pieces(int fd, const std::string& path, unsigned jobs, run_state& header,
                            const std::function<void(const run_state&)>& prepare,
                            const piece_sinks& sink_for) {
  struct stat before {};
  bool ok = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode) && before.st_size >= parallel_threshold;
  if (ok) {
    piecewise_file file(fd, before.st_size, path, jobs);
    struct stat after {};
    ok = file.plan() && ::fstat(fd, &after) == 0 && stamp_of(before) == stamp_of(after);
    if (ok) {
      header = file.header();
      prepare(header);
      // The file must not have changed while its pieces were read again.
      ok = file.read(sink_for) && ::fstat(fd, &after) == 0 && stamp_of(before) == stamp_of(after);
      header.source = stamp_of(after);
      header.source_path = path;
    }
  }
  return ok;
}

convert_outcome convert_file(const std::string& input, const std::string& output,
                             const convert_settings& settings) {
  return convert_input(input, to_file{&output, nullptr}, settings);
}

convert_outcome prepare_conversion(const std::string& input, const std::string& output,
                                   file_replacement& pending, const convert_settings& settings) {
  pending.discard();
  return convert_input(input, to_file{&output, &pending}, settings);
}

convert_outcome convert_file_to(const std::string& input, block_writer& out,
                                const convert_settings& settings) {
  return convert_input(input, &out, settings);
}

convert_outcome check_file(const std::string& input, const convert_settings& settings) {
  return convert_input(input, {}, settings);
}

}  // namespace cascade

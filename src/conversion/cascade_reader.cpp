#include "conversion/cascade_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "conversion/number_text.hpp"

namespace cascade {

namespace {

// The longest token accepted: no number needs more, and the cap keeps
// memory bounded whatever the file holds.
constexpr std::size_t max_token = 4096;

// Read block size: large blocks for large files, less for small ones and
// for sources of unknown size. Always well above max_token.
std::size_t block_size_for(std::int64_t total_size) noexcept {
  constexpr std::size_t smallest = 16 << 10, largest = 1 << 20, unknown = 64 << 10;
  if (total_size < 0) return unknown;
  return std::clamp(static_cast<std::size_t>(total_size) + 1, smallest, largest);
}
// Widest parameter list: param_ids holds 16-bit numbers.
constexpr std::int32_t max_parameters = std::numeric_limits<std::int16_t>::max();

constexpr std::array<bool, 256> space_table = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\r', '\v', '\f'}) t[c] = true;
  return t;
}();

inline bool is_space(char c) noexcept { return space_table[static_cast<unsigned char>(c)]; }

struct failure {
  std::string message;
  bool io = false;  // a read error, not a fault of the text
};

// The data zone as tokens, with the line each token starts on. Works on a
// caller's buffer in place, or on blocks read from a byte_source.
class token_stream {
 public:
  explicit token_stream(std::string_view text) noexcept
      : pos_(text.data()),
        end_(text.data() + text.size()),
        at_end_(true),
        bytes_read_(static_cast<std::int64_t>(text.size())),
        total_size_(static_cast<std::int64_t>(text.size())) {}

  // `total_size` is what the source will give in all, or -1 if unknown.
  token_stream(byte_source& source, std::int64_t total_size)
      : source_(&source),
        block_size_(block_size_for(total_size)),
        buffer_(std::make_unique_for_overwrite<char[]>(block_size_)),
        total_size_(total_size) {
    pos_ = end_ = buffer_.get();
  }

  // Skips the comment zone. False when no line holds '#'.
  bool skip_comment_zone(std::optional<failure>& error) {
    for (;;) {
      const char* hash = static_cast<const char*>(std::memchr(pos_, '#', end_ - pos_));
      if (hash != nullptr) {
        line_ += std::count(pos_, hash, '\n');
        pos_ = hash;
        break;
      }
      line_ += std::count(pos_, end_, '\n');
      pos_ = end_;
      if (!refill(pos_, error)) return false;
    }
    for (;;) {
      const char* eol = static_cast<const char*>(std::memchr(pos_, '\n', end_ - pos_));
      if (eol != nullptr) {
        pos_ = eol + 1;
        ++line_;
        return true;
      }
      pos_ = end_;
      if (!refill(pos_, error)) return !error.has_value();
    }
  }

  enum class status { token, end, failed };

  // The next token, or the end of the data zone.
  status next(std::string_view& token, std::optional<failure>& error) {
    // Fast path: the token lies wholly inside the current block.
    const char* p = pos_;
    const char* const end = end_;
    std::int64_t lines = 0;
    while (p != end && is_space(*p)) lines += *p++ == '\n';
    line_ += lines;
    const char* const start = p;
    while (p != end && !is_space(*p)) ++p;
    token_line_ = line_;
    if (p != end && static_cast<std::size_t>(p - start) <= max_token) {
      pos_ = p;
      token = std::string_view(start, static_cast<std::size_t>(p - start));
      return status::token;
    }
    pos_ = start;
    return next_across_blocks(token, error);
  }

  enum class number_status { number, other, end };

  // The next token as a number: read in place by `scan` when it lies inside
  // the block and `scan` takes it whole, otherwise split off as a token and
  // read by `parse`. `token` is the token's text either way.
  template <class T, auto scan, auto parse>
  number_status next_number(T& value, std::string_view& token, std::optional<failure>& error) {
    const char* p = pos_;
    const char* const end = end_;
    std::int64_t lines = 0;
    while (p != end && is_space(*p)) lines += *p++ == '\n';
    line_ += lines;
    const char* const stop = scan(p, end, value);
    if (stop != nullptr && stop != end && is_space(*stop)) {
      token = std::string_view(p, static_cast<std::size_t>(stop - p));
      token_line_ = line_;
      line_ += *stop == '\n';
      pos_ = stop + 1;  // the separator, so the next call starts on its token
      return number_status::number;
    }
    pos_ = p;
    if (next(token, error) != status::token) return number_status::end;

    return parse(token, value) ? number_status::number : number_status::other;
  }

  // The line the last token started on (at the end: the last line).
  [[nodiscard]] std::int64_t token_line() const noexcept { return token_line_; }
  [[nodiscard]] std::int64_t bytes_read() const noexcept { return bytes_read_; }
  [[nodiscard]] bool source_exhausted() const noexcept { return at_end_; }
  [[nodiscard]] std::int64_t total_size() const noexcept { return total_size_; }
  // Bytes of the input before the current position.
  [[nodiscard]] std::int64_t consumed() const noexcept { return bytes_read_ - (end_ - pos_); }

 private:
  // A token that reaches the end of the block (it may go on in the next
  // one), an over-long token, or the end of the input.
  [[gnu::noinline]] status next_across_blocks(std::string_view& token,
                                              std::optional<failure>& error) {
    for (;;) {
      while (pos_ != end_ && is_space(*pos_)) {
        if (*pos_ == '\n') ++line_;
        ++pos_;
      }
      token_line_ = line_;
      if (pos_ != end_) break;
      if (!refill(pos_, error)) return error ? status::failed : status::end;
    }
    const char* start = pos_;
    for (;;) {
      while (pos_ != end_ && !is_space(*pos_)) ++pos_;
      if (static_cast<std::size_t>(pos_ - start) > max_token) {
        error = failure{"a token longer than " + std::to_string(max_token) +
                        " characters, which is no number"};
        return status::failed;
      }
      if (pos_ != end_) break;
      // The token may go on in the next block: refill keeps it, moved to
      // the front of the buffer, and leaves pos_ just after it.
      const std::ptrdiff_t offset = pos_ - start;
      const bool more = refill(start, error);
      start = pos_ - offset;
      if (!more) {
        if (error) return status::failed;
        break;
      }
    }
    token = std::string_view(start, pos_ - start);
    return status::token;
  }

  // Moves [keep, end_) to the front of the buffer and reads more after it.
  // False at the end of the input (or on a read error, set in `error`).
  bool refill(const char* keep, std::optional<failure>& error) {
    if (at_end_) return false;
    const std::size_t kept = end_ - keep;
    char* base = buffer_.get();
    if (kept != 0 && keep != base) std::memmove(base, keep, kept);
    for (;;) {
      const std::ptrdiff_t got = source_->read(base + kept, block_size_ - kept);
      if (got > 0) {
        bytes_read_ += got;
        pos_ = base + kept;
        end_ = pos_ + got;
        return true;
      }
      if (got == 0) {
        at_end_ = true;
        pos_ = base + kept;
        end_ = pos_;
        return false;
      }
      if (errno == EINTR) continue;
      error = failure{std::string("cannot read the file: ") + std::strerror(errno), true};
      at_end_ = true;
      return false;
    }
  }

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
};

// True when the float `value` exceeds the integer `limit`, compared exactly.
bool exceeds(float value, std::int64_t limit) noexcept {
  const double v = value;
  if (v >= 0x1p63) return true;
  if (v < -0x1p63) return false;
  const double whole = std::floor(v);
  const auto w = static_cast<std::int64_t>(whole);
  return w > limit || (w == limit && v != whole);
}

class parser {
 public:
  parser(token_stream& tokens, std::string_view name) : tokens_(tokens), name_(name) {}

  read_outcome run() {
    read_outcome out;
    if (!tokens_.skip_comment_zone(stream_error_)) {
      if (failed()) return fail(out, stream_failure());
      return fail(out, "ERROR: " + where_file() +
                           "no line holds \"#\", so the comment zone never ends and there is "
                           "no data to convert");
    }
    if (auto message = parse(out.state)) return fail(out, std::move(*message));
    out.state.defect_count = static_cast<std::int32_t>(out.state.defect.size());
    return out;
  }

 private:
  using message = std::optional<std::string>;

  static read_outcome& fail(read_outcome& out, std::string text) {
    out.state = run_state{};
    out.error = read_error{std::move(text)};
    return out;
  }

  [[nodiscard]] std::string where_file() const {
    return name_.empty() ? std::string() : std::string(name_) + ": ";
  }
  [[nodiscard]] std::string where(std::int64_t line) const {
    return (name_.empty() ? std::string("line ") : std::string(name_) + ":") +
           std::to_string(line) + ": ";
  }

  // Takes the next token. False at the end of the data zone, or when the
  // stream failed (then failed() is set).
  bool take(std::string_view& token) {
    const bool got = tokens_.next(token, stream_error_) == token_stream::status::token;
    token_line_ = tokens_.token_line();
    return got;
  }
  using number_status = token_stream::number_status;
  number_status take_int(std::int32_t& value, std::string_view& token) {
    const auto got =
        tokens_.next_number<std::int32_t, scan_int32, parse_int32>(value, token, stream_error_);
    token_line_ = tokens_.token_line();
    return got;
  }
  number_status take_float(float& value, std::string_view& token) {
    const auto got =
        tokens_.next_number<float, scan_float_fast, parse_float>(value, token, stream_error_);
    token_line_ = tokens_.token_line();
    return got;
  }

  [[nodiscard]] bool failed() const noexcept { return stream_error_.has_value(); }
  [[nodiscard]] std::string stream_failure() const {
    if (stream_error_->io) return "ERROR: " + where_file() + stream_error_->message;
    return "ERROR: " + where(token_line_) + stream_error_->message;
  }

  std::string bad(std::string_view what, std::string_view token, std::string_view expected) const {
    std::string shown(token.substr(0, 40));
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    }
    if (token.size() > 40) shown += "...";
    return "ERROR: " + where(token_line_) + std::string(what) + " \"" + shown + "\" is not " +
           std::string(expected);
  }

  // At the end of the data zone inside a record (or a failed stream).
  std::string cut_short(std::int64_t record_no, std::string_view what) const {
    if (failed()) return stream_failure();
    return "ERROR: " + where(token_line_) + "record " + std::to_string(record_no) +
           " is cut short by the end of the file (its " + std::string(what) + " is missing)";
  }

  message parse(run_state& state) {
    std::string_view token;

    // Header. A data zone that ends before the number of types leaves the
    // rest at zero and is accepted.
    if (!take(token)) return end_of_header();
    if (!parse_double(token, state.start_time)) {
      return bad("start time", token, "a finite decimal number");
    }

    std::int32_t box[3] = {0, 0, 0};
    static constexpr const char* box_names[3] = {"box size x", "box size y", "box size z"};
    for (int axis = 0; axis < 3; ++axis) {
      if (!take(token)) {
        set_box(state, box);
        return end_of_header();
      }
      if (!parse_int32(token, box[axis])) {
        return bad(box_names[axis], token, "a 32-bit decimal integer");
      }
    }
    set_box(state, box);

    if (!take(token)) return end_of_header();
    std::int32_t ntypes = 0;
    if (!parse_int32(token, ntypes)) {
      return bad("number of types", token, "a 32-bit decimal integer");
    }
    const std::int64_t types_line = token_line_;
    std::int32_t npara = 0;
    const bool have_npara = take(token);
    if (failed()) return stream_failure();
    if (have_npara) {
      if (!parse_int32(token, npara)) {
        return bad("number of parameters", token, "a 32-bit decimal integer");
      }
    }
    if (ntypes > npara) {
      return "ERROR: npara = " + std::to_string(npara) + " ntypes =" + std::to_string(ntypes) +
             " npara>=ntypes\n nparamerters>=ntypes+1";
    }
    if (ntypes < 0 || npara < 0) {
      return "ERROR: " + where(types_line) + "the number of types (" + std::to_string(ntypes) +
             ") and of parameters (" + std::to_string(npara) + ") must not be negative";
    }
    if (npara > max_parameters) {
      return "ERROR: " + where(types_line) + "the number of parameters (" +
             std::to_string(npara) + ") is above the largest supported, " +
             std::to_string(max_parameters);
    }
    const auto max_type = max_allowed_type(ntypes);
    if (!max_type) {
      return "ERROR: " + where(types_line) + "the number of types (" + std::to_string(ntypes) +
             ") is above the largest supported, 64";
    }
    state.ntypes = ntypes;
    state.nparameters = npara;
    if (!have_npara) return std::nullopt;
    return parse_records(state, *max_type);
  }

  message end_of_header() const {
    if (failed()) return stream_failure();
    return std::nullopt;
  }

  static void set_box(run_state& state, const std::int32_t (&box)[3]) {
    state.sx = box[0];
    state.sy = box[1];
    state.sz = box[2];
  }

  // Once the first records show how many bytes a record takes, reserves
  // room for the whole list, so that it is not copied as it grows. Only
  // touched memory becomes resident, so a generous guess costs nothing.
  void reserve_for_file(std::vector<defect_class>& list) const {
    const std::int64_t total = tokens_.total_size();
    const std::int64_t consumed = tokens_.consumed() - data_start_;
    if (total <= 0 || consumed <= 0) return;
    const double per_record = static_cast<double>(consumed) / static_cast<double>(list.size());
    const double remaining = static_cast<double>(total - tokens_.consumed());
    const double wanted = static_cast<double>(list.size()) + remaining / per_record * 1.1 + 1024;
    const double most = static_cast<double>(total) / 8 + 1024;  // "0 0 0 0\n" is the shortest
    try {
      list.reserve(static_cast<std::size_t>(std::min(wanted, most)));
    } catch (const std::exception&) {
      return;  // no room for the guess: the list grows as it goes
    }
    // A large list fills hundreds of megabytes; huge pages spare most of
    // the page faults. Only a hint: it may be refused.
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto first = reinterpret_cast<std::uintptr_t>(list.data());
    const std::uintptr_t last = first + list.capacity() * sizeof(defect_class);
    const std::uintptr_t aligned = (first + huge - 1) & ~(huge - 1);
    if (last > aligned + huge) {
      ::madvise(reinterpret_cast<void*>(aligned), (last - aligned) & ~(huge - 1), MADV_HUGEPAGE);
    }
  }

  message parse_records(run_state& state, std::int64_t max_type) {
    const std::int32_t nparameters = state.nparameters;
    // Every record starts as a copy of this one: all parameters 0 and the
    // parameter numbers 1, 2, ..., nparameters.
    defect_class blank;
    blank.params.resize(static_cast<std::uint32_t>(nparameters));
    for (std::int32_t k = 1; k <= nparameters; ++k) blank.param_ids.push_back(static_cast<std::int16_t>(k));
    blank.n_params = static_cast<std::int16_t>(nparameters);
    blank.n_types = static_cast<std::int16_t>(state.ntypes);
    data_start_ = tokens_.consumed();
    constexpr std::size_t sample_records = 4096;

    std::string_view token;
    static constexpr const char* coord_names[3] = {"x coordinate", "y coordinate",
                                                   "z coordinate"};
    for (;;) {
      const std::int64_t record_no = static_cast<std::int64_t>(state.defect.size()) + 1;
      std::array<std::uint16_t, 3> pos{};
      for (int axis = 0; axis < 3; ++axis) {
        std::int32_t c = 0;
        const auto got = take_int(c, token);
        if (got == number_status::end) {
          if (axis == 0) return end_of_header();  // the end of the file ends the list
          return cut_short(record_no, coord_names[axis]);
        }
        if (got == number_status::other || c < 0 || c > 65535) {
          return bad("record " + std::to_string(record_no) + ": " + coord_names[axis], token,
                     "an integer in 0..65535");
        }
        pos[axis] = static_cast<std::uint16_t>(c);
      }
      std::int32_t count = 0;
      const auto got_count = take_int(count, token);
      if (got_count == number_status::end) return cut_short(record_no, "count");
      if (got_count == number_status::other || count < -1) {
        return bad("record " + std::to_string(record_no) + ": count", token,
                   "-1 or a number of pairs (0 or more)");
      }
      if (count == -1) return std::nullopt;  // terminator: nothing after it is read
      if (record_no > std::numeric_limits<std::int32_t>::max()) {
        return "ERROR: " + where(token_line_) + "more records than the 2147483647 supported";
      }
      if (state.defect.size() == sample_records) reserve_for_file(state.defect);

      defect_class& d = state.defect.emplace_back(blank);
      d.pos = pos;
      d.record_no = static_cast<std::int32_t>(record_no);
      for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t number = 0;
        const auto got_number = take_int(number, token);
        if (got_number == number_status::end) {
          return cut_short(record_no, "pair " + std::to_string(i + 1));
        }
        if (got_number == number_status::other) {
          return bad("record " + std::to_string(record_no) + ": parameter number", token,
                     "a 32-bit decimal integer");
        }
        float value = 0;
        const auto got_value = take_float(value, token);
        if (got_value == number_status::end) {
          return cut_short(record_no, "value of pair " + std::to_string(i + 1));
        }
        if (got_value == number_status::other) {
          return bad("record " + std::to_string(record_no) + ": parameter value", token,
                     "a finite decimal number in single precision");
        }
        // The first pair's value is the defect type, whatever number it names.
        if (i == 0 && exceeds(value, max_type)) {
          return "ERROR:paramter type(=" + to_g(value) + ") is larger than max allowed " +
                 std::to_string(max_type) + " in Line " + std::to_string(record_no);
        }
        if (number > nparameters) {
          return "ERROR:Increase the size of nparameters appropriately in input cascade file " +
                 std::to_string(number);
        }
        if (number < 1) {
          return "ERROR: " + where(token_line_) + "record " + std::to_string(record_no) +
                 ": parameter number " + std::to_string(number) + " is below 1";
        }
        d.params[static_cast<std::uint32_t>(number - 1)] = value;
      }
    }
  }

  token_stream& tokens_;
  std::string_view name_;
  std::optional<failure> stream_error_;
  std::int64_t token_line_ = 1;
  std::int64_t data_start_ = 0;
};

// Reads a file descriptor in blocks.
class fd_source final : public byte_source {
 public:
  explicit fd_source(int fd) noexcept : fd_(fd) {}
  std::ptrdiff_t read(char* buffer, std::size_t size) override {
    return ::read(fd_, buffer, size);
  }

 private:
  int fd_;
};

}  // namespace

std::optional<std::int64_t> max_allowed_type(std::int32_t ntypes) noexcept {
  if (ntypes < 0 || ntypes > 64) return std::nullopt;
  if (ntypes <= 4) return ntypes + 1;
  return 3 * (std::int64_t{1} << (ntypes - 3)) - 1;
}

read_outcome read_cascade(std::string_view text, std::string_view name) {
  token_stream tokens(text);
  return parser(tokens, name).run();
}

read_outcome read_cascade(byte_source& source, std::string_view name) {
  token_stream tokens(source, -1);
  return parser(tokens, name).run();
}

read_outcome read_cascade_file(const std::string& path) {
  read_outcome out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = read_error{};
    return out;
  }
  struct stat before {};
  const bool regular = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
  fd_source source(fd);
  token_stream tokens(source, regular ? static_cast<std::int64_t>(before.st_size) : -1);
  out = parser(tokens, path).run();
  if (out.ok() && regular) {
    // A file that another process writes while it is read would convert to
    // a mixture of old and new bytes: refuse it.
    struct stat after {};
    const bool same = ::fstat(fd, &after) == 0 && stamp_of(before) == stamp_of(after) &&
                      (!tokens.source_exhausted() || tokens.bytes_read() == after.st_size);
    if (!same) {
      out.state = run_state{};
      out.error = read_error{"ERROR: " + path + ": the file changed while it was being read"};
    } else {
      out.state.source = stamp_of(after);
    }
  }
  ::close(fd);
  return out;
}

void read_ini_cascade(std::string path) {
  read_outcome out = read_cascade_file(path);
  if (!out.ok()) {
    if (!out.error->message.empty()) {
      std::string text = std::move(out.error->message);
      text += '\n';
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
    std::exit(1);
  }
  run = std::move(out.state);
}

}  // namespace cascade

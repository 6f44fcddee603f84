#include "conversion/cascade_reader.hpp"

#include <fcntl.h>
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

// Read block size, and the longest token accepted: no number needs more,
// and the cap keeps memory bounded whatever the file holds.
constexpr std::size_t block_size = std::size_t{1} << 20;
constexpr std::size_t max_token = 4096;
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
      : pos_(text.data()), end_(text.data() + text.size()), at_end_(true) {}

  explicit token_stream(byte_source& source)
      : source_(&source), buffer_(std::make_unique<char[]>(block_size)) {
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
    for (;;) {
      while (pos_ != end_ && is_space(*pos_)) {
        if (*pos_ == '\n') ++line_;
        ++pos_;
      }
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

  [[nodiscard]] std::int64_t line() const noexcept { return line_; }
  [[nodiscard]] std::int64_t bytes_read() const noexcept { return bytes_read_; }
  [[nodiscard]] bool source_exhausted() const noexcept { return at_end_; }

 private:
  // Moves [keep, end_) to the front of the buffer and reads more after it.
  // False at the end of the input (or on a read error, set in `error`).
  bool refill(const char* keep, std::optional<failure>& error) {
    if (at_end_) return false;
    const std::size_t kept = end_ - keep;
    char* base = buffer_.get();
    if (kept != 0 && keep != base) std::memmove(base, keep, kept);
    for (;;) {
      const std::ptrdiff_t got = source_->read(base + kept, block_size - kept);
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
  std::unique_ptr<char[]> buffer_;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  bool at_end_ = false;
  std::int64_t line_ = 1;
  std::int64_t bytes_read_ = 0;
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
    if (!tokens_.skip_comment_zone(io_error_)) {
      if (io_error_) return fail(out, io_message());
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
  [[nodiscard]] std::string io_message() const {
    return "ERROR: " + where_file() + io_error_->message;
  }

  // Takes the next token. At the end of the data zone `token` stays empty.
  // Returns a message on a read error or an over-long token.
  message take(std::string_view& token, bool& present) {
    token_line_ = tokens_.line();
    switch (tokens_.next(token, io_error_)) {
      case token_stream::status::token:
        token_line_ = tokens_.line();
        present = true;
        return std::nullopt;
      case token_stream::status::end:
        present = false;
        return std::nullopt;
      case token_stream::status::failed:
        break;
    }
    if (io_error_->io) return io_message();
    return "ERROR: " + where(tokens_.line()) + io_error_->message;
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

  std::string cut_short(std::int64_t record_no, std::string_view what) const {
    return "ERROR: " + where(tokens_.line()) + "record " + std::to_string(record_no) +
           " is cut short by the end of the file (its " + std::string(what) + " is missing)";
  }

  message parse(run_state& state) {
    std::string_view token;
    bool present = false;

    // Header. A data zone that ends before the number of types leaves the
    // rest at zero and is accepted.
    if (auto m = take(token, present)) return m;
    if (!present) return std::nullopt;
    const auto start = parse_double(token);
    if (!start) return bad("start time", token, "a finite decimal number");
    state.start_time = *start;

    std::int32_t box[3] = {0, 0, 0};
    static constexpr const char* box_names[3] = {"box size x", "box size y", "box size z"};
    for (int axis = 0; axis < 3; ++axis) {
      if (auto m = take(token, present)) return m;
      if (!present) {
        set_box(state, box);
        return std::nullopt;
      }
      const auto size = parse_int32(token);
      if (!size) return bad(box_names[axis], token, "a 32-bit decimal integer");
      box[axis] = *size;
    }
    set_box(state, box);

    if (auto m = take(token, present)) return m;
    if (!present) return std::nullopt;
    const auto types = parse_int32(token);
    if (!types) return bad("number of types", token, "a 32-bit decimal integer");
    const std::int64_t types_line = token_line_;
    std::int32_t npara = 0;
    if (auto m = take(token, present)) return m;
    const bool have_npara = present;
    if (present) {
      const auto count = parse_int32(token);
      if (!count) return bad("number of parameters", token, "a 32-bit decimal integer");
      npara = *count;
    }
    const std::int32_t ntypes = *types;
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

  static void set_box(run_state& state, const std::int32_t (&box)[3]) {
    state.sx = box[0];
    state.sy = box[1];
    state.sz = box[2];
  }

  message parse_records(run_state& state, std::int64_t max_type) {
    const std::int32_t nparameters = state.nparameters;
    // Every record lists the same parameter numbers; build them once.
    small_vector<std::int16_t, 8> ids;
    for (std::int32_t k = 1; k <= nparameters; ++k) ids.push_back(static_cast<std::int16_t>(k));

    std::string_view token;
    bool present = false;
    static constexpr const char* coord_names[3] = {"x coordinate", "y coordinate",
                                                   "z coordinate"};
    for (;;) {
      const std::int64_t record_no = static_cast<std::int64_t>(state.defect.size()) + 1;
      std::array<std::uint16_t, 3> pos{};
      for (int axis = 0; axis < 3; ++axis) {
        if (auto m = take(token, present)) return m;
        if (!present) {
          if (axis == 0) return std::nullopt;  // the end of the file ends the list
          return cut_short(record_no, coord_names[axis]);
        }
        const auto c = parse_int32(token);
        if (!c || *c < 0 || *c > 65535) {
          return bad(std::string("record ") + std::to_string(record_no) + ": " + coord_names[axis],
                     token, "an integer in 0..65535");
        }
        pos[axis] = static_cast<std::uint16_t>(*c);
      }
      if (auto m = take(token, present)) return m;
      if (!present) return cut_short(record_no, "count");
      const auto count = parse_int32(token);
      if (!count || *count < -1) {
        return bad("record " + std::to_string(record_no) + ": count", token,
                   "-1 or a number of pairs (0 or more)");
      }
      if (*count == -1) return std::nullopt;  // terminator: nothing after it is read
      if (record_no > std::numeric_limits<std::int32_t>::max()) {
        return "ERROR: " + where(token_line_) + "more records than the 2147483647 supported";
      }

      defect_class& d = state.defect.emplace_back();
      d.params.resize(static_cast<std::uint32_t>(nparameters));
      for (std::int32_t i = 0; i < *count; ++i) {
        if (auto m = take(token, present)) return m;
        if (!present) return cut_short(record_no, "pair " + std::to_string(i + 1));
        const auto number = parse_int32(token);
        if (!number) {
          return bad("record " + std::to_string(record_no) + ": parameter number", token,
                     "a 32-bit decimal integer");
        }
        if (auto m = take(token, present)) return m;
        if (!present) return cut_short(record_no, "value of pair " + std::to_string(i + 1));
        const auto value = parse_float(token);
        if (!value) {
          return bad("record " + std::to_string(record_no) + ": parameter value", token,
                     "a finite decimal number in single precision");
        }
        // The first pair's value is the defect type, whatever number it names.
        if (i == 0 && exceeds(*value, max_type)) {
          return "ERROR:paramter type(=" + to_g(*value) + ") is larger than max allowed " +
                 std::to_string(max_type) + " in Line " + std::to_string(record_no);
        }
        if (*number > nparameters) {
          return "ERROR:Increase the size of nparameters appropriately in input cascade file " +
                 std::to_string(*number);
        }
        if (*number < 1) {
          return "ERROR: " + where(token_line_) + "record " + std::to_string(record_no) +
                 ": parameter number " + std::to_string(*number) + " is below 1";
        }
        d.params[static_cast<std::uint32_t>(*number - 1)] = *value;
      }
      d.param_ids = ids;
      d.n_params = static_cast<std::int16_t>(nparameters);
      d.n_types = static_cast<std::int16_t>(state.ntypes);
      d.pos = pos;
      d.record_no = static_cast<std::int32_t>(record_no);
    }
  }

  token_stream& tokens_;
  std::string_view name_;
  std::optional<failure> io_error_;
  std::int64_t token_line_ = 1;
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

file_stamp stamp_of(const struct stat& st) noexcept {
  file_stamp s;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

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
  token_stream tokens(source);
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
  token_stream tokens(source);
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

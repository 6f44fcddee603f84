#include <cascade/conversion/cascade_reader.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <cascade/base/number_text.hpp>
#include <cascade/conversion/token_stream.hpp>

namespace cascade {

namespace {

using detail::token_stream;
using number_status = token_stream::number_status;

// Widest parameter list: param_ids holds 16-bit numbers.
constexpr std::int32_t max_parameters = std::numeric_limits<std::int16_t>::max();

// True when the float `value` exceeds the integer `limit`, compared exactly.
bool exceeds(float value, std::int64_t limit) noexcept {
  const double v = value;
  if (v >= 0x1p63) return true;
  if (v < -0x1p63) return false;
  const double whole = std::floor(v);
  const auto w = static_cast<std::int64_t>(whole);
  return w > limit || (w == limit && v != whole);
}

// A token as a message shows it: at most 40 characters, unprintable bytes
// as '?'.
std::string shown(std::string_view token) {
  std::string text(token.substr(0, 40));
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  if (token.size() > 40) text += "...";
  return text;
}

// The scan (in place) and parse (of a split-off token) for each kind of number.
template <class T>
struct number_reader;
template <>
struct number_reader<std::int32_t> {
  static constexpr auto scan = detail::scan_int32;
  static constexpr auto parse = parse_int32;
};
template <>
struct number_reader<float> {
  static constexpr auto scan = detail::scan_float_fast;
  static constexpr auto parse = parse_float;
};

// Parses the tokens of one cascade file into a run state.
class parser {
 public:
  parser(token_stream& tokens, std::string_view name) : tokens_(tokens), name_(name) {}

  read_outcome run() {
    read_outcome out;
    std::optional<error> failure;
    if (!tokens_.skip_comment_zone()) {
      failure = tokens_.fault() ? stream_failure()
                                : reject(std::string(name_),
                                         "no line holds \"#\", so the comment zone never ends "
                                         "and there is no data to convert");
    } else {
      failure = parse(out.state);
    }
    if (failure) {
      out.state = run_state{};
      out.error = std::move(failure);
      return out;
    }
    out.state.defect_count = static_cast<std::int32_t>(out.state.defect.size());
    return out;
  }

 private:
  using message = std::optional<error>;

  static error reject(const std::string& where, const std::string& what) {
    return make_error(error_kind::rejected, where, what);
  }
  // One of the messages that scripts match word for word.
  static error fixed_message(std::string text) { return {error_kind::rejected, std::move(text), 0}; }

  // "name:line", or "line N" when the input has no name.
  [[nodiscard]] std::string location(std::int64_t line) const {
    return (name_.empty() ? std::string("line ") : std::string(name_) + ":") + std::to_string(line);
  }
  [[nodiscard]] error reject_at(std::int64_t line, const std::string& what) const {
    return reject(location(line), what);
  }

  // Takes the next token. False at the end of the data zone, or when the
  // stream failed (then tokens_.fault() is set).
  bool take(std::string_view& token) {
    const bool got = tokens_.next(token) == token_stream::status::token;
    token_line_ = tokens_.token_line();
    return got;
  }
  template <class T>
  number_status take_number(T& value, std::string_view& token) {
    using reader = number_reader<T>;
    const auto got = tokens_.next_number<T, reader::scan, reader::parse>(value, token);
    token_line_ = tokens_.token_line();
    return got;
  }

  [[nodiscard]] error stream_failure() const {
    const detail::stream_fault& fault = *tokens_.fault();
    if (fault.system_error != 0) {
      return make_error(error_kind::failed, name_, fault.what, fault.system_error);
    }
    return reject_at(token_line_, fault.what);
  }
  // At the end of the header: fine, unless the stream failed.
  [[nodiscard]] message end_of_header() const {
    if (tokens_.fault()) return stream_failure();
    return std::nullopt;
  }

  [[nodiscard]] error bad(const std::string& what, std::string_view token,
                          std::string_view expected) const {
    return reject_at(token_line_, what + " \"" + shown(token) + "\" is not " + std::string(expected));
  }

  // A field of a record that is missing (cut short by the end of the data)
  // or not what it should be.
  [[nodiscard]] error bad_field(number_status got, std::int64_t record_no,
                                const std::string& missing, const std::string& field,
                                std::string_view token, std::string_view expected) const {
    if (got != number_status::end) {
      return bad("record " + std::to_string(record_no) + ": " + field, token, expected);
    }
    if (tokens_.fault()) return stream_failure();
    return reject_at(token_line_, "record " + std::to_string(record_no) +
                                      " is cut short by the end of the file (its " + missing +
                                      " is missing)");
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
    if (tokens_.fault()) return stream_failure();
    if (have_npara && !parse_int32(token, npara)) {
      return bad("number of parameters", token, "a 32-bit decimal integer");
    }
    if (ntypes > npara) {
      return fixed_message("ERROR: npara = " + std::to_string(npara) + " ntypes =" +
                           std::to_string(ntypes) + " npara>=ntypes\n nparamerters>=ntypes+1");
    }
    const std::string counts = "the number of types (" + std::to_string(ntypes) + ")";
    if (ntypes < 0 || npara < 0) {
      return reject_at(types_line, counts + " and of parameters (" + std::to_string(npara) +
                                       ") must not be negative");
    }
    if (npara > max_parameters) {
      return reject_at(types_line, "the number of parameters (" + std::to_string(npara) +
                                       ") is above the largest supported, " +
                                       std::to_string(max_parameters));
    }
    const auto max_type = max_allowed_type(ntypes);
    if (!max_type) return reject_at(types_line, counts + " is above the largest supported, 64");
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
    for (std::int32_t k = 1; k <= nparameters; ++k) {
      blank.param_ids.push_back(static_cast<std::int16_t>(k));
    }
    blank.n_params = static_cast<std::int16_t>(nparameters);
    blank.n_types = static_cast<std::int16_t>(state.ntypes);
    data_start_ = tokens_.consumed();
    constexpr std::size_t sample_records = 4096;

    std::string_view token;
    static const std::string coord_names[3] = {"x coordinate", "y coordinate", "z coordinate"};
    for (;;) {
      const std::int64_t record_no = static_cast<std::int64_t>(state.defect.size()) + 1;
      std::array<std::uint16_t, 3> pos{};
      for (int axis = 0; axis < 3; ++axis) {
        std::int32_t c = 0;
        const auto got = take_number(c, token);
        if (got == number_status::end && axis == 0) {
          return end_of_header();  // the end of the file ends the list
        }
        if (got != number_status::number || c < 0 || c > 65535) {
          return bad_field(got, record_no, coord_names[axis], coord_names[axis], token,
                           "an integer in 0..65535");
        }
        pos[axis] = static_cast<std::uint16_t>(c);
      }
      std::int32_t count = 0;
      const auto got_count = take_number(count, token);
      if (got_count != number_status::number || count < -1) {
        return bad_field(got_count, record_no, "count", "count", token,
                         "-1 or a number of pairs (0 or more)");
      }
      if (count == -1) return std::nullopt;  // terminator: nothing after it is read
      if (record_no > std::numeric_limits<std::int32_t>::max()) {
        return reject_at(token_line_, "more records than the 2147483647 supported");
      }
      if (state.defect.size() == sample_records) reserve_for_file(state.defect);

      defect_class& d = state.defect.emplace_back(blank);
      d.pos = pos;
      d.record_no = static_cast<std::int32_t>(record_no);
      for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t number = 0;
        const auto got_number = take_number(number, token);
        if (got_number != number_status::number) {
          return bad_field(got_number, record_no, "pair " + std::to_string(i + 1),
                           "parameter number", token, "a 32-bit decimal integer");
        }
        float value = 0;
        const auto got_value = take_number(value, token);
        if (got_value != number_status::number) {
          return bad_field(got_value, record_no, "value of pair " + std::to_string(i + 1),
                           "parameter value", token, "a finite decimal number in single precision");
        }
        if (message m = check_pair(i, number, value, nparameters, max_type, record_no)) return m;
        d.params[static_cast<std::uint32_t>(number - 1)] = value;
      }
    }
  }

  // The checks of one pair, in the order the format gives them.
  [[nodiscard]] message check_pair(std::int32_t i, std::int32_t number, float value,
                                   std::int32_t nparameters, std::int64_t max_type,
                                   std::int64_t record_no) const {
    // The first pair's value is the defect type, whatever number it names.
    if (i == 0 && exceeds(value, max_type)) {
      return fixed_message("ERROR:paramter type(=" + to_g(value) + ") is larger than max allowed " +
                           std::to_string(max_type) + " in Line " + std::to_string(record_no));
    }
    if (number > nparameters) {
      return fixed_message(
          "ERROR:Increase the size of nparameters appropriately in input cascade file " +
          std::to_string(number));
    }
    if (number < 1) {
      return reject_at(token_line_, "record " + std::to_string(record_no) + ": parameter number " +
                                        std::to_string(number) + " is below 1");
    }
    return std::nullopt;
  }

  token_stream& tokens_;
  std::string_view name_;
  std::int64_t token_line_ = 1;
  std::int64_t data_start_ = 0;
};

// Reads a file descriptor in blocks.
class fd_source final : public byte_source {
 public:
  explicit fd_source(int fd) noexcept : fd_(fd) {}
  std::ptrdiff_t read(char* buffer, std::size_t size) override { return ::read(fd_, buffer, size); }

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
    out.error = make_error(error_kind::cannot_open, path, "cannot open the file", errno);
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
      out.error = make_error(error_kind::rejected, path, "the file changed while it was being read");
    } else {
      out.state.source = stamp_of(after);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace cascade

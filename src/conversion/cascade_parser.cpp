#include "conversion/cascade_parser.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <cascade/base/number_text.hpp>
#include <cascade/conversion/cascade_reader.hpp>

namespace cascade::detail {

namespace {

// Widest parameter list: param_ids holds 16-bit numbers.

// True when the float `value` exceeds the integer `limit`, compared exactly.
bool exceeds(float value, std::int64_t limit) noexcept {
  const double v = value;
  if (v >= 0x1p63) return true;
  if (v < -0x1p63) return false;
  const double whole = std::floor(v);
  const auto w = static_cast<std::int64_t>(whole);
  return w > limit || (w == limit && v != whole);
}

error reject(std::string_view file, std::string what) {
  return make_error(error_kind::rejected, std::string(file), std::move(what));
}

// One of the messages that scripts match word for word.
error fixed_message(std::string text) {
  error e = make_error(error_kind::rejected, {}, std::move(text));
  e.fixed = true;
  return e;
}

// The scan (in place) and parse (of a split-off token) for each kind of number.
template <class T>
struct number_reader;
template <>
struct number_reader<std::int32_t> {
  static constexpr auto scan = scan_int32;
  static constexpr auto parse = parse_int32;
};
template <>
struct number_reader<float> {
  static constexpr auto scan = scan_float_fast;
  static constexpr auto parse = parse_float;
};

}  // namespace

error cascade_parser::reject_at(std::int64_t line, std::string what) const {
  error e = reject(name_, std::move(what));
  e.line = line;
  return e;
}

// Takes the next token. False at the end of the data zone, or when the
// stream failed (then tokens_.reading() holds the error).
bool cascade_parser::take(std::string_view& token) {
  const bool got = tokens_.next(token) == token_stream::token_result::token;
  token_line_ = tokens_.token_line();
  return got;
}

template <class T>
cascade_parser::number_status cascade_parser::take_number(T& value, std::string_view& token) {
  using reader = number_reader<T>;
  const auto got = tokens_.next_number<T, reader::scan, reader::parse>(value, token);
  token_line_ = tokens_.token_line();
  return got;
}

error cascade_parser::stream_failure() const {
  error e = tokens_.reading().error();
  e.file = name_;
  return e;
}

// At the end of the data inside the header: fine, unless the stream failed.
status cascade_parser::end_of_header() const {
  if (!tokens_.reading()) return stream_failure();
  return {};
}

error cascade_parser::bad(const std::string& what, std::string_view token, std::string_view expected) const {
  if (token.find('\0') != std::string_view::npos) {
    return reject_at(token_line_,
                     "a NUL byte, which no cascade file holds: it is a binary file, "
                     "not a cascade file");
  }
  return reject_at(token_line_, what + " \"" + shown_token(token) + "\" is not " + std::string(expected));
}

// A field of a record that is missing (cut short by the end of the data)
// or not what it should be.
error cascade_parser::bad_field(number_status got, std::int64_t record_no, const std::string& missing,
                                const std::string& field, std::string_view token,
                                std::string_view expected) const {
  if (got != number_status::end) {
    return bad("record " + std::to_string(record_no) + ": " + field, token, expected);
  }
  if (!tokens_.reading()) return stream_failure();
  return reject_at(token_line_, "record " + std::to_string(record_no) +
                                    " is cut short by the end of the file (its " + missing + " is missing)");
}

status cascade_parser::read_header(run_state& state) {
  if (!tokens_.skip_comment_zone()) {
    if (!tokens_.reading()) return stream_failure();
    return reject(name_,
                  "no line holds \"#\", so the comment zone never ends and there is no data to "
                  "convert");
  }
  state.comment = tokens_.comment();
  std::string_view token;

  // A data zone that ends before the number of types leaves the rest at
  // zero and is accepted; one without even a start time holds no data at
  // all (a footer comment, or line ends that are lone carriage returns), and
  // its conversion would replace the file with zeros.
  if (!take(token)) {
    if (!tokens_.reading()) return stream_failure();
    return reject(name_, "nothing follows the first line holding \"#\" (line " +
                             std::to_string(tokens_.comment_end_line()) +
                             "), so there is no data to convert");
  }
  if (!parse_double(token, state.start_time)) {
    return bad("start time", token, "a finite decimal number");
  }

  std::int32_t box[3] = {0, 0, 0};
  const auto set_box = [&] {
    state.sx = box[0];
    state.sy = box[1];
    state.sz = box[2];
  };
  static const std::string box_names[3] = {"box size x", "box size y", "box size z"};
  for (int axis = 0; axis < 3; ++axis) {
    if (!take(token)) {
      set_box();
      return end_of_header();
    }
    if (!parse_int32(token, box[axis])) return bad(box_names[axis], token, "a 32-bit decimal integer");
  }
  set_box();

  if (!take(token)) return end_of_header();
  std::int32_t ntypes = 0;
  if (!parse_int32(token, ntypes)) return bad("number of types", token, "a 32-bit decimal integer");
  const std::int64_t types_line = token_line_;
  std::int32_t npara = 0;
  const bool have_npara = take(token);
  if (!tokens_.reading()) return stream_failure();
  if (have_npara && !parse_int32(token, npara)) {
    return bad("number of parameters", token, "a 32-bit decimal integer");
  }
  if (ntypes > npara) {
    return fixed_message("ERROR: npara = " + std::to_string(npara) + " ntypes =" + std::to_string(ntypes) +
                         " npara>=ntypes\n nparamerters>=ntypes+1");
  }
  const std::string counts = "the number of types (" + std::to_string(ntypes) + ")";
  if (ntypes < 0 || npara < 0) {
    return reject_at(types_line,
                     counts + " and of parameters (" + std::to_string(npara) + ") must not be negative");
  }
  if (npara > max_parameters) {
    return reject_at(types_line, "the number of parameters (" + std::to_string(npara) +
                                     ") is above the largest supported, " + std::to_string(max_parameters));
  }
  const auto max_type = max_allowed_type(ntypes);
  if (!max_type) return reject_at(types_line, counts + " is above the largest supported, 64");
  state.ntypes = ntypes;
  state.nparameters = npara;
  records_follow_ = have_npara;
  rules_.nparameters = npara;
  rules_.max_type = *max_type;

  // Every record starts as a copy of this one: all parameters 0 and the
  // parameter numbers 1, 2, ..., nparameters.
  defect_class& blank = rules_.blank;
  blank = defect_class{};
  blank.params.resize(static_cast<std::uint32_t>(npara));
  for (std::int32_t k = 1; k <= npara; ++k) blank.param_ids.push_back(static_cast<std::int16_t>(k));
  blank.n_params = static_cast<std::int16_t>(npara);
  blank.n_types = static_cast<std::int16_t>(ntypes);
  return {};
}

// Once the first records show how many bytes a record takes, tells the sink
// how many to expect in all.
void cascade_parser::hint_records(record_sink& sink, std::int64_t records, std::int64_t data_start) const {
  const std::int64_t total = tokens_.total_size();
  const std::int64_t consumed = tokens_.consumed() - data_start;
  if (total <= 0 || consumed <= 0) return;
  const double per_record = static_cast<double>(consumed) / static_cast<double>(records);
  const double remaining = static_cast<double>(total - tokens_.consumed());
  const double wanted = static_cast<double>(records) + remaining / per_record * 1.1 + 1024;
  const double most = static_cast<double>(total) / 8 + 1024;  // "0 0 0 0\n" is the shortest
  sink.expect_records(static_cast<std::size_t>(std::min(wanted, most)));
}

status cascade_parser::read_records(record_sink& sink, std::int64_t first_record_no,
                                    std::int64_t stop_offset) {
  const std::int64_t data_start = tokens_.consumed();
  constexpr std::int64_t sample_records = 4096;
  records_read_ = 0;

  std::string_view token;
  static const std::string coord_names[3] = {"x coordinate", "y coordinate", "z coordinate"};
  for (;; ++records_read_) {
    if (stop_offset >= 0 && tokens_.next_token_offset() >= stop_offset) {
      if (!tokens_.reading()) return stream_failure();
      end_ = tokens_.at_data_end() ? records_end::end_of_data : records_end::stop_offset;
      return {};
    }
    const std::int64_t record_no = first_record_no + records_read_;
    std::array<std::uint16_t, 3> pos{};
    for (int axis = 0; axis < 3; ++axis) {
      std::int32_t c = 0;
      const auto got = take_number(c, token);
      if (got == number_status::end && axis == 0) {  // the end of the file ends the list
        end_ = records_end::end_of_data;
        return end_of_header();
      }
      if (got != number_status::number || c < 0 || c > largest_coordinate) {
        return bad_field(got, record_no, coord_names[axis], coord_names[axis], token,
                         std::string("an integer in ") + coordinate_range);
      }
      pos[axis] = static_cast<std::uint16_t>(c);
    }
    std::int32_t count = 0;
    const auto got_count = take_number(count, token);
    if (got_count != number_status::number || count < -1) {
      return bad_field(got_count, record_no, "count", "count", token, "-1 or a number of pairs (0 or more)");
    }
    if (count == -1) {  // terminator: nothing after it is read
      end_ = records_end::terminator;
      return {};
    }
    if (record_no > max_records) {
      return reject_at(token_line_, "more records than the " + std::to_string(max_records) + " supported");
    }
    if (records_read_ == sample_records) hint_records(sink, records_read_, data_start);

    defect_class& d = sink.begin_record(rules_.blank);
    d.pos = pos;
    d.record_no = static_cast<std::int32_t>(record_no);
    for (std::int32_t i = 0; i < count; ++i) {
      std::int32_t number = 0;
      const auto got_number = take_number(number, token);
      if (got_number != number_status::number) {
        return bad_field(got_number, record_no, "pair " + std::to_string(i + 1), "parameter number", token,
                         "a 32-bit decimal integer");
      }
      float value = 0;
      const auto got_value = take_number(value, token);
      if (got_value != number_status::number) {
        return bad_field(got_value, record_no, "value of pair " + std::to_string(i + 1), "parameter value",
                         token, "a finite decimal number in single precision");
      }
      if (status m = check_pair(i, number, value, record_no); !m) return m;
      d.params[static_cast<std::uint32_t>(number - 1)] = value;
    }
    sink.end_record(d);
  }
}

// The checks of one pair, in the order the format gives them.
status cascade_parser::check_pair(std::int32_t i, std::int32_t number, float value,
                                  std::int64_t record_no) const {
  // The first pair's value is the defect type, whatever number it names.
  if (i == 0 && exceeds(value, rules_.max_type)) {
    return fixed_message("ERROR:paramter type(=" + to_g(value) + ") is larger than max allowed " +
                         std::to_string(rules_.max_type) + " in Line " + std::to_string(record_no));
  }
  if (number > rules_.nparameters) {
    return fixed_message("ERROR:Increase the size of nparameters appropriately in input cascade file " +
                         std::to_string(number));
  }
  if (number < 1) {
    return reject_at(token_line_, "record " + std::to_string(record_no) + ": parameter number " +
                                      std::to_string(number) + " is below 1");
  }
  return {};
}

}  // namespace cascade::detail

#include "conversion/number_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace cascade {

char* format_g(char* out, double value) noexcept {
  // Most values in cascade files are small integers; "%g" prints those as
  // plain integers, so skip the general algorithm for them. -0 keeps its sign.
  if (value > -1e6 && value < 1e6) {
    const auto whole = static_cast<std::int32_t>(value);
    if (static_cast<double>(whole) == value && !(whole == 0 && std::signbit(value))) {
      return std::to_chars(out, out + number_text_max, whole).ptr;
    }
  }
  return std::to_chars(out, out + number_text_max, value, std::chars_format::general, 6).ptr;
}

char* format_int(char* out, std::int64_t value) noexcept {
  return std::to_chars(out, out + number_text_max, value).ptr;
}

std::string to_g(double value) {
  char buf[number_text_max];
  return std::string(buf, format_g(buf, value));
}

namespace {

// from_chars takes no leading '+'; strtol/strtof do, once, before the digits.
std::string_view drop_plus(std::string_view token) noexcept {
  if (token.size() >= 2 && token[0] == '+' && token[1] != '-' && token[1] != '+') {
    token.remove_prefix(1);
  }
  return token;
}

}  // namespace

std::optional<std::int32_t> parse_int32(std::string_view token) noexcept {
  token = drop_plus(token);
  std::int32_t value = 0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc{} || ptr != token.data() + token.size()) return std::nullopt;
  return value;
}

namespace {

// Reads a whole decimal token into Float. from_chars reports underflow and
// overflow alike as out of range; strtof/strtod turn the former into a signed
// zero, a finite value like any other, so only overflow is refused.
template <class Float>
std::optional<Float> parse_decimal(std::string_view token) noexcept {
  token = drop_plus(token);
  const char* first = token.data();
  const char* last = first + token.size();
  Float value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ptr != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    long double wide = 0;
    const auto wide_result = std::from_chars(first, last, wide, std::chars_format::general);
    if (wide_result.ec != std::errc{} || std::fabs(wide) >= 1.0L) return std::nullopt;
    return std::signbit(wide) ? -Float{0} : Float{0};
  }
  if (ec != std::errc{} || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<float> parse_float(std::string_view token) noexcept {
  return parse_decimal<float>(token);
}

std::optional<double> parse_double(std::string_view token) noexcept {
  return parse_decimal<double>(token);
}

}  // namespace cascade

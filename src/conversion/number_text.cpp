#include "conversion/number_text.hpp"

#include <charconv>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <system_error>

namespace cascade {

namespace {

constexpr std::uint64_t pow10_u64[] = {1,      10,      100,      1000,      10000,
                                       100000, 1000000, 10000000, 100000000, 1000000000};

__extension__ typedef unsigned __int128 uint128;

// "%g" of a double whose result is in fixed notation, computed exactly in
// integers: value = m * 2^-shift, and its six significant digits are
// m * 10^places / 2^shift rounded half to even, as printf rounds. Returns
// nullptr when the result would be in exponent notation.
char* format_g_fixed(char* out, double value) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0 || biased == 0x7ff) return nullptr;  // zero, subnormal, inf, nan
  const uint128 m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int shift = 1075 - biased;  // value = m * 2^-shift
  if (shift <= 0 || shift > 80) return nullptr;
  // Decimal exponent: a first guess from the binary one (log10(2) ~ 1233/4096),
  // corrected by the digit count below.
  int exp10 = ((biased - 1023) * 1233) >> 12;
  std::uint64_t q = 0;
  bool found = false;
  for (int attempt = 0; attempt < 3 && !found; ++attempt) {
    const int places = 5 - exp10;
    if (places < 0 || places > 9) return nullptr;
    const uint128 n = m * pow10_u64[places];  // below 2^83
    const uint128 whole = n >> shift;
    if (whole < 100000) {
      --exp10;
    } else if (whole >= 1000000) {
      ++exp10;
    } else {
      const uint128 rest = n & ((uint128{1} << shift) - 1);
      const uint128 half = uint128{1} << (shift - 1);
      q = static_cast<std::uint64_t>(whole) +
          ((rest > half || (rest == half && (whole & 1) != 0)) ? 1 : 0);
      found = true;
    }
  }
  if (!found) return nullptr;
  if (q == 1000000) {  // rounded up to the next power of ten
    q = 100000;
    ++exp10;
  }
  if (exp10 < -4 || exp10 > 5) return nullptr;

  char digits[6];
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + q % 10);
    q /= 10;
  }
  int used = 6;
  const int int_digits = exp10 + 1;  // digits before the point, when positive
  while (used > std::max(int_digits, 0) && digits[used - 1] == '0') --used;
  if (std::signbit(value)) *out++ = '-';
  if (int_digits <= 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = 0; i < -int_digits; ++i) *out++ = '0';
    std::memcpy(out, digits, static_cast<std::size_t>(used));
    return out + used;
  }
  std::memcpy(out, digits, static_cast<std::size_t>(int_digits));
  out += int_digits;
  if (used > int_digits) {
    *out++ = '.';
    std::memcpy(out, digits + int_digits, static_cast<std::size_t>(used - int_digits));
    out += used - int_digits;
  }
  return out;
}

}  // namespace

char* format_g_general(char* out, double value) noexcept {
  // Nearly every number these files hold prints in fixed notation, which has
  // an exact integer path; to_chars takes the rest.
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e6) {
    if (char* end = format_g_fixed(out, value)) return end;
  }
  return std::to_chars(out, out + number_text_max, value, std::chars_format::general, 6).ptr;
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

namespace {

// Reads a whole decimal token into Float. from_chars reports underflow and
// overflow alike as out of range; strtof/strtod turn the former into a signed
// zero, a finite value like any other, so only overflow is refused.
template <class Float>
bool parse_decimal(std::string_view token, Float& out) noexcept {
  token = drop_plus(token);
  const char* first = token.data();
  const char* last = first + token.size();
  Float value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ptr != last) return false;
  if (ec == std::errc::result_out_of_range) {
    long double wide = 0;
    const auto wide_result = std::from_chars(first, last, wide, std::chars_format::general);
    if (wide_result.ec != std::errc{} || std::fabs(wide) >= 1.0L) return false;
    out = std::signbit(wide) ? -Float{0} : Float{0};
    return true;
  }
  if (ec != std::errc{} || !std::isfinite(value)) return false;
  out = value;
  return true;
}

}  // namespace

bool parse_float_general(std::string_view token, float& value) noexcept {
  return parse_decimal(token, value);
}

bool parse_double(std::string_view token, double& value) noexcept {
  return parse_decimal(token, value);
}

}  // namespace cascade

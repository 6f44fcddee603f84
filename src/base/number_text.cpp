#include <cascade/base/number_text.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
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
  // which may be one too low, nudged by one comparison and confirmed exactly
  // by the digit count below.
  static constexpr double powers[] = {1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
  int exp10 = ((biased - 1023) * 1233) >> 12;
  if (exp10 >= -6 && exp10 <= 6 && std::fabs(value) >= powers[exp10 + 6]) ++exp10;
  std::uint64_t q = 0;
  bool found = false;
  // The six digits in doubles first: value * 10^places (10^places exact)
  // is within 2^-33 of the exact product below 2^20, so its fraction decides
  // the rounding except within a hair of a half, which the integers decide.
  // A product that rounds up to 10^5 or 10^6 prints as the exact one would.
  static constexpr double exact_powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int places = 5 - exp10;
    if (places < 0 || places > 10) break;
    const double t = std::fabs(value) * exact_powers[places];
    if (t < 100000.0) {
      --exp10;
    } else if (t >= 1000000.0) {
      ++exp10;
    } else {
      const auto whole = static_cast<std::uint64_t>(t);
      const double fraction = t - static_cast<double>(whole);
      if (std::fabs(fraction - 0.5) > 1e-6) {
        q = whole + (fraction > 0.5 ? 1 : 0);
        found = true;
      }
      break;
    }
  }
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
      q = static_cast<std::uint64_t>(whole) + ((rest > half || (rest == half && (whole & 1) != 0)) ? 1 : 0);
      found = true;
    }
  }
  if (!found) return nullptr;
  if (q == 1000000) {  // rounded up to the next power of ten
    q = 100000;
    ++exp10;
  }
  if (exp10 < -4 || exp10 > 5) return nullptr;

  // The six digits, two at a time, in a buffer with room to over-copy.
  static constexpr char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char digits[16] = {};
  std::memcpy(digits, pairs + 2 * (q / 10000), 2);
  std::memcpy(digits + 2, pairs + 2 * (q / 100 % 100), 2);
  std::memcpy(digits + 4, pairs + 2 * (q % 100), 2);
  int used = 6;
  const int int_digits = exp10 + 1;  // digits before the point, when positive
  while (used > std::max(int_digits, 0) && digits[used - 1] == '0') --used;

  // Fixed-size copies compile to a few moves, where exact-length ones would
  // call memcpy. The furthest one ends at sign + six digits + point + 8.
  static_assert(1 + 6 + 1 + 8 <= number_text_max, "format_g over-copies within its room");
  char* p = out;
  *p = '-';
  p += std::signbit(value) ? 1 : 0;
  if (int_digits > 0) {
    std::memcpy(p, digits, 8);
    if (used == int_digits) return p + used;
    p[int_digits] = '.';
    std::memcpy(p + int_digits + 1, digits + int_digits, 8);
    return p + used + 1;
  }
  std::memcpy(p, "0.000000", 8);  // "0." and up to four zeros
  std::memcpy(p + 2 - int_digits, digits, 8);
  return p + 2 - int_digits + used;
}

}  // namespace

char* detail::format_g_general(char* out, double value) noexcept {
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

std::string to_shortest(double value) {
  char buf[number_text_max];
  return std::string(buf, format_shortest(buf, value));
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

bool detail::parse_float_general(std::string_view token, float& value) noexcept {
  return parse_decimal(token, value);
}

bool detail::parse_double_general(std::string_view token, double& value) noexcept {
  return parse_decimal(token, value);
}

}  // namespace cascade

// Number <-> text conversions shared by every reader and writer.
//
// Output follows C printf "%g" (precision 6, "C" locale) byte for byte;
// input accepts the decimal forms that C's strtol/strtof read. Both sides use
// <charconv> or plain integer arithmetic, so the process locale never
// changes a digit.
#pragma once

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

namespace cascade {

// The room a writer leaves after its cursor for one format_g or format_int:
// they write at most this many bytes there (format_g copies fixed-size
// blocks and may write past the characters it returns).
inline constexpr std::size_t number_text_max = 32;

// The longest text format_g or format_int gives: "-1.79769e+308" and
// "-9223372036854775808". Callers that copy a rendering on use this.
inline constexpr std::size_t number_chars_max = 20;
static_assert(number_chars_max <= number_text_max);

// ---- Output ---------------------------------------------------------------

// Writes `value` as printf("%g", value) would and returns one past the last
// character. `out` must have room for number_text_max characters.
inline char* format_g(char* out, double value) noexcept;

// Writes a decimal integer; returns one past the last character.
inline char* format_int(char* out, std::int64_t value) noexcept;

// "%g" rendering as a string, for messages and tests.
std::string to_g(double value);

// The formats this project defines (extended XYZ, LAMMPS dumps, JSON, CSV)
// write numbers that read back exactly: the shortest text that strtod
// turns into the same double ("190200", "0.1", "1.23456789e-11"), as
// std::to_chars gives it. At most shortest_chars_max characters.
inline constexpr std::size_t shortest_chars_max = 24;  // "-2.2250738585072014e-308"
static_assert(shortest_chars_max <= number_text_max);
inline char* format_shortest(char* out, double value) noexcept;

// The same for a single-precision value: the shortest text that reads back
// (as a float) to it.
inline char* format_shortest_float(char* out, float value) noexcept;

// format_shortest as a string.
std::string to_shortest(double value);

// ---- Input ----------------------------------------------------------------
//
// The parsers read a whole token into `value` and return true, or return
// false (leaving `value` unspecified) when the token is not wholly a number
// of that kind.

// A decimal integer with optional sign ("+5", "007", "-0") that fits 32 bits.
[[nodiscard]] inline bool parse_int32(std::string_view token, std::int32_t& value) noexcept;

// A decimal floating-point number in single precision, as strtof reads
// decimal forms (".5", "5.", "1E+03", "+2", "-0"). Values too small for a
// float become a signed zero, as strtof gives them. Hexadecimal forms,
// "inf", "nan" and values beyond the float range are refused.
[[nodiscard]] inline bool parse_float(std::string_view token, float& value) noexcept;

// The same for double precision, as strtod reads decimal forms.
[[nodiscard]] inline bool parse_double(std::string_view token, double& value) noexcept;

namespace detail {

// The general paths of format_g and parse_float.
char* format_g_general(char* out, double value) noexcept;
[[nodiscard]] bool parse_float_general(std::string_view token, float& value) noexcept;
[[nodiscard]] bool parse_double_general(std::string_view token, double& value) noexcept;

// Scanners, for readers that parse while they split tokens: each reads a
// number at `first` and returns one past it, or nullptr when the text there
// is not one. scan_float_fast also returns nullptr for the forms it leaves
// to parse_float (mantissas past what a float holds exactly, large exponents);
// nullptr from it says nothing about validity.
inline int scan_few_digits(const char* first, const char* last, std::uint32_t& value) noexcept;
inline const char* scan_int32(const char* first, const char* last, std::int32_t& value) noexcept;
inline const char* scan_float_fast(const char* first, const char* last, float& value) noexcept;
// The same in double precision, for up to 19 significant digits that make
// at most 2^53, and powers of ten up to 22.
inline const char* scan_double_fast(const char* first, const char* last, double& value) noexcept;

}  // namespace detail

// ---- Definitions: inline, since readers and writers call them per number ----

inline char* format_int(char* out, std::int64_t value) noexcept {
  // Most integers written are small and non-negative: the 32-bit unsigned
  // conversion is the quickest one.
  if (static_cast<std::uint64_t>(value) <= 0xffffffffu) {
    return std::to_chars(out, out + number_text_max, static_cast<std::uint32_t>(value)).ptr;
  }
  return std::to_chars(out, out + number_text_max, value).ptr;
}

inline char* format_g(char* out, double value) noexcept {
  // Most values in cascade files are small integers; "%g" prints those as
  // plain integers. -0 keeps its sign, so it takes the general path.
  if (value > -1e6 && value < 1e6) {
    const auto whole = static_cast<std::int32_t>(value);
    if (static_cast<double>(whole) == value && (whole != 0 || !std::signbit(value))) {
      return format_int(out, whole);
    }
  }
  return detail::format_g_general(out, value);
}

inline char* format_shortest(char* out, double value) noexcept {
  return std::to_chars(out, out + number_text_max, value).ptr;
}

inline char* format_shortest_float(char* out, float value) noexcept {
  // Whole numbers below 10^5 print as their digits (the shortest form,
  // which ties with the exponent form only at 10^4 and takes the digits
  // then): most parameters are small counts, and this is much quicker.
  if (value > -100000.0F && value < 100000.0F) {
    const auto whole = static_cast<std::int32_t>(value);
    if (static_cast<float>(whole) == value && (whole != 0 || !std::signbit(value)))
      return format_int(out, whole);
  }
  return std::to_chars(out, out + number_text_max, value).ptr;
}

// The digits at p, when 1 to 7 of them start the 8 bytes there (or the
// fewer bytes up to `last`, as the last field of a line has): read at
// once, without a branch a digit (the count of digits a number has is what
// a branch mispredicts). Their count, their value in `value`; 0 where none,
// -1 where all 8 are digits (those are read one by one).
inline int detail::scan_few_digits(const char* p, const char* last, std::uint32_t& value) noexcept {
  if constexpr (std::endian::native != std::endian::little) return -1;
  std::uint64_t bytes = 0;
  if (last - p >= 8) {
    std::memcpy(&bytes, p, 8);
  } else {
    // The k bytes left, by two loads that may overlap (no call, no loop),
    // then spaces past them: no digits.
    const auto k = static_cast<unsigned>(std::max<std::ptrdiff_t>(last - p, 0));
    std::uint32_t low = 0, high = 0;
    if (k >= 4) {
      std::memcpy(&low, p, 4);
      std::memcpy(&high, p + k - 4, 4);
      bytes = std::uint64_t{low} | (std::uint64_t{high} << (8 * (k - 4)));
    } else if (k > 0) {
      bytes = static_cast<unsigned char>(p[0]) |
              static_cast<std::uint64_t>(static_cast<unsigned char>(p[k / 2])) << (8 * (k / 2)) |
              static_cast<std::uint64_t>(static_cast<unsigned char>(p[k - 1])) << (8 * (k - 1));
    }
    const std::uint64_t kept = k == 0 ? 0 : ~std::uint64_t{0} >> (64 - 8 * k);
    bytes = (bytes & kept) | (0x2020202020202020u & ~kept);
  }
  // Each byte less '0': a digit is 0 to 9. A byte that is not one has its
  // top bit set here, or once 0x76 is added; a borrow or carry it makes
  // reaches only the bytes after it.
  const std::uint64_t t = bytes - 0x3030303030303030u;
  const std::uint64_t not_digit = (t | (t + 0x7676767676767676u)) & 0x8080808080808080u;
  if (not_digit == 0) return -1;
  const int n = std::countr_zero(not_digit) / 8;
  if (n == 0) return 0;
  // The n digits at the top, zeros before them; then pairs, fours and
  // eights of digits are joined (the first byte is the first digit).
  std::uint64_t v = t << (8 * (8 - n));
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFu;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFu;
  v = (v * 10000 + (v >> 32)) & 0xFFFFFFFFu;
  value = static_cast<std::uint32_t>(v);
  return n;
}

inline const char* detail::scan_int32(const char* p, const char* last, std::int32_t& out) noexcept {
  bool negative = false;
  if (p != last && (*p == '+' || *p == '-')) negative = *p++ == '-';
  std::uint32_t few = 0;
  if (const int n = scan_few_digits(p, last, few); n > 0) {
    out = negative ? -static_cast<std::int32_t>(few) : static_cast<std::int32_t>(few);
    return p + n;
  }
  const char* const digits = p;
  std::uint64_t value = 0;
  for (; p != last; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) break;
    value = value * 10 + digit;
    if (value > 2147483648u) return nullptr;  // also keeps the product small
  }
  if (p == digits || (!negative && value > 2147483647u)) return nullptr;
  out = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(value)
                                           : static_cast<std::int64_t>(value));
  return p;
}

namespace detail {

// What a float type holds exactly: mantissas of up to `digits` significant
// digits and at most `largest`, and powers of ten up to `powers`' last.
template <class Float>
struct exact_decimal;
template <>
struct exact_decimal<float> {
  using mantissa = std::uint32_t;
  static constexpr int digits = 7;
  static constexpr mantissa largest = mantissa{1} << 24;
  static constexpr float powers[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
};
template <>
struct exact_decimal<double> {
  using mantissa = std::uint64_t;
  static constexpr int digits = 19;
  static constexpr mantissa largest = mantissa{1} << 53;
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
};

// The rest of scan_exact_decimal, after the sign, where the number is not
// the `n` digits `few` alone (n as scan_few_digits gives it). Out of line:
// the whole numbers that most parameters are take the short path without
// this part's registers to save.
template <class Float>
[[gnu::noinline]] const char* scan_exact_rest(const char* p, const char* last, bool negative, int n,
                                              std::uint32_t few, Float& out) noexcept;

// With a mantissa and a power of ten that Float holds exactly, one
// correctly rounded operation gives the correctly rounded result, which is
// what strtof and strtod return.
template <class Float>
const char* scan_exact_decimal(const char* p, const char* last, Float& out) noexcept {
  bool negative = false;
  if (p != last && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // A whole number of up to 7 digits (most parameters), at once: exact in
  // either type.
  std::uint32_t few = 0;
  const int n = scan_few_digits(p, last, few);
  if (n > 0 && (p + n == last || (p[n] != '.' && p[n] != 'e' && p[n] != 'E'))) {
    const auto value = static_cast<Float>(few);
    out = negative ? -value : value;
    return p + n;
  }
  return scan_exact_rest(p, last, negative, n, few, out);
}

template <class Float>
const char* scan_exact_rest(const char* p, const char* last, bool negative, int n, std::uint32_t few,
                            Float& out) noexcept {
  using exact = exact_decimal<Float>;
  using mantissa_type = typename exact::mantissa;
  constexpr int largest_scale = static_cast<int>(std::size(exact::powers)) - 1;
  mantissa_type mantissa = 0;
  int scale = 0;  // power of ten to apply
  // A position ("123.456000"): up to 7 digits either side of the point, the
  // fraction's at once as well. At most 10^14, a double holds it exactly.
  std::uint32_t fraction = 0;
  const int after = n > 0 && p + n != last && p[n] == '.' ? scan_few_digits(p + n + 1, last, fraction) : -1;
  if (after >= 0) {
    static constexpr std::uint64_t tens[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
    const std::uint64_t joined = std::uint64_t{few} * tens[after] + fraction;
    if (joined > exact::largest) return nullptr;
    mantissa = static_cast<mantissa_type>(joined);
    scale = -after;
    p += n + 1 + after;
  } else {
    int digits = 0;  // significant digits taken into the mantissa
    bool any = false;
    for (; p != last && static_cast<unsigned>(*p - '0') <= 9; ++p, any = true) {
      if (mantissa == 0 && *p == '0') continue;
      if (++digits > exact::digits) return nullptr;
      mantissa = mantissa * 10 + static_cast<mantissa_type>(*p - '0');
    }
    if (p != last && *p == '.') {
      for (++p; p != last && static_cast<unsigned>(*p - '0') <= 9; ++p, any = true) {
        --scale;
        if (mantissa == 0 && *p == '0') continue;
        if (++digits > exact::digits) return nullptr;
        mantissa = mantissa * 10 + static_cast<mantissa_type>(*p - '0');
      }
    }
    if (!any) return nullptr;
  }
  if (p != last && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p != last && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    int exponent = 0;
    int exp_digits = 0;
    for (; p != last && static_cast<unsigned>(*p - '0') <= 9; ++p) {
      if (++exp_digits > 3) return nullptr;
      exponent = exponent * 10 + (*p - '0');
    }
    if (exp_digits == 0) return nullptr;
    scale += exp_negative ? -exponent : exponent;
  }
  if (mantissa == 0) {
    out = negative ? -Float{0} : Float{0};
    return p;
  }
  if (mantissa > exact::largest || scale < -largest_scale || scale > largest_scale) return nullptr;
  Float value = static_cast<Float>(mantissa);
  value = scale < 0 ? value / exact::powers[-scale] : value * exact::powers[scale];
  out = negative ? -value : value;
  return p;
}

}  // namespace detail

inline const char* detail::scan_float_fast(const char* p, const char* last, float& out) noexcept {
  return scan_exact_decimal(p, last, out);
}

inline const char* detail::scan_double_fast(const char* p, const char* last, double& out) noexcept {
  return scan_exact_decimal(p, last, out);
}

inline bool parse_int32(std::string_view token, std::int32_t& value) noexcept {
  const char* last = token.data() + token.size();
  return detail::scan_int32(token.data(), last, value) == last;
}

inline bool parse_float(std::string_view token, float& value) noexcept {
  const char* last = token.data() + token.size();
  if (detail::scan_float_fast(token.data(), last, value) == last) return true;
  return detail::parse_float_general(token, value);
}

inline bool parse_double(std::string_view token, double& value) noexcept {
  const char* last = token.data() + token.size();
  if (detail::scan_double_fast(token.data(), last, value) == last) return true;
  return detail::parse_double_general(token, value);
}

}  // namespace cascade

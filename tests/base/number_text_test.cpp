#include <cascade/base/number_text.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using cascade::to_g;

// The parsers as optionals, which reads better in tables.
template <class T, bool (*parse)(std::string_view, T&) noexcept>
std::optional<T> parsed(std::string_view text) {
  T value{};
  if (!parse(text, value)) return std::nullopt;
  return value;
}
constexpr auto parse_int32 = parsed<std::int32_t, cascade::parse_int32>;
constexpr auto parse_float = parsed<float, cascade::parse_float>;
constexpr auto parse_double = parsed<double, cascade::parse_double>;

std::string printf_g(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

TEST(FormatG, TrickyValuesMatchPrintf) {
  const double values[] = {0.0,       -0.0,       1e-7,    1e6,       999999.0,
                           999999.5,  9999995.0,  0.0001,  0.00001,   0.000099999949,
                           123456.5,  1234567.0,  0.5,     3.17,      -2.5,
                           1e-320,    DBL_MIN,    DBL_MAX, FLT_MAX,   FLT_MIN,
                           1e100,     -1e-100,    100.0,   65535.0,   2147483647.0,
                           -999999.0, -1000000.0, 0.1f,    1.0 / 3.0, 11.81659389757327};
  for (double v : values) EXPECT_EQ(to_g(v), printf_g(v)) << v;
  EXPECT_EQ(to_g(-0.0), "-0");
  EXPECT_EQ(to_g(1e-7), "1e-07");
  EXPECT_EQ(to_g(1e6), "1e+06");
}

TEST(FormatG, RandomDoublesAndFloatsMatchPrintf) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 300000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    ASSERT_EQ(to_g(d), printf_g(d)) << d;
    const double f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    ASSERT_EQ(to_g(f), printf_g(f)) << f;
  }
  // Values people write: short decimals and integers around the fast path.
  std::uniform_int_distribution<int> digits(-2000000, 2000000);
  for (int i = 0; i < 200000; ++i) {
    const int n = digits(rng);
    for (double v : {double(n), n / 100.0, double(float(n / 1000.0f)), n * 1e-9}) {
      ASSERT_EQ(to_g(v), printf_g(v)) << v;
    }
  }
}

// Fixed notation has its own exact path: cover it densely, ties included.
TEST(FormatG, FixedNotationRangeMatchesPrintf) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> log_magnitude(-5.5, 6.5);
  for (int i = 0; i < 400000; ++i) {
    const double v = std::pow(10.0, log_magnitude(rng)) * (i % 2 == 0 ? 1 : -1);
    ASSERT_EQ(to_g(v), printf_g(v)) << v;
    const double f = static_cast<float>(v);
    ASSERT_EQ(to_g(f), printf_g(f)) << f;
  }
  // Exact halves at the sixth digit round to even, as printf does.
  for (double v : {123456.5, 123457.5, 0.5, 2.5, 1.0000005, 999999.5, 99999.95, 0.00012345650, 0.0001,
                   0.00009999995, 0.000099999, 100000.5, 1.5e-5, 999999.4999}) {
    EXPECT_EQ(to_g(v), printf_g(v)) << v;
  }
  // Every float in a few dense stretches.
  for (float start : {1.0f, 0.001f, 99999.0f, 999990.0f}) {
    float f = start;
    for (int i = 0; i < 100000; ++i, f = std::nextafter(f, 2e6f)) {
      ASSERT_EQ(to_g(f), printf_g(f)) << f;
    }
  }
}

TEST(FormatShortestFloat, WholeNumbersAndTheirNeighboursMatchToChars) {
  // The quick path for whole numbers must give std::to_chars's bytes: every
  // whole number it takes, the edges where it stops, and values near them.
  const auto shortest = [](float v) {
    char text[cascade::number_text_max];
    return std::string(text, cascade::format_shortest_float(text, v));
  };
  const auto expected = [](float v) {
    char text[64];
    return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
  };
  for (int i = -100001; i <= 100001; ++i)
    ASSERT_EQ(shortest(static_cast<float>(i)), expected(static_cast<float>(i)));
  for (const float v : {-0.0F, 0.5F, -99999.5F, 99999.99F, 100000.0F, 1e7F, 16777216.0F, 1e-45F,
                        std::nextafter(100000.0F, 0.0F), std::nextafter(1.0F, 2.0F)}) {
    EXPECT_EQ(shortest(v), expected(v)) << v;
  }
}

TEST(ParseInt32, AcceptsDecimalWithOptionalSign) {
  const std::pair<const char*, std::int32_t> good[] = {{"0", 0},
                                                       {"-0", 0},
                                                       {"+5", 5},
                                                       {"007", 7},
                                                       {"-12", -12},
                                                       {"2147483647", 2147483647},
                                                       {"-2147483648", -2147483647 - 1}};
  for (auto [text, value] : good) {
    ASSERT_TRUE(parse_int32(text).has_value()) << text;
    EXPECT_EQ(*parse_int32(text), value) << text;
  }
}

TEST(ParseInt32, RejectsAnythingElse) {
  for (const char* text : {"", "+", "-", "+-5", "++5", "-+5", "5a", "1.0", "1e3", "0x10", "2147483648",
                           "-2147483649", "99999999999999999999", " 5", "5 ", "\xef\xbc\x95"}) {
    EXPECT_FALSE(parse_int32(text).has_value()) << text;
  }
}

TEST(ParseFloat, ReadsDecimalFormsAsStrtof) {
  for (const char* text :
       {".5", "5.", "1E+03", "-0", "+2", "1e-40", "1e-45", "3.4028234e38", "0.1", "-.5e-3", "123456789",
        "1.17549435e-38", "16777217", "0.000000000000000000000000000000000000000000000701", "1e-50", "-1e-50",
        "1e-400"}) {
    const auto parsed = parse_float(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    const float expected = std::strtof(text, nullptr);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*parsed), std::bit_cast<std::uint32_t>(expected)) << text;
  }
  EXPECT_TRUE(std::signbit(*parse_float("-0")));
}

// A decimal of 1 to `digits` digits with its point anywhere, and an
// exponent from `exponents` when `with_exponent`.
std::string random_decimal(std::mt19937& rng, int digits, std::uniform_int_distribution<int>& exponents,
                           bool with_exponent) {
  std::uniform_int_distribution<int> digit(0, 9);
  std::string text;
  const int n = std::uniform_int_distribution<int>(1, digits)(rng);
  const int point = std::uniform_int_distribution<int>(0, n)(rng);
  for (int k = 0; k < n; ++k) {
    if (k == point) text += '.';
    text += static_cast<char>('0' + digit(rng));
  }
  if (with_exponent) {
    text += 'e';
    text += std::to_string(exponents(rng));
  }
  return text;
}

TEST(ParseFloat, RandomDecimalsMatchStrtof) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> exponent(-50, 40);
  for (int i = 0; i < 200000; ++i) {
    const std::string text = random_decimal(rng, 12, exponent, i % 2 == 0);
    const float expected = std::strtof(text.c_str(), nullptr);
    const auto parsed = parse_float(text);
    if (!std::isfinite(expected)) {
      EXPECT_FALSE(parsed.has_value()) << text;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(*parsed), std::bit_cast<std::uint32_t>(expected)) << text;
  }
}

TEST(ParseFloat, RejectsNonDecimalAndNonFinite) {
  for (const char* text :
       {"",    ".",      "+",     "-",    "e5",   "1e",      "1e+", "inf", "-inf", "+inf", "infinity", "nan",
        "NAN", "nan(1)", "0x1p3", "0x10", "1e39", "-3.5e38", "1,5", "5f",  "+-1",  "--1",  "1.2.3"}) {
    EXPECT_FALSE(parse_float(text).has_value()) << text;
  }
  EXPECT_FALSE(parse_float(std::string_view("1\0", 2)).has_value());
}

// Decimals of up to 20 digits (past a double's 17), each read bit for bit
// as strtod reads it.
TEST(ParseDouble, RandomDecimalsMatchStrtod) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (int i = 0; i < 200000; ++i) {
    std::string text = i % 3 == 0 ? "-" : "";
    text += random_decimal(rng, 20, exponent, i % 2 == 0);
    const double expected = std::strtod(text.c_str(), nullptr);
    const auto parsed = parse_double(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*parsed), std::bit_cast<std::uint64_t>(expected)) << text;
  }
}

// The scanners inside longer text, as the readers call them, and at its end:
// integers of 0 to 12 digits, signed or not, then a fraction or an exponent
// or neither, then whatever comes, each against strtol and strtof.
TEST(ScanNumbers, InLongerTextAgreeWithStrtolStrtofAndStrtod) {
  std::mt19937 rng(3);
  const std::string after = " \t\nx.eE-+0";
  std::string text;
  std::vector<std::size_t> starts;
  for (int i = 0; i < 100000; ++i) {
    starts.push_back(text.size());
    if (rng() % 3 == 0) text += rng() % 2 == 0 ? '-' : '+';
    for (int d = static_cast<int>(rng() % 13); d > 0; --d) text += static_cast<char>('0' + rng() % 10);
    if (rng() % 4 == 0) text.append(1, '.').append(std::to_string(rng() % 1000));
    // Positions: fractions of 0 to 9 digits, leading zeros among them.
    if (rng() % 4 == 0) {
      text += '.';
      for (int d = static_cast<int>(rng() % 10); d > 0; --d) text += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 8 == 0) text.append(1, 'e').append(std::to_string(static_cast<int>(rng() % 20) - 10));
    text += after[rng() % after.size()];
    text += ' ';
  }
  text += std::string(16, ' ');
  // Each number with its text after it, and alone, as the last bytes of a
  // block the size of it (the last field of a line): nothing past it read.
  const char* const end_of_text = text.data() + text.size();
  const auto check = [](const char* at, const char* last) {
    // The integer: its sign and digits, if they fit 32 bits.
    const char* digits = at + (at != last && (*at == '-' || *at == '+') ? 1 : 0);
    const char* digits_end = digits;
    while (digits_end != last && std::isdigit(static_cast<unsigned char>(*digits_end))) ++digits_end;
    const std::string whole(at, digits_end);
    const long long expected = digits_end > digits ? std::strtoll(whole.c_str(), nullptr, 10) : 0;
    std::int32_t got = 0;
    const char* end = cascade::detail::scan_int32(at, last, got);
    if (digits_end == digits || expected < INT32_MIN || expected > INT32_MAX) {
      EXPECT_EQ(end, nullptr);
    } else {
      ASSERT_EQ(end, digits_end);
      EXPECT_EQ(got, expected);
    }
    // The float and the double: where the quick scan takes them, as strtof
    // and strtod read the same text, to the bit.
    const auto agrees = [&](auto scan, auto strto, auto value) {
      if (const char* stop = scan(at, last, value); stop != nullptr) {
        const std::string number(at, stop);
        char* strto_end = nullptr;
        const auto want = strto(number.c_str(), &strto_end);
        EXPECT_EQ(strto_end, number.c_str() + number.size());
        EXPECT_EQ(std::memcmp(&value, &want, sizeof value), 0) << value << " " << want;
        EXPECT_TRUE(stop == last || !std::isdigit(static_cast<unsigned char>(*stop)));
      }
    };
    agrees(
        cascade::detail::scan_float_fast, [](const char* s, char** e) { return std::strtof(s, e); }, 0.0F);
    agrees(
        cascade::detail::scan_double_fast, [](const char* s, char** e) { return std::strtod(s, e); }, 0.0);
  };
  for (const std::size_t start : starts) {
    const char* at = text.data() + start;
    const char* token_end = std::find(at, end_of_text, ' ');
    SCOPED_TRACE(std::string(at, token_end));
    check(at, end_of_text);
    const std::vector<char> alone(at, token_end);
    check(alone.data(), alone.data() + alone.size());
  }
}

// The quick path's edges: the largest mantissa and powers it takes, signed
// zeros, and the forms just past them (left to the general path).
TEST(ParseDouble, TheQuickPathAgreesWithStrtodAtItsEdges) {
  for (const char* text :
       {"9007199254740992", "9007199254740993", "9007199254740991.5", "1e22", "1e23", "1.5e-22", "3e-23",
        "1234567890123456789", "12345678901234567890", "0.1", "-0.000000", "-0", "0e999", "1084.123456",
        "0.30000000000000004", "000000000000000000000001.5", "1.000000000000000000001", "5.", ".5"}) {
    const double expected = std::strtod(text, nullptr);
    const auto parsed = parse_double(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*parsed), std::bit_cast<std::uint64_t>(expected)) << text;
  }
  for (const char* text : {"", ".", "-", "1e", "1e+", "e5", "inf", "nan", "0x1p3", "1.2.3", "1e99999"}) {
    EXPECT_FALSE(parse_double(text).has_value()) << text;
  }
}

TEST(ParseDouble, ReadsWhatStrtodReads) {
  EXPECT_EQ(*parse_double("1e-7"), 1e-7);
  EXPECT_EQ(*parse_double("+0.5"), 0.5);
  EXPECT_EQ(*parse_double("1e300"), 1e300);
  EXPECT_FALSE(parse_double("1e400").has_value());
  EXPECT_FALSE(parse_double("nan").has_value());
}

}  // namespace

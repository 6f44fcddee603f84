// Number <-> text conversions shared by every reader and writer.
//
// Output follows C printf "%g" (precision 6, "C" locale) byte for byte;
// input accepts the decimal forms that C's strtol/strtof read. Both sides use
// <charconv>, so the process locale never changes a digit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cascade {

// Enough room for any "%g" rendering of a double and any 64-bit integer.
inline constexpr std::size_t number_text_max = 32;

// Writes `value` as printf("%g", value) would and returns one past the last
// character. `out` must have room for number_text_max characters.
char* format_g(char* out, double value) noexcept;

// Writes a decimal integer; returns one past the last character.
char* format_int(char* out, std::int64_t value) noexcept;

// "%g" rendering as a string, for messages and tests.
std::string to_g(double value);

// A whole token as a decimal integer with optional sign ("+5", "007", "-0").
// Empty when the token is not wholly such a number or does not fit 32 bits.
std::optional<std::int32_t> parse_int32(std::string_view token) noexcept;

// A whole token as a decimal floating-point number in single precision, as
// strtof reads decimal forms (".5", "5.", "1E+03", "+2", "-0"). Values too
// small for a float become a signed zero, as strtof gives them. Empty for
// hexadecimal forms, "inf", "nan", and values beyond the float range.
std::optional<float> parse_float(std::string_view token) noexcept;

// The same for double precision, as strtod reads decimal forms.
std::optional<double> parse_double(std::string_view token) noexcept;

}  // namespace cascade

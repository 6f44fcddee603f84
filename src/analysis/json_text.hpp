// The JSON text of the statistics' strings and measures.
#pragma once

#include <optional>
#include <string>

namespace cascade::detail {

// A JSON string: quotes, backslashes and control characters escaped, UTF-8
// as it is; a byte that is not UTF-8 as Python's os.fsdecode reads it.
std::string json_string(const std::string& text);

// A measure (a fraction, a variance) as JSON writes it: the shortest text
// that reads back to it, in the notation of Python's repr (what json.dumps
// writes, so that Python's totals of the same figures come out byte for
// byte): "0.5", "1.0", "0.0001", "1e-05", "1.5e+16"; null for none.
std::string json_float(const std::optional<double>& value);

}  // namespace cascade::detail

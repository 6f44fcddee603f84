// Names of defect types ("V", "I", "SIA"), for the readers that label what
// they draw: given on the command line, or noted in a cascade file's
// comment zone by the writer that knew them (a Wigner-Seitz import).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cascade/base/error.hpp>

namespace cascade {

// Each named type and its name: a name of 1 to 8 characters, no blank,
// comma or '=', and not X (the movies' placeholders').
using type_names = std::vector<std::pair<std::int32_t, std::string>>;

// The names LIST ("1=V,2=I") gives, or why it is not such a list.
result<type_names> parse_type_names(std::string_view list);

// The name of `type`, or none.
const std::string* name_of_type(const type_names& names, std::int32_t type) noexcept;

// The comment line that notes `names`: "type names 1=V 2=I".
std::string type_names_line(const type_names& names);

// The names the first such line of `comment` (a comment zone) notes, if
// one does.
std::optional<type_names> type_names_in(std::string_view comment);

}  // namespace cascade

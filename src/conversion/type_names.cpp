/*
 * Turns lists of TYPE=NAME entries into type_names and back. The option's list is split at commas,
 * the one noted in a file's comment at spaces after fixed words, and both go through the same
 * checks in entries(). type_names_line() writes the spelling that type_names_in() looks for.
 */
#include <cascade/conversion/type_names.hpp>

#include <cascade/base/number_text.hpp>

#include "base/list_entries.hpp"
#include "conversion/noted_lines.hpp"

namespace cascade {

namespace {

constexpr std::string_view names_words = "type names ";

// A blank, ',' or '=' inside a name would split an entry wrongly in one of the two spellings.
bool fits(std::string_view name) {
  return !name.empty() && name.size() <= 8 && name != "X" &&
         name.find_first_of(" \t,=\"") == std::string_view::npos;
}

// TYPE=NAME entries split by `separator`, or none.
std::optional<type_names> entries(std::string_view list, char separator) {
  type_names names;
  for (const detail::list_entry& e : detail::list_entries(list, separator)) {
    std::int32_t type = 0;
    if (!e.value || !parse_int32(e.key, type) || !fits(*e.value)) return std::nullopt;
    for (const auto& [given, _] : names) {
      if (given == type) return std::nullopt;
    }
    names.emplace_back(type, std::string(*e.value));
  }
  return names;
}

}  // namespace

result<type_names> parse_type_names(std::string_view list) {
  std::optional<type_names> names = entries(list, ',');
  if (!names) {
    return make_error(
        error_kind::rejected, {},
        "--type-names: '" + shown_token(list) +
            "' is not TYPE=NAME,... (each type once, a name of 1 to 8 characters without blanks, "
            "',' or '=', and not X, the placeholders'), such as 1=V,2=I");
  }
  return std::move(*names);
}

// The pointer leads into `names`, so it holds only while that list is unchanged; null means the
// type has no name.
const std::string* name_of_type(const type_names& names, std::int32_t type) noexcept {
  for (const auto& [t, name] : names) {
    if (t == type) return &name;
  }
  return nullptr;
}

std::string type_names_line(const type_names& names) {
  std::string line(names_words);
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) line += ' ';
    line += std::to_string(names[k].first) + "=" + names[k].second;
  }
  return line;
}

std::optional<type_names> type_names_in(std::string_view comment) {
  return detail::first_noted(comment, names_words, [](std::string_view rest) { return entries(rest, ' '); });
}

}  // namespace cascade

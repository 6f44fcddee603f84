// The entries of an option's list, such as "V=1,I=2": what the parsers of
// such lists (type maps, species names, type names) split alike.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace cascade::detail {

// One entry: as written, and its key and value either side of its first
// '=' (no value where it has none).
struct list_entry {
  std::string_view text, key;
  std::optional<std::string_view> value;
};

// The entries of `list` between each `separator`, in order; an empty list
// is one empty entry.
inline std::vector<list_entry> list_entries(std::string_view list, char separator = ',') {
  std::vector<list_entry> entries;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(separator, start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view text = list.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
      entries.push_back({text, text, std::nullopt});
    } else {
      entries.push_back({text, text.substr(0, eq), text.substr(eq + 1)});
    }
  }
  return entries;
}

}  // namespace cascade::detail

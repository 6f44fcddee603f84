// The lines a writer notes in a comment zone for its readers ("lattice unit
// ...", "type names ..."): found by the words they begin with.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace cascade::detail {

// parse(the rest of the line) for each line of `comment` that begins with
// `words` (a CR before its end dropped), in order: the first value it
// gives (an optional), or none.
template <class Parse>
auto first_noted(std::string_view comment, std::string_view words, Parse&& parse)
    -> decltype(parse(comment)) {
  while (!comment.empty()) {
    const std::size_t eol = comment.find('\n');
    std::string_view line = comment.substr(0, eol);
    comment.remove_prefix(eol == std::string_view::npos ? comment.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(words)) continue;
    if (auto found = parse(line.substr(words.size()))) return found;
  }
  return std::nullopt;
}

}  // namespace cascade::detail

#include <cascade/conversion/lattice_unit.hpp>

#include <cmath>

#include <cascade/base/number_text.hpp>

namespace cascade {

std::optional<cubic_lattice> lattice_named(std::string_view name) noexcept {
  for (const cubic_lattice l : {cubic_lattice::sc, cubic_lattice::bcc, cubic_lattice::fcc}) {
    if (name == name_of(l)) return l;
  }
  return std::nullopt;
}

std::string_view name_of(cubic_lattice lattice) noexcept {
  switch (lattice) {
    case cubic_lattice::sc: return "sc";
    case cubic_lattice::bcc: return "bcc";
    case cubic_lattice::fcc: return "fcc";
  }
  return "sc";
}

namespace {

constexpr std::string_view unit_words = "lattice unit ";
constexpr std::string_view origin_words = " Angstrom, counted from ";

}  // namespace

std::string placement_line(const lattice_placement& placement) {
  std::string line(unit_words);
  line += to_shortest(placement.unit);
  line += origin_words;
  for (std::size_t k = 0; k < 3; ++k) {
    if (k > 0) line += ' ';
    line += to_shortest(placement.origin[k]);
  }
  return line;
}

std::optional<lattice_placement> placement_in(std::string_view comment) {
  while (!comment.empty()) {
    const std::size_t eol = comment.find('\n');
    std::string_view line = comment.substr(0, eol);
    comment.remove_prefix(eol == std::string_view::npos ? comment.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(unit_words)) continue;
    line.remove_prefix(unit_words.size());
    const std::size_t words = line.find(origin_words);
    if (words == std::string_view::npos) continue;
    lattice_placement p;
    bool ok = parse_double(line.substr(0, words), p.unit) && p.unit > 0 && std::isfinite(p.unit);
    line.remove_prefix(words + origin_words.size());
    for (std::size_t k = 0; k < 3 && ok; ++k) {
      const std::size_t gap = line.find(' ');
      ok = parse_double(line.substr(0, gap), p.origin[k]);
      line.remove_prefix(gap == std::string_view::npos ? line.size() : gap + 1);
    }
    if (ok && line.empty()) return p;
  }
  return std::nullopt;
}

}  // namespace cascade

/*
 * Turns a lattice and its constants into the length of one lattice step along each axis, and
 * carries such units through text. A step is the cell's side divided by the number of steps across
 * it. The placement line written here is read back by the parser below, so both share the same
 * fixed words and must keep the same number layout.
 */
#include <cascade/conversion/lattice_unit.hpp>

#include <cmath>

#include <cascade/base/number_text.hpp>

#include "conversion/noted_lines.hpp"

namespace cascade {

std::optional<lattice_kind> lattice_named(std::string_view name) noexcept {
  for (const lattice_kind l : {lattice_kind::sc, lattice_kind::bcc, lattice_kind::fcc, lattice_kind::hcp}) {
    // Comparing with name_of keeps one spelling for both directions; case counts, so "BCC" is not
    // found.
    if (name == name_of(l)) return l;
  }
  return std::nullopt;
}

std::string_view name_of(lattice_kind lattice) noexcept {
  switch (lattice) {
    case lattice_kind::sc: return "sc";
    case lattice_kind::bcc: return "bcc";
    case lattice_kind::fcc: return "fcc";
    case lattice_kind::hcp: return "hcp";
  }
  return "sc";
}

axis_units cell_sides(lattice_kind lattice, double a, double c_over_a) noexcept {
  // The hcp cell is taken as a right-angled box, sqrt(3) times as long in y as in x; only here
  // does c_over_a matter.
  if (lattice == lattice_kind::hcp) return {a, std::sqrt(3.0) * a, c_over_a * a};
  return same_units(a);
}

std::array<int, 3> steps_per_cell(lattice_kind lattice) noexcept {
  switch (lattice) {
    case lattice_kind::sc: return {1, 1, 1};
    case lattice_kind::bcc:
    case lattice_kind::fcc: return {2, 2, 2};
    // Atoms of the right-angled hcp cell lie at multiples of a sixth of its y side, and of half
    // its x and z sides.
    case lattice_kind::hcp: return {2, 6, 2};
  }
  return {1, 1, 1};
}

axis_units lattice_units_of(lattice_kind lattice, double a, double c_over_a) noexcept {
  const axis_units sides = cell_sides(lattice, a, c_over_a);
  const std::array<int, 3> steps = steps_per_cell(lattice);
  // For bcc with a = 3 each unit is 3 / 2 = 1.5; for hcp with a = 3 and c_over_a = 1.6 they are
  // 1.5, about 0.866 and 2.4.
  return {sides[0] / steps[0], sides[1] / steps[1], sides[2] / steps[2]};
}

std::string units_text(const axis_units& units) {
  if (is_uniform(units)) return to_shortest(units[0]);
  return to_shortest(units[0]) + "," + to_shortest(units[1]) + "," + to_shortest(units[2]);
}

namespace {

constexpr std::string_view unit_words = "lattice unit ";
constexpr std::string_view origin_words = " Angstrom, counted from ";

// Numbers separated by single spaces, all of them finite; how many.
std::size_t numbers_in(std::string_view text, std::array<double, 3>& into) {
  std::size_t count = 0;
  while (count < 3) {
    const std::size_t gap = text.find(' ');
    // Without a further space, the token is all the remaining text. A failure returns 0 but may
    // leave earlier entries of `into` overwritten.
    if (!parse_double(text.substr(0, gap), into[count]) || !std::isfinite(into[count])) return 0;
    ++count;
    if (gap == std::string_view::npos) return count;
    text.remove_prefix(gap + 1);
  }
  return 0;  // more than three
}

}  // namespace

std::string placement_line(const lattice_placement& placement) {
  std::string line(unit_words);
  // Equal units are written once, as in "lattice unit 1.5 Angstrom, counted from 0 0 0"; the
  // origin takes three numbers even when they are equal.
  const std::size_t units = is_uniform(placement.unit) ? 1 : 3;
  for (std::size_t k = 0; k < units; ++k) {
    if (k > 0) line += ' ';
    line += to_shortest(placement.unit[k]);
  }
  line += origin_words;
  for (std::size_t k = 0; k < 3; ++k) {
    if (k > 0) line += ' ';
    line += to_shortest(placement.origin[k]);
  }
  return line;
}

std::optional<lattice_placement> placement_in(std::string_view comment) {
  return detail::first_noted(comment, unit_words,
                             [](std::string_view line) -> std::optional<lattice_placement> {
                               const std::size_t words = line.find(origin_words);
                               if (words == std::string_view::npos) return std::nullopt;
                               lattice_placement p;
                               const std::size_t units = numbers_in(line.substr(0, words), p.unit);
                               // Spread a single number before the check below, which looks at all
                               // three axes.
                               if (units == 1) p.unit = same_units(p.unit[0]);
                               const bool positive = p.unit[0] > 0 && p.unit[1] > 0 && p.unit[2] > 0;
                               if ((units == 1 || units == 3) && positive &&
                                   numbers_in(line.substr(words + origin_words.size()), p.origin) == 3) {
                                 return p;
                               }
                               // An empty result sends first_noted on to the next matching line,
                               // so a malformed one does not hide a good one after it.
                               return std::nullopt;
                             });
}

}  // namespace cascade

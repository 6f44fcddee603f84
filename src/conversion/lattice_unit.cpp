/*
 * Converts cubic lattices to short names and back; the reverse lookup compares against name_of, so
 * both directions share one spelling.
 */
#include <cascade/conversion/lattice_unit.hpp>

namespace cascade {

std::optional<cubic_lattice> lattice_named(std::string_view name) noexcept {
  for (const cubic_lattice l : {cubic_lattice::sc, cubic_lattice::bcc, cubic_lattice::fcc}) {
    // The match is exact and case-sensitive: "BCC" yields nullopt.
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
  // Reached only by a value outside the three cases.
  return "sc";
}

}  // namespace cascade

// The lattice unit on the command line, for the tools that turn lattice
// coordinates into Angstrom or back: --lattice-unit U (or UX,UY,UZ, one
// per axis), or --lattice bcc|fcc|sc|hcp with --lattice-constant A (U =
// A / 2 for bcc and fcc, A for sc; hcp's orthohexagonal cell A/2,
// sqrt(3) A/6, c/2 with c = A times --c-over-a), or --lattice-constant A
// alone, which keeps its old meaning (U = A).
#pragma once

#include <optional>
#include <string>

#include <cascade/conversion/lattice_unit.hpp>

#include "command_line.hpp"

namespace cascade_app {

class lattice_options {
 public:
  // Takes the argument when it is one of the options; a bad value is a
  // usage error recorded in `args`.
  bool take(command_line& args);
  // After the arguments: a usage error for a combination that says the unit
  // twice, or a lattice without its constant.
  void check(command_line& args) const;

  // Angstrom per lattice coordinate step along each axis (`fallback` on
  // each when none is given).
  [[nodiscard]] cascade::axis_units unit(double fallback) const noexcept;
  // --lattice as given, if it was.
  [[nodiscard]] const std::optional<cascade::lattice_kind>& lattice() const noexcept { return lattice_; }
  // --lattice-constant as given, or `fallback`.
  [[nodiscard]] double constant(double fallback) const noexcept { return constant_.value_or(fallback); }
  // hcp's c/a: --c-over-a, or the ideal one.
  [[nodiscard]] double c_over_a() const noexcept { return c_over_a_.value_or(cascade::ideal_c_over_a); }
  // The unit was chosen by --lattice-unit or --lattice, not by a lattice
  // constant alone (which bcc and fcc sites do not fit).
  [[nodiscard]] bool chosen() const noexcept { return unit_.has_value() || lattice_.has_value(); }
  // Any of the options was given.
  [[nodiscard]] bool given() const noexcept { return chosen() || constant_.has_value(); }
  // The options as given, for a file's comment ("--lattice bcc
  // --lattice-constant 2.855 (lattice unit 1.4275)"); `fallback` when none.
  [[nodiscard]] std::string described(double fallback) const;

 private:
  std::optional<cascade::axis_units> unit_;
  std::optional<double> constant_, c_over_a_;
  std::optional<cascade::lattice_kind> lattice_;
};

}  // namespace cascade_app

// The lattice unit on the command line, for the tools that turn lattice
// coordinates into Angstrom or back: --lattice-unit U, or --lattice
// bcc|fcc|sc with --lattice-constant A (U = A / 2 for bcc and fcc, A for
// sc), or --lattice-constant A alone, which keeps its old meaning (U = A).
#pragma once

#include <optional>
#include <string>

#include <cascade/conversion/lattice_unit.hpp>

#include "command_line.hpp"

namespace cascade_app {

class lattice_options {
 public:
  // Takes the argument when it is one of the three options; a bad value is
  // a usage error recorded in `args`.
  bool take(command_line& args);
  // After the arguments: a usage error for a combination that says the unit
  // twice, or a lattice without its constant.
  void check(command_line& args) const;

  // Angstrom per lattice coordinate step (`fallback` when none is given).
  [[nodiscard]] double unit(double fallback) const noexcept;
  // --lattice as given, if it was.
  [[nodiscard]] const std::optional<cascade::cubic_lattice>& lattice() const noexcept { return lattice_; }
  // --lattice-constant as given, or `fallback`.
  [[nodiscard]] double constant(double fallback) const noexcept { return constant_.value_or(fallback); }
  // The unit was chosen by --lattice-unit or --lattice, not by a lattice
  // constant alone (which bcc and fcc sites do not fit).
  [[nodiscard]] bool chosen() const noexcept { return unit_.has_value() || lattice_.has_value(); }
  // Any of the three options was given.
  [[nodiscard]] bool given() const noexcept { return chosen() || constant_.has_value(); }
  // The options as given, for a file's comment ("--lattice bcc
  // --lattice-constant 2.855 (lattice unit 1.4275)"); `fallback` when none.
  [[nodiscard]] std::string described(double fallback) const;

 private:
  std::optional<double> unit_, constant_;
  std::optional<cascade::cubic_lattice> lattice_;
};

}  // namespace cascade_app

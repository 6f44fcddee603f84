/*
 * Reads the three options that set the lattice unit, refuses combinations that do not fit
 * together, and gives the result as a number or a text. take() sees each argument, check() follows
 * once, and unit() and described() are for a line that passed, since they read the constant of a
 * named lattice without testing for it.
 */
#include "lattice_options.hpp"

#include <cascade/base/number_text.hpp>

namespace cascade_app {

namespace {

// Far below what a double holds, so that a point's coordinates, a box and
// a radius times the unit stay finite.
constexpr double most = 1e290;

}  // namespace

bool lattice_options::take(command_line& args) {
  std::string value;
  double v = 0;
  const auto positive = [&](std::string_view name, std::optional<double>& into) {
    // !(v > 0) also refuses a NaN. A refused number is still stored below, so the caller must stop
    // on args.failed().
    if (!cascade::parse_double(value, v) || !(v > 0) || v > most) {
      args.fail(std::string(name) + " needs a number above 0 and at most 1e290");
    }
    into = v;
  };
  if (args.option("--lattice-unit", {}, "a number above 0 (Angstrom per lattice step)", value)) {
    positive("--lattice-unit", unit_);
  } else if (args.option("--lattice-constant", {}, "a number above 0", value)) {
    positive("--lattice-constant", constant_);
  } else if (args.option("--lattice", {}, "bcc, fcc or sc", value)) {
    lattice_ = cascade::lattice_named(value);
    if (!lattice_) args.fail("--lattice needs bcc, fcc or sc");
  } else {
    return false;
  }
  return true;
}

void lattice_options::check(command_line& args) const {
  if (args.failed()) return;
  if (unit_ && lattice_) {
    args.fail("--lattice-unit and --lattice both give the lattice unit: give one");
  } else if (lattice_ && !constant_) {
    args.fail("--lattice needs --lattice-constant A (the cubic lattice constant, in Angstrom)");
  }
}

double lattice_options::unit(double fallback) const noexcept {
  // check() has ruled out a unit together with a lattice, so this order matters only for
  // --lattice-unit with --lattice-constant, where the unit wins.
  if (unit_) return *unit_;
  if (lattice_) return cascade::lattice_unit_of(*lattice_, *constant_);
  return constant_.value_or(fallback);
}

std::string lattice_options::described(double fallback) const {
  if (unit_) return "--lattice-unit " + cascade::to_shortest(*unit_);
  if (lattice_) {
    return "--lattice " + std::string(cascade::name_of(*lattice_)) + " --lattice-constant " +
           cascade::to_shortest(*constant_) + " (lattice unit " + cascade::to_shortest(unit(fallback)) + ")";
  }
  return "--lattice-constant " + cascade::to_shortest(constant_.value_or(fallback));
}

}  // namespace cascade_app

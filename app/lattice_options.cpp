/*
 * Turns the lattice options of a command line into Angstrom per coordinate step on each axis.
 * take() reads one argument at a time into optionals, check() then refuses combinations that
 * conflict or lack a part, and unit() and described() read the result. Call check() once the
 * arguments are read and stop on a failure, since unit() relies on what it has ruled out.
 */
#include "lattice_options.hpp"

#include <cascade/base/number_text.hpp>

namespace cascade_app {

namespace {

// Far below what a double holds, so that a point's coordinates, a box and
// a radius times the unit stay finite.
constexpr double most = 1e290;

// NaN fails both comparisons, so it is refused like zero, negative numbers and infinity.
bool in_range(double v) { return v > 0 && v <= most; }

}  // namespace

bool lattice_options::take(command_line& args) {
  std::string value;
  double v = 0;
  const auto positive = [&](std::string_view name, std::optional<double>& into) {
    if (!cascade::parse_double(value, v) || !in_range(v)) {
      args.fail(std::string(name) + " needs a number above 0 and at most 1e290");
    }
    into = v;
  };
  if (args.option("--lattice-unit", {}, "a number above 0, or three UX,UY,UZ (Angstrom per lattice step)",
                  value)) {
    const std::vector<std::string> parts = comma_separated(value);
    cascade::axis_units u{};
    // Two parts, or more than three, make ok false before the loop starts, which also keeps k
    // within the three entries of u.
    bool ok = parts.size() == 1 || parts.size() == 3;
    for (std::size_t k = 0; k < parts.size() && ok; ++k)
      ok = cascade::parse_double(parts[k], u[k]) && in_range(u[k]);
    if (!ok) args.fail("--lattice-unit needs a number above 0 and at most 1e290, or three UX,UY,UZ");
    unit_ = parts.size() == 1 ? cascade::same_units(u[0]) : u;
  } else if (args.option("--lattice-constant", {}, "a number above 0", value)) {
    positive("--lattice-constant", constant_);
  } else if (args.option("--c-over-a", {}, "a number above 0", value)) {
    positive("--c-over-a", c_over_a_);
  } else if (args.option("--lattice", {}, "bcc, fcc, sc or hcp", value)) {
    lattice_ = cascade::lattice_named(value);
    if (!lattice_) args.fail("--lattice needs bcc, fcc, sc or hcp");
  } else {
    return false;
  }
  return true;
}

void lattice_options::check(command_line& args) const {
  // After a bad value the members may hold a half-read unit, so they are not judged.
  if (args.failed()) return;
  if (unit_ && lattice_) {
    args.fail("--lattice-unit and --lattice both give the lattice unit: give one");
  } else if (lattice_ && !constant_) {
    args.fail(lattice_ == cascade::lattice_kind::hcp
                  ? "--lattice hcp needs --lattice-constant A (the hexagonal a, in Angstrom)"
                  : "--lattice needs --lattice-constant A (the cubic lattice constant, in Angstrom)");
  } else if (c_over_a_ && lattice_ != cascade::lattice_kind::hcp) {
    args.fail("--c-over-a gives hcp's c/a, and needs --lattice hcp");
  }
}

cascade::axis_units lattice_options::unit(double fallback) const noexcept {
  if (unit_) return *unit_;
  // *constant_ holds a value here only because check() refuses --lattice without
  // --lattice-constant.
  if (lattice_) return cascade::lattice_units_of(*lattice_, *constant_, c_over_a());
  return cascade::same_units(constant_.value_or(fallback));
}

std::string lattice_options::described(double fallback) const {
  if (unit_) return "--lattice-unit " + cascade::units_text(*unit_);
  if (lattice_) {
    std::string text = "--lattice " + std::string(cascade::name_of(*lattice_)) + " --lattice-constant " +
                       cascade::to_shortest(*constant_);
    // The ratio is written out for hcp even when --c-over-a was not given, so the text alone fixes
    // the unit.
    if (lattice_ == cascade::lattice_kind::hcp) text += " --c-over-a " + cascade::to_shortest(c_over_a());
    return text + " (lattice unit " + cascade::units_text(unit(fallback)) + ")";
  }
  return "--lattice-constant " + cascade::to_shortest(constant_.value_or(fallback));
}

}  // namespace cascade_app

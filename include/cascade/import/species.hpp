// Species of atoms, for a Wigner-Seitz analysis of an alloy: each atom's
// and each site's species as its file names it (a dump's element column,
// an extended XYZ species, or a LAMMPS type's number), and the names of
// the defects they make. A species is held as the bytes of its name, up
// to eight, packed into one integer from its high byte down: read on any
// thread without a shared table, and compared as a number in the order of
// the names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cascade/base/error.hpp>

namespace cascade {

using species_code = std::uint64_t;

inline constexpr std::size_t species_name_max = 8;

// The code of a name of 1 to 8 bytes, none otherwise.
constexpr std::optional<species_code> species_code_of(std::string_view name) noexcept {
  if (name.empty() || name.size() > species_name_max) return std::nullopt;
  species_code code = 0;
  for (std::size_t i = 0; i < name.size(); ++i)
    code |= species_code{static_cast<unsigned char>(name[i])} << (8 * (species_name_max - 1 - i));
  return code;
}

// The name a code holds.
std::string species_name(species_code code);

// Names for LAMMPS types, `--species 1=Cu,2=Ni`: the code of each type's
// number to the code of its name.
using species_names = std::vector<std::pair<species_code, species_code>>;

// The names LIST gives, or why it is not a list of TYPE=NAME.
result<species_names> parse_species_names(std::string_view list);

// The species `code` is known by: its name in `names`, else itself.
species_code named_species(const species_names& names, species_code code) noexcept;

// The defects of an alloy by species: a vacancy V_<site's>, an
// interstitial I_<atom's>, an antisite A_<atom's>_<site's>; in the order
// of their names.
enum class defect_kind : std::uint8_t { antisite, interstitial, vacancy };

// Compared in the order of the names.
struct species_defect_name {
  defect_kind kind = defect_kind::vacancy;
  species_code atom = 0, site = 0;  // those its kind names (0: none)
  auto operator<=>(const species_defect_name&) const = default;
};

std::string name_of(const species_defect_name& defect);

// The defect a name such as "V_Cu", "I_2" or "A_Cu_Ni" names, or none.
std::optional<species_defect_name> species_defect_named(std::string_view name) noexcept;

// Defect names to types, none leaving a name out: `--type-map` by species.
using named_type_map = std::vector<std::pair<species_defect_name, std::optional<std::int32_t>>>;

// The map LIST ("V_Cu=1,A_Cu_Ni=none") gives, or why it is not one.
result<named_type_map> parse_named_types(std::string_view list);

}  // namespace cascade

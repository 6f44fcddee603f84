/*
 * Converts species and defect names between text and codes, and parses the option lists that use
 * them. A species code holds the characters of a name in its bytes, the first in the highest, so
 * names compare as integers. LAMMPS types become codes of their digits, which lets named_species
 * swap a type for its given name by plain comparison. name_of writes the same form that
 * species_defect_named reads, so the two have to change together.
 */
#include <cascade/import/species.hpp>

#include <cascade/base/number_text.hpp>

#include "base/list_entries.hpp"
#include "import/snapshot_format.hpp"

namespace cascade {

std::string species_name(species_code code) {
  std::string name;
  // Takes the top byte and shifts the rest up until nothing is left: "Cu" gives 'C', then 'u',
  // then the code is 0. A code of 0 gives an empty name.
  for (; code != 0; code <<= 8) name += static_cast<char>(code >> (8 * (species_name_max - 1)));
  return name;
}

result<species_names> parse_species_names(std::string_view list) {
  species_names names;
  for (const detail::list_entry& e : detail::list_entries(list)) {
    std::int64_t type = 0;
    const std::optional<species_code> name = e.value ? species_code_of(*e.value) : std::nullopt;
    // The test of name comes first: it is set only where the entry has a value, so e.value can be
    // read after it. An underscore is refused because it separates the parts of a defect's name.
    if (!name || !detail::parse_whole(e.key, type) || type < 0 ||
        e.value->find('_') != std::string_view::npos) {
      return make_error(error_kind::rejected, {},
                        "--species: '" + shown_token(e.text) +
                            "' is not TYPE=NAME (a LAMMPS type and a name of 1 to 8 characters without '_', "
                            "such as 1=Cu)");
    }
    const species_code of = *species_code_of(std::to_string(type));
    for (const auto& [given, _] : names) {
      // Types are compared by the code of the parsed number, so "1=Cu,01=Ni" names type 1 twice,
      // however it is spelled.
      if (given == of) {
        return make_error(error_kind::rejected, {},
                          "--species names type " + std::to_string(type) + " twice");
      }
    }
    names.emplace_back(of, *name);
  }
  return names;
}

// A code the list does not name is returned unchanged, so an empty list leaves all species as they
// were.
species_code named_species(const species_names& names, species_code code) noexcept {
  for (const auto& [type, name] : names) {
    if (type == code) return name;
  }
  return code;
}

std::string name_of(const species_defect_name& defect) {
  switch (defect.kind) {
    case defect_kind::vacancy: return "V_" + species_name(defect.site);
    case defect_kind::interstitial: return "I_" + species_name(defect.atom);
    case defect_kind::antisite: return "A_" + species_name(defect.atom) + "_" + species_name(defect.site);
  }
  return {};
}

std::optional<species_defect_name> species_defect_named(std::string_view name) noexcept {
  if (name.size() < 3 || name[1] != '_') return std::nullopt;
  const std::string_view rest = name.substr(2);
  if (name[0] == 'A') {
    // Splits at the first underscore, and a second one is refused below: "A_Cu_Ni" is a Cu atom on
    // a Ni site, while "A_Cu_Ni_Fe" is no name.
    const std::size_t gap = rest.find('_');
    if (gap == std::string_view::npos) return std::nullopt;
    const auto atom = species_code_of(rest.substr(0, gap));
    const auto site = species_code_of(rest.substr(gap + 1));
    if (!atom || !site || rest.substr(gap + 1).find('_') != std::string_view::npos) return std::nullopt;
    return species_defect_name{defect_kind::antisite, *atom, *site};
  }
  const auto code = species_code_of(rest);
  if (!code || rest.find('_') != std::string_view::npos) return std::nullopt;
  // The side a defect lacks is set to 0, the atom of a vacancy and the site of an interstitial, so
  // that equal defects compare equal.
  if (name[0] == 'V') return species_defect_name{defect_kind::vacancy, 0, *code};
  if (name[0] == 'I') return species_defect_name{defect_kind::interstitial, *code, 0};
  return std::nullopt;
}

result<named_type_map> parse_named_types(std::string_view list) {
  named_type_map map;
  for (const detail::list_entry& e : detail::list_entries(list)) {
    const std::optional<species_defect_name> name = e.value ? species_defect_named(e.key) : std::nullopt;
    const std::string_view value = e.value.value_or(std::string_view{});
    std::int32_t type = 0;
    const bool none = value == "none";
    // "none" skips the number check and is stored as an empty optional, which keeps it distinct
    // from each number, 0 included. INT32_MIN is refused as a type.
    if (!name || (!none && (!parse_int32(value, type) || type == INT32_MIN))) {
      return make_error(error_kind::rejected, {},
                        "--type-map: '" + shown_token(e.text) +
                            "' is not NAME=TYPE of a defect by species (V_<site's species>, I_<atom's>, "
                            "A_<atom's>_<site's>; a type, or none), such as V_Cu=1 or A_Cu_Ni=none");
    }
    for (const auto& [given, _] : map) {
      if (given == *name)
        return make_error(error_kind::rejected, {}, "--type-map names " + name_of(*name) + " twice");
    }
    map.emplace_back(*name, none ? std::nullopt : std::optional<std::int32_t>(type));
  }
  return map;
}

}  // namespace cascade

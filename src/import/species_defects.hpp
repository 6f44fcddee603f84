// The defects of an alloy by species, from a Wigner-Seitz assignment: which
// site each atom went to, how many each site holds, and the species of
// both (see reference_lattice::by_species for the rules).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <cascade/import/species.hpp>
#include <cascade/import/wigner_seitz.hpp>

namespace cascade::detail {

// The defects, on the runtime's threads, in an order that does not depend
// on their number (the caller sorts them by place); each atom's species as
// `names` names it. `distance2(atom, site)` measures an atom of a crowded
// site from it.
std::vector<site_defect> species_defects(const site_occupancy& occupancy,
                                         std::span<const std::uint32_t> owner,
                                         std::span<const species_code> atom_species,
                                         const species_names& names,
                                         std::span<const species_code> site_species,
                                         const std::function<double(std::uint32_t, std::uint32_t)>& distance2,
                                         const runtime& run);

}  // namespace cascade::detail

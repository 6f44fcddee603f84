/*
 * Finds the vacancies, antisites and interstitials of a frame by comparing the species of the
 * atoms on each site with the species the site should hold. Parallel tasks settle the sites with
 * no atom or one atom and only collect the atoms of crowded sites. Those are then sorted by site
 * and settled on the calling thread, as one site's atoms may come from several tasks. The defects
 * come out as vacancies, single antisites, then crowded sites.
 */
#include "import/species_defects.hpp"

#include <algorithm>

#include <cascade/base/parallel.hpp>

namespace cascade::detail {

namespace {

constexpr std::size_t per_task = 16384;

// An atom of a site that holds more than one.
struct crowd_member {
  std::uint32_t site = 0, atom = 0;
};

// Rounds up: 16384 items make one task, 16385 make two and none make no task.
std::size_t tasks_of(std::size_t n) { return (n + per_task - 1) / per_task; }

}  // namespace

// An owner is an index into occupancy and site_species, and an atom's index is the same in owner
// and atom_species.
std::vector<site_defect> species_defects(const site_occupancy& occupancy,
                                         std::span<const std::uint32_t> owner,
                                         std::span<const species_code> atom_species,
                                         const species_names& names,
                                         std::span<const species_code> site_species,
                                         const std::function<double(std::uint32_t, std::uint32_t)>& distance2,
                                         const runtime& run) {
  // Each task's finds, joined in task order: the same whatever the threads.
  const std::size_t atom_tasks = tasks_of(owner.size()), site_tasks = tasks_of(occupancy.size());
  std::vector<std::vector<site_defect>> found(site_tasks + atom_tasks);
  std::vector<std::vector<crowd_member>> crowds(atom_tasks);
  // Tasks below site_tasks walk the sites and the rest walk the atoms. Each writes only to its own
  // vectors, so no lock is needed.
  parallel_for(site_tasks + atom_tasks, run, [&](std::size_t t) {
    if (t < site_tasks) {
      for (std::size_t s = t * per_task; s < std::min(occupancy.size(), (t + 1) * per_task); ++s) {
        if (occupancy[s] == 0) {
          found[t].push_back({static_cast<std::uint32_t>(s), {defect_kind::vacancy, 0, site_species[s]}});
        }
      }
      return;
    }
    const std::size_t a = t - site_tasks;
    for (std::size_t i = a * per_task; i < std::min(owner.size(), (a + 1) * per_task); ++i) {
      const std::uint32_t s = owner[i];
      if (occupancy[s] > 1) {
        crowds[a].push_back({s, static_cast<std::uint32_t>(i)});
      } else if (const species_code atom = named_species(names, atom_species[i]); atom != site_species[s]) {
        found[t].push_back({s, {defect_kind::antisite, atom, site_species[s]}});
      }
    }
  });
  std::vector<crowd_member> crowded;
  for (const std::vector<crowd_member>& c : crowds) crowded.insert(crowded.end(), c.begin(), c.end());
  // Brings the atoms of a site together, lowest index first. An atom occurs once, so there are no
  // ties and the order is fixed.
  std::sort(crowded.begin(), crowded.end(), [](const crowd_member& x, const crowd_member& y) {
    return x.site != y.site ? x.site < y.site : x.atom < y.atom;
  });
  const auto species_of = [&](std::uint32_t atom) { return named_species(names, atom_species[atom]); };
  std::vector<site_defect> defects;
  for (const std::vector<site_defect>& f : found) defects.insert(defects.end(), f.begin(), f.end());
  for (std::size_t from = 0; from < crowded.size();) {
    std::size_t to = from;
    while (to < crowded.size() && crowded[to].site == crowded[from].site) ++to;
    const std::uint32_t s = crowded[from].site;
    const species_code own = site_species[s];
    // The atom that fills the site: the first of its species, else the
    // nearest, an antisite.
    std::size_t fills = to;
    // fills == to means that no atom is chosen yet. With a Cu site holding Ni atom 4 and Cu atoms
    // 9 and 12, atom 9 fills it, and 4 and 12 become interstitials.
    for (std::size_t k = from; k < to && fills == to; ++k) {
      if (species_of(crowded[k].atom) == own) fills = k;
    }
    if (fills == to) {
      double best = 0;
      for (std::size_t k = from; k < to; ++k) {
        const double d = distance2(crowded[k].atom, s);
        // The first atom is taken whatever its distance. The strict comparison then leaves a tie
        // with the lower atom index.
        if (fills == to || d < best) {
          best = d;
          fills = k;
        }
      }
      defects.push_back({s, {defect_kind::antisite, species_of(crowded[fills].atom), own}});
    }
    // One atom fills the site, so a site with three atoms gives two interstitials, besides the
    // antisite if none had its species.
    for (std::size_t k = from; k < to; ++k) {
      if (k != fills) defects.push_back({s, {defect_kind::interstitial, species_of(crowded[k].atom), 0}});
    }
    from = to;
  }
  return defects;
}

}  // namespace cascade::detail

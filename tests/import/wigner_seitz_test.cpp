// The nearest-site assignment against a plain model that measures every
// atom against every site, on crystals with vacancies, interstitials and
// thermal noise, at several thread counts.
#include <gtest/gtest.h>

#include <cascade/import/wigner_seitz.hpp>

#include <cmath>
#include <random>
#include <vector>

namespace {

using cascade::generated_lattice;
using cascade::lattice_kind;
using cascade::periodic_box;
using cascade::position;

// Every site measured, the periodic image nearest, an exact tie to the lower index.
std::vector<std::uint32_t> model_occupancy(const std::vector<position>& atoms,
                                           const std::vector<position>& sites, const periodic_box& box) {
  // The counts run parallel to the sites, and each atom adds exactly one, so they sum to the
  // number of atoms.
  std::vector<std::uint32_t> occupancy(sites.size(), 0);
  for (const position& atom : atoms) {
    double best = INFINITY;
    std::size_t at = 0;
    for (std::size_t s = 0; s < sites.size(); ++s) {
      double d2 = 0;
      for (int k = 0; k < 3; ++k) {
        double d = atom[k] - sites[s][k];
        // Takes off the nearest whole number of box lengths, so an atom may lie several boxes
        // away. In a box of 4, a difference of 3 becomes -1. Only differences count, so the box's
        // origin plays no part.
        d -= box.length[k] * std::nearbyint(d / box.length[k]);
        d2 += d * d;
      }
      // Strictly less: at an equal distance the site met first, the one with the lower index,
      // keeps the atom.
      if (d2 < best) {
        best = d2;
        at = s;
      }
    }
    ++occupancy[at];
  }
  return occupancy;
}

TEST(WignerSeitz, NearestSitesAsEveryPairMeasuredSays) {
  for (const lattice_kind kind :
       {lattice_kind::sc, lattice_kind::bcc, lattice_kind::fcc, lattice_kind::hcp}) {
    SCOPED_TRACE(std::string(cascade::name_of(kind)));
    const double a = 2.855, c_over_a = 1.593;
    const cascade::axis_units cell = cascade::cell_sides(kind, a, c_over_a);
    const periodic_box box{{-3.0, 1.0, 0.5}, {5 * cell[0], 4 * cell[1], 6 * cell[2]}};
    const cascade::result<generated_lattice> lattice =
        generated_lattice::in_box(kind, a, box, nullptr, c_over_a);
    ASSERT_TRUE(lattice.ok());
    std::vector<position> sites;
    for (std::int64_t s = 0; s < lattice->size(); ++s) sites.push_back(lattice->site(s));
    // A crystal with noise: some atoms gone, some doubled far off their
    // sites, some outside the box (wrapped).
    std::mt19937_64 random(7);
    std::normal_distribution<double> noise(0, 0.2);
    std::uniform_real_distribution<double> anywhere(-20, 40);
    std::vector<position> atoms;
    for (std::size_t s = 0; s < sites.size(); ++s) {
      if (s % 17 == 3) continue;
      atoms.push_back(
          {sites[s][0] + noise(random), sites[s][1] + noise(random), sites[s][2] + noise(random)});
      if (s % 23 == 5) atoms.push_back({anywhere(random), anywhere(random), anywhere(random)});
    }
    const std::vector<std::uint32_t> expected = model_occupancy(atoms, sites, box);
    for (const unsigned jobs : {1u, 2u, 15u}) {
      const auto listed = cascade::occupy_sites(atoms, sites, box, cascade::runtime(jobs));
      const auto generated = cascade::occupy_lattice(atoms, *lattice, box, cascade::runtime(jobs));
      ASSERT_TRUE(listed.ok() && generated.ok());
      EXPECT_EQ(std::vector<std::uint32_t>(listed->begin(), listed->end()), expected);
      EXPECT_EQ(std::vector<std::uint32_t>(generated->begin(), generated->end()), expected);
    }
  }
}

TEST(WignerSeitz, AnExactTieGoesToTheLowerSite) {
  const periodic_box box{{0, 0, 0}, {4, 4, 4}};
  const auto lattice = generated_lattice::in_box(lattice_kind::sc, 2, box);
  ASSERT_TRUE(lattice.ok());
  // Halfway between sites 0 (0,0,0) and 4 (2,0,0), and between site 0 and
  // its image across the box: both go to site 0.
  const std::vector<position> atoms = {{1, 0, 0}, {3, 0, 0}, {-1, 0, 0}};
  const std::vector<position> sites = {lattice->site(0), lattice->site(4), lattice->site(1)};
  const auto generated = cascade::occupy_lattice(atoms, *lattice, box, cascade::runtime(1));
  ASSERT_TRUE(generated.ok());
  EXPECT_EQ((*generated)[0], 3u);
  const auto listed = cascade::occupy_sites(atoms, sites, box, cascade::runtime(1));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)[0], 3u);
}

TEST(WignerSeitz, RefusesWhatGivesNoSites) {
  const periodic_box box{{0, 0, 0}, {10, 10, 10.5}};
  const auto off = generated_lattice::in_box(lattice_kind::bcc, 2.5, box);
  ASSERT_FALSE(off.ok());
  EXPECT_NE(off.error().what.find("side 3 (10.5 Angstrom) is not a whole number of lattice constants"),
            std::string::npos);
  const std::vector<position> none;
  EXPECT_FALSE(cascade::occupy_sites(none, none, box, cascade::runtime(1)).ok());
  const std::vector<position> far = {{1e300, 0, 0}};
  const auto refused = cascade::occupy_sites(far, std::vector<position>{{0, 0, 0}}, box, cascade::runtime(1));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().what.find("atom 1 is not at a finite position"), std::string::npos);
}

// Sites are checked against the unit their coordinates are counted in: a
// site off the unit's points, or two on one point, would move or merge.
TEST(WignerSeitz, SitesThatDoNotFitTheUnitAreRefused) {
  const double a = 3.615;
  const periodic_box box{{-1, 2, 0.5}, {2 * a, 2 * a, 2 * a}};
  const auto lattice = generated_lattice::in_box(lattice_kind::fcc, a, box);
  ASSERT_TRUE(lattice.ok());
  cascade::reference_sites fcc;
  fcc.box = box;
  fcc.sites.resize(static_cast<std::size_t>(lattice->size()));
  for (std::int64_t s = 0; s < lattice->size(); ++s)
    fcc.sites[static_cast<std::size_t>(s)] = lattice->site(s);
  struct unit_case {
    double unit;
    const char* says;  // empty: fits
  };
  for (const unit_case& c :
       {unit_case{a / 2, ""}, unit_case{a / 4, ""},
        unit_case{a,
                  ") lies 0.5 of a step off the lattice points of unit 3.615 Angstrom; fcc and bcc sites "
                  "lie at half lattice constants"},
        unit_case{a / 3, "lies 0.5 of a step off"}}) {
    SCOPED_TRACE(c.unit);
    cascade::reference_sites sites = fcc;
    const cascade::status s =
        cascade::check_sites_fit_unit(sites, cascade::same_units(c.unit), cascade::runtime(4));
    if (*c.says == 0) {
      EXPECT_TRUE(s.ok()) << s.error().what;
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().what.find(c.says), std::string::npos) << s.error().what;
    }
  }
  // A site listed twice; a lattice shifted off the box's steps fits, from its own offset.
  cascade::reference_sites twice = fcc;
  twice.sites.push_back(fcc.sites[5]);
  const cascade::status s =
      cascade::check_sites_fit_unit(twice, cascade::same_units(a / 2), cascade::runtime(4));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(
      s.error().what.find(
          "sites 6 and 33 lie on one lattice point (1 1 2) of unit 1.8075 Angstrom: a site listed twice"),
      std::string::npos)
      << s.error().what;
  cascade::reference_sites shifted = fcc;
  for (position& p : shifted.sites) p[0] += 0.9;
  ASSERT_TRUE(cascade::check_sites_fit_unit(shifted, cascade::same_units(a / 2), cascade::runtime(1)).ok());
  EXPECT_NEAR(shifted.offset[0], 0.9 / (a / 2), 1e-12);
  EXPECT_EQ(shifted.offset[1], 0.0);
}

// hcp in LAMMPS's orthohexagonal cell: its sites fit the three units
// a/2, sqrt(3) a/6, c/2, at (0,0,0), (1,3,0), (1,5,1), (0,2,1) of each
// 2 x 6 x 2 cell, and no one unit; a box of no whole cells is refused.
TEST(WignerSeitz, HcpSitesFitTheirThreeUnits) {
  const double a = 3.232, c_over_a = 1.593;
  const cascade::axis_units cell = cascade::cell_sides(lattice_kind::hcp, a, c_over_a);
  const periodic_box box{{-10, 0.25, 3}, {3 * cell[0], 2 * cell[1], 2 * cell[2]}};
  const auto lattice = generated_lattice::in_box(lattice_kind::hcp, a, box, nullptr, c_over_a);
  ASSERT_TRUE(lattice.ok());
  ASSERT_EQ(lattice->size(), 3 * 2 * 2 * 4);
  cascade::reference_sites hcp;
  hcp.box = box;
  for (std::int64_t s = 0; s < lattice->size(); ++s) hcp.sites.push_back(lattice->site(s));
  const cascade::axis_units units = cascade::lattice_units_of(lattice_kind::hcp, a, c_over_a);
  cascade::reference_sites fits = hcp;
  ASSERT_TRUE(cascade::check_sites_fit_unit(fits, units, cascade::runtime(2)).ok());
  const std::vector<std::array<int, 3>> basis = {{0, 0, 0}, {1, 3, 0}, {1, 5, 1}, {0, 2, 1}};
  for (std::size_t s = 0; s < hcp.sites.size(); ++s) {
    for (std::size_t k = 0; k < 3; ++k) {
      const double steps = (hcp.sites[s][k] - box.lo[k]) / units[k];
      EXPECT_NEAR(steps, std::nearbyint(steps), 1e-9);
      const int within =
          static_cast<int>(std::nearbyint(steps)) % cascade::steps_per_cell(lattice_kind::hcp)[k];
      EXPECT_EQ(within, basis[s % 4][k]) << "site " << s << " axis " << k;
    }
  }
  for (const double unit : {a / 2, std::sqrt(3.0) * a / 6}) {
    cascade::reference_sites one = hcp;
    const cascade::status s =
        cascade::check_sites_fit_unit(one, cascade::same_units(unit), cascade::runtime(2));
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().what.find("--lattice hcp --lattice-constant A --c-over-a R"), std::string::npos)
        << s.error().what;
  }
  const auto wrong = generated_lattice::in_box(lattice_kind::hcp, a, box, nullptr, 1.633);
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().what.find("is not a whole number of hcp cell sides along it"), std::string::npos)
      << wrong.error().what;
}

}  // namespace

namespace {

// An sc crystal of 6^3 sites of Cu and Ni (by x), and its atoms moved to
// make each kind of defect by species once.
struct alloy_case {
  cascade::reference_lattice reference;
  cascade::defect_frame frame;
};

alloy_case alloy() {
  const cascade::species_code cu = *cascade::species_code_of("Cu"), ni = *cascade::species_code_of("Ni");
  alloy_case c;
  c.reference.unit = cascade::same_units(1);
  c.reference.listed.box = {{0, 0, 0}, {6, 6, 6}};
  c.reference.name = "ref";
  c.reference.by_species = true;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      for (int k = 0; k < 6; ++k) {
        c.reference.listed.sites.push_back({double(i), double(j), double(k)});
        c.reference.listed.species.push_back(i % 2 == 0 ? cu : ni);
      }
    }
  }
  c.frame.cell_length = {6, 6, 6};
  c.frame.file = "frame";
  const auto site = [](int i, int j, int k) { return static_cast<std::size_t>((i * 6 + j) * 6 + k); };
  std::vector<cascade::species_code> species(c.reference.listed.species.begin(),
                                             c.reference.listed.species.end());
  std::vector<position> at(c.reference.listed.sites.begin(), c.reference.listed.sites.end());
  // (0,0,0) Cu: empty, its atom to (2,0,0) Cu beside a Ni from (1,0,0) Ni.
  at[site(0, 0, 0)] = {2.1, 0, 0};
  at[site(1, 0, 0)] = {1.9, 0.1, 0};
  // (1,1,0) Ni: holds a Cu, taken from (0,1,0), which takes the Ni of (1,2,0) ...
  std::swap(species[site(1, 1, 0)], species[site(0, 1, 0)]);
  // (3,3,3) Ni: two Cu. (4,4,4) Cu and (5,5,5) Ni: their atoms gone, and
  // two of other species: at (4,4,4) the later nearer, which is the
  // antisite; at (5,5,5) two exactly as near, the first the antisite.
  const cascade::species_code fe = *cascade::species_code_of("Fe");
  at.push_back({3.25, 3, 3});
  species.push_back(cu);
  species[site(3, 3, 3)] = cu;
  at[site(3, 3, 3)] = {3.125, 3, 3};
  for (const auto& [p, s] : {std::pair{position{4.25, 4, 4}, ni}, std::pair{position{3.875, 4, 4}, fe},
                             std::pair{position{5.25, 5, 5}, cu}, std::pair{position{4.75, 5, 5}, fe}}) {
    at.push_back(p);
    species.push_back(s);
  }
  for (const std::size_t gone : {site(5, 5, 5), site(4, 4, 4)}) {
    at.erase(at.begin() + static_cast<std::ptrdiff_t>(gone));
    species.erase(species.begin() + static_cast<std::ptrdiff_t>(gone));
  }
  for (const position& p : at) c.frame.at.push_back(p);
  for (const cascade::species_code s : species) c.frame.species.push_back(s);
  return c;
}

}  // namespace

TEST(WignerSeitz, DefectsBySpeciesNameTheirSitesAndAtoms) {
  alloy_case c = alloy();
  const auto named = [](std::string_view n) { return *cascade::species_defect_named(n); };
  c.reference.named_types = {
      {named("V_Cu"), 1}, {named("V_Ni"), 1},    {named("I_Cu"), 2},    {named("I_Ni"), 2},
      {named("I_Fe"), 2}, {named("A_Fe_Cu"), 4}, {named("A_Cu_Ni"), 3}, {named("A_Ni_Cu"), std::nullopt}};
  for (const unsigned jobs : {1u, 2u, 15u}) {
    cascade::defect_frame defects;
    const auto found = cascade::analyse_frame(c.frame, c.reference, cascade::runtime(jobs), defects);
    ASSERT_TRUE(found.ok()) << found.error().what;
    std::vector<std::string> names;
    for (const cascade::site_defect& d : found->named) {
      const position p = found->site(d.site);
      names.push_back(cascade::name_of(d.name) + "@" + std::to_string(int(p[0])) + std::to_string(int(p[1])) +
                      std::to_string(int(p[2])));
    }
    // In lattice-coordinate order, then by name; A_Ni_Cu (the swapped
    // pair's other half at (0,1,0)) left out. At (2,0,0) its own Cu fills it.
    EXPECT_EQ(names, (std::vector<std::string>{"V_Cu@000", "V_Ni@100", "A_Cu_Ni@110", "I_Cu@200", "I_Ni@200",
                                               "A_Cu_Ni@333", "I_Cu@333", "A_Fe_Cu@444", "I_Ni@444",
                                               "A_Cu_Ni@555", "I_Fe@555"}));
    EXPECT_EQ(std::vector<std::int32_t>(defects.type.begin(), defects.type.end()),
              (std::vector<std::int32_t>{1, 1, 3, 2, 2, 3, 2, 4, 2, 3, 2}));
    EXPECT_EQ(found->summary(c.reference),
              "Wigner-Seitz against the sites of ref: 216 sites, 219 atoms (+3); by species 3 A_Cu_Ni=3, "
              "1 A_Fe_Cu=4, 1 A_Ni_Cu none, 2 I_Cu=2, 1 I_Fe=2, 2 I_Ni=2, 1 V_Cu=1, 1 V_Ni=1");
  }
  // A name that occurs unmapped is refused, naming it.
  c.reference.named_types.pop_back();
  cascade::defect_frame defects;
  const auto refused = cascade::analyse_frame(c.frame, c.reference, cascade::runtime(2), defects);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().what.find("it holds A_Ni_Cu defects, which --type-map does not name"),
            std::string::npos)
      << refused.error().what;
}

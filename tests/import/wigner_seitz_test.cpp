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
  std::vector<std::uint32_t> occupancy(sites.size(), 0);
  for (const position& atom : atoms) {
    double best = INFINITY;
    std::size_t at = 0;
    for (std::size_t s = 0; s < sites.size(); ++s) {
      double d2 = 0;
      for (int k = 0; k < 3; ++k) {
        double d = atom[k] - sites[s][k];
        d -= box.length[k] * std::nearbyint(d / box.length[k]);
        d2 += d * d;
      }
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
      const auto listed = cascade::occupy_sites(atoms, sites, box, jobs);
      const auto generated = cascade::occupy_lattice(atoms, *lattice, box, jobs);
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
  const auto generated = cascade::occupy_lattice(atoms, *lattice, box, 1);
  ASSERT_TRUE(generated.ok());
  EXPECT_EQ((*generated)[0], 3u);
  const auto listed = cascade::occupy_sites(atoms, sites, box, 1);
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
  EXPECT_FALSE(cascade::occupy_sites(none, none, box, 1).ok());
  const std::vector<position> far = {{1e300, 0, 0}};
  const auto refused = cascade::occupy_sites(far, std::vector<position>{{0, 0, 0}}, box, 1);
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
    const cascade::status s = cascade::check_sites_fit_unit(sites, cascade::same_units(c.unit), 4);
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
  const cascade::status s = cascade::check_sites_fit_unit(twice, cascade::same_units(a / 2), 4);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(
      s.error().what.find(
          "sites 6 and 33 lie on one lattice point (1 1 2) of unit 1.8075 Angstrom: a site listed twice"),
      std::string::npos)
      << s.error().what;
  cascade::reference_sites shifted = fcc;
  for (position& p : shifted.sites) p[0] += 0.9;
  ASSERT_TRUE(cascade::check_sites_fit_unit(shifted, cascade::same_units(a / 2), 1).ok());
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
  ASSERT_TRUE(cascade::check_sites_fit_unit(fits, units, 2).ok());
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
    const cascade::status s = cascade::check_sites_fit_unit(one, cascade::same_units(unit), 2);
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

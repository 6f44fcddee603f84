// Wigner-Seitz analysis, in the reference-configuration view: each atom of
// a snapshot belongs to its nearest site of the perfect lattice under the
// periodic box (an exact tie goes to the site of the lowest lattice
// coordinate, x then y then z, in an analysis of a frame; to the lower
// site index in occupy_sites and occupy_lattice). A site that no
// atom belongs to is a vacancy at the site; each atom beyond the first on
// a site is an interstitial at the site. So vacancies less interstitials
// are always sites less atoms.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <cascade/base/big_array.hpp>
#include <cascade/base/error.hpp>
#include <cascade/conversion/lattice_unit.hpp>
#include <cascade/import/defect_frame.hpp>
#include <cascade/import/species.hpp>

namespace cascade {

using position = std::array<double, 3>;  // Angstrom

// An orthogonal periodic box: its low corner and its sides.
struct periodic_box {
  position lo{0, 0, 0};
  position length{0, 0, 0};
};

// The sites of a perfect lattice filling a periodic box with whole
// conventional cells (cell_sides: a cube of a, or hcp's orthohexagonal
// a x sqrt(3) a x c): the box's sides must be whole multiples of the
// cell's (to 1e-6 of them). Site (i, j, k, b), b the basis point (one for
// sc, two for bcc, four for fcc and hcp), lies at origin + side * ((i, j,
// k) + basis[b]), axis by axis, and has the index ((i n_y + j) n_z + k)
// n_basis + b.
struct generated_lattice {
  lattice_kind kind = lattice_kind::sc;
  double constant = 0;               // a, Angstrom
  double c_over_a = ideal_c_over_a;  // hcp's
  position origin{};                 // a lattice site within a cell above the box's low corner
  std::array<std::int64_t, 3> cells{0, 0, 0};

  // The lattice in `box` through `origin`, reduced into the box exactly
  // (by default its low corner), or why the box holds no whole number of
  // cells.
  static result<generated_lattice> in_box(lattice_kind kind, double constant, const periodic_box& box,
                                          const position* origin = nullptr, double c_over_a = ideal_c_over_a);
  [[nodiscard]] axis_units sides() const noexcept { return cell_sides(kind, constant, c_over_a); }
  [[nodiscard]] std::int64_t basis_size() const noexcept;
  [[nodiscard]] std::int64_t size() const noexcept;
  [[nodiscard]] position site(std::int64_t index) const noexcept;
};

// The sites a reference lists, in their order.
using site_list = big_array<position>;

// The occupancy of each site: how many atoms belong to it.
using site_occupancy = big_array<std::uint32_t>;

// The occupancy of `sites` by `atoms` in `box`, on the runtime's threads
// (the same counts whatever their number). Positions outside the box are
// wrapped into it. An empty site list, or a site or atom that is not a
// finite number, is an error.
result<site_occupancy> occupy_sites(std::span<const position> atoms, std::span<const position> sites,
                                    const periodic_box& box, const runtime& run);

// The same for the sites of a generated lattice, without a search: the
// nearest site of each basis point's sublattice is found by rounding.
result<site_occupancy> occupy_lattice(std::span<const position> atoms, const generated_lattice& lattice,
                                      const periodic_box& box, const runtime& run);

// The defects an occupancy gives, as a frame for the importer: a vacancy
// (`vacancy_type`) at each empty site and an interstitial
// (`interstitial_type`) at a site for each atom beyond its first, in the
// order of their lattice coordinates (x, then y, then z; then the type),
// each of size 1 at the site's lattice coordinate: its position
// (site_at(index)) less the box's low corner, over `lattice_unit`, rounded
// and wrapped into the box (its sides over `lattice_unit`, rounded), axis
// by axis. The
// frame's file, index, line and time are left to the caller. A site whose
// coordinate does not fit 0..largest_coordinate is an error naming it.
struct defect_types {
  std::int32_t vacancy = 1;
  std::int32_t interstitial = 2;
};

// The types a type map gives the species V and I, each 1 and 2 where it
// names none.
defect_types defect_types_of(const type_map& types);
status defects_of(const site_occupancy& occupancy, const std::function<position(std::int64_t)>& site_at,
                  const periodic_box& box, const axis_units& lattice_unit, defect_types types,
                  defect_frame& out);

// The sites a reference file lists, in their order, with the box they
// fill and which of its axes are periodic.
struct reference_sites {
  site_list sites;
  big_array<species_code> species;  // read by species: each site's (species.hpp)
  periodic_box box;
  std::array<bool, 3> periodic{true, true, true};
  // Where the sites lie within a lattice step, per axis, from the box's
  // low corner (in steps, 0 <= offset < 1): set by check_sites_fit_unit.
  position offset{0, 0, 0};
};

// How far a site may lie from a whole number of lattice steps, in steps:
// far above a relaxed crystal's static displacements, far below the half
// step of sites read in too coarse a unit.
inline constexpr double site_step_tolerance = 0.1;

// Checks that every site of `listed` lies within site_step_tolerance of a
// lattice point of `unit` (Angstrom per step), the points counted from one
// offset from the box's low corner (which it sets), and that no two sites
// lie on one point; otherwise refuses, naming the sites and the unit that
// would fit. On the runtime's threads.
status check_sites_fit_unit(reference_sites& listed, const axis_units& unit, const runtime& run);

// What the atoms of whole-crystal snapshots are compared with: the sites
// `listed` holds (a reference file's, named `name`), or, where it holds
// none, a lattice of `kind`, lattice constant `constant` (and c/a, for
// hcp) filling each frame's box from `origin` (by default the box's low
// corner). The defects' lattice coordinates are in `unit`, per axis.
//
// With `affine`, listed sites are mapped onto each frame's box before the
// assignment, axis by axis from the low corners, on the axes periodic in
// both (a box that follows its atoms, shrink-wrapped or fixed, does not
// follow the crystal): a frame of a run whose box breathes (NPT, strain)
// is compared with its crystal, not with the crystal of the reference's
// box. The defects lie at the reference's sites, in its box.
struct reference_lattice {
  lattice_kind kind = lattice_kind::sc;
  double constant = 0;
  double c_over_a = ideal_c_over_a;
  std::optional<position> origin;
  reference_sites listed;
  std::string name;
  axis_units unit{0, 0, 0};
  defect_types types;
  bool affine = true;
  // By species (an alloy, listed sites only): each vacancy is V_<its
  // site's species>, each interstitial I_<its atom's>, each antisite (a
  // site whose one atom is of another species) A_<atom's>_<site's>. At a
  // crowded site an atom of the site's species fills it, else the atom
  // nearest the site (of equal distances the first), which is then an
  // antisite; the others are interstitials. `names` names LAMMPS types
  // (applied to the sites' species when they are read), and `named_types`
  // gives each defect name its type, or none to leave it out: a name that
  // occurs and is not there is refused.
  bool by_species = false;
  species_names names;
  named_type_map named_types;
};

// The defects of one name an analysis by species found: how many, and
// the type they were given (none: left out).
struct named_count {
  species_defect_name name;
  std::int64_t count = 0;
  std::optional<std::int32_t> type;
};

// A defect of an analysis by species: its site and its name.
struct site_defect {
  std::uint32_t site = 0;
  species_defect_name name;
};

// What the analysis of one frame found.
struct lattice_analysis {
  std::optional<generated_lattice> lattice;  // a generated reference's
  const site_list* sites = nullptr;          // or the listed sites
  site_occupancy occupancy;
  std::int64_t atoms = 0, vacancies = 0, interstitials = 0;
  std::array<double, 3> mapped{1, 1, 1};  // the factors listed sites were mapped by, per axis
  // By species: the defects kept, in the order of the frame's, and the
  // count of each name found.
  std::vector<site_defect> named;
  std::vector<named_count> by_name;

  [[nodiscard]] std::int64_t site_count() const noexcept {
    return lattice ? lattice->size() : static_cast<std::int64_t>(sites->size());
  }
  [[nodiscard]] position site(std::int64_t index) const noexcept {
    return lattice ? lattice->site(index) : (*sites)[static_cast<std::size_t>(index)];
  }
  // A comment line saying it: the sites, the atoms and the defects.
  [[nodiscard]] std::string summary(const reference_lattice& reference) const;
};

// The Wigner-Seitz analysis of the atoms of `frame` (read with
// positions_only) against `reference`: its defects into `defects`, with
// the frame's file, index, line and time. An error names the file, the
// frame and its line. A frame that cannot be the reference's crystal is
// refused, saying what does not match: atoms and sites differing in
// number by more than a tenth, more than a tenth of the sites empty, or
// more than half of the atoms farther than a quarter of the sites'
// spacing from their sites.
result<lattice_analysis> analyse_frame(const defect_frame& frame, const reference_lattice& reference,
                                       const runtime& run, defect_frame& defects);

// The sites of a reference file: a LAMMPS data file (its box and its Atoms
// section, as write_data writes it, in atom id order; other sections
// passed over; an orthogonal box, taken as periodic), or the first frame
// of a LAMMPS dump or an extended XYZ file, told by the content. Plain or
// compressed.
// With `species`, each site's species too: a data file's type, a dump's
// element (else its type), extended XYZ's species (else its type).
result<reference_sites> read_reference_sites(const std::string& path, const runtime& run,
                                             bool species = false);

// read_reference_sites into `reference`, named `path`, checked against
// the reference's unit (check_sites_fit_unit), by species where the
// reference is, its species named by reference.names; a file of no sites
// is refused, and so is a --type-map name of a species no site has.
status use_reference_file(reference_lattice& reference, const std::string& path, const runtime& run);

}  // namespace cascade

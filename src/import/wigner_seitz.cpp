#include <cascade/import/wigner_seitz.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <cascade/base/lattice_coordinate.hpp>
#include <cascade/base/number_text.hpp>
#include <cascade/base/parallel.hpp>

#include "import/species_defects.hpp"

namespace cascade {

namespace {

// Atoms handed to a thread at a time.
constexpr std::size_t atoms_per_task = 8192;

// The basis of each lattice, in its cell's sides. hcp's is LAMMPS's
// orthohexagonal one: in steps of a 2 x 6 x 2 cell, (0,0,0), (1,3,0),
// (1,5,1) and (0,2,1).
constexpr position sc_basis[] = {{0, 0, 0}};
constexpr position bcc_basis[] = {{0, 0, 0}, {0.5, 0.5, 0.5}};
constexpr position fcc_basis[] = {{0, 0, 0}, {0.5, 0.5, 0}, {0.5, 0, 0.5}, {0, 0.5, 0.5}};
constexpr position hcp_basis[] = {{0, 0, 0}, {0.5, 0.5, 0}, {0.5, 5.0 / 6, 0.5}, {0, 1.0 / 3, 0.5}};

std::span<const position> basis_of(lattice_kind kind) noexcept {
  switch (kind) {
    case lattice_kind::sc: return sc_basis;
    case lattice_kind::bcc: return bcc_basis;
    case lattice_kind::fcc: return fcc_basis;
    case lattice_kind::hcp: return hcp_basis;
  }
  return sc_basis;
}

// The squared distance of a and b through the nearest periodic image.
double distance2(const position& a, const position& b, const periodic_box& box) noexcept {
  double sum = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    double d = a[k] - b[k];
    // Takes off whole box sides until the difference is at most half a side: 9 in a box of 10
    // rounds to one side and becomes -1.
    d -= box.length[k] * std::nearbyint(d * (1 / box.length[k]));
    sum += d * d;
  }
  return sum;
}

// The better of two candidates: nearer, or as near with the lower index.
struct nearest {
  double d2 = std::numeric_limits<double>::infinity();
  std::int64_t site = -1;
  template <class Before>
  void offer(double d, std::int64_t s, const Before& before) noexcept {
    if (d < d2 || (d == d2 && before(s, site))) {
      d2 = d;
      site = s;
    }
  }
};

constexpr auto by_index = [](std::int64_t a, std::int64_t b) noexcept { return a < b; };

// Bounds on distances are measured otherwise than the distances
// themselves, and may come out a few ulps above a site exactly as near as
// the best: a cell is passed over only when its bound is beyond the best
// by more than that, so that no exact tie is missed.
constexpr double bound_slack = 1 + 1e-12;

error not_finite(std::string_view what, std::size_t k) {
  return make_error(error_kind::rejected, {},
                    std::string(what) + " " + std::to_string(k + 1) +
                        " is not at a finite position within 2^40 box sides of the box");
}

// Has to pass before anything divides by a side.
status check_box(const periodic_box& box) {
  for (std::size_t k = 0; k < 3; ++k) {
    if (!std::isfinite(box.lo[k]) || !std::isfinite(box.length[k]) || !(box.length[k] > 0)) {
      return make_error(error_kind::rejected, {},
                        "the box's side " + std::to_string(k + 1) + " is not above 0");
    }
  }
  return {};
}

// Every point finite, and within 2^40 box sides of the box, where a
// double still tells its place in the box to far below a site's spacing;
// on threads, the first point refused named.
status check_positions(std::span<const position> points, const periodic_box& box, std::string_view what,
                       const runtime& run) {
  const std::size_t tasks = (points.size() + atoms_per_task - 1) / atoms_per_task;
  std::vector<std::size_t> refused(tasks, points.size());
  parallel_for(tasks, run, [&](std::size_t t) {
    const std::size_t end = std::min(points.size(), (t + 1) * atoms_per_task);
    for (std::size_t i = t * atoms_per_task; i < end; ++i) {
      bool inside = true;
      for (std::size_t k = 0; k < 3; ++k) {
        inside &= std::abs((points[i][k] - box.lo[k]) * (1 / box.length[k])) < 0x1p40;
      }
      if (!inside) {
        refused[t] = i;
        return;
      }
    }
  });
  for (const std::size_t i : refused) {
    if (i < points.size()) return not_finite(what, i);
  }
  return {};
}

// `p` wrapped into the box.
position wrapped(const position& p, const periodic_box& box) noexcept {
  position w{};
  for (std::size_t k = 0; k < 3; ++k) {
    const double u = p[k] - box.lo[k];
    // With lo 0 and a side of 10, -1 has a floor of -1 and becomes 9. A tiny negative offset can
    // round to the upper face itself; the callers' index is wrapped again, so that is still a
    // valid place.
    w[k] = box.lo[k] + (u - box.length[k] * std::floor(u / box.length[k]));
  }
  return w;
}

// An occupancy, the distance between neighbouring sites, and how many
// atoms lie farther than a given share of it from their sites.
struct assignment {
  site_occupancy occupancy;
  big_array<std::uint32_t> owner;  // each atom's site
  std::int64_t far = 0;
  double spacing = 0;
};

// Counts, per site, the atoms that nearest_of(atom) gives it (a `nearest`),
// on threads, and the atoms farther than sqrt(far2) from theirs.
template <class Nearest>
assignment count_atoms(std::span<const position> atoms, std::int64_t sites, const runtime& run, double far2,
                       const Nearest& nearest_of) {
  big_array<std::uint32_t> owner(atoms.size());
  const std::size_t tasks = (atoms.size() + atoms_per_task - 1) / atoms_per_task;
  std::vector<std::int64_t> far(tasks, 0);
  parallel_for(tasks, run, [&](std::size_t t) {
    const std::size_t end = std::min(atoms.size(), (t + 1) * atoms_per_task);
    std::int64_t here = 0;
    for (std::size_t i = t * atoms_per_task; i < end; ++i) {
      const nearest found = nearest_of(atoms[i]);
      owner[i] = static_cast<std::uint32_t>(found.site);
      here += found.d2 > far2;
    }
    far[t] = here;
  });
  assignment got;
  got.occupancy = site_occupancy(static_cast<std::size_t>(sites));
  std::fill(got.occupancy.begin(), got.occupancy.end(), 0u);
  for (const std::uint32_t s : owner) ++got.occupancy[s];
  for (const std::int64_t f : far) got.far += f;
  got.owner = std::move(owner);
  return got;
}

// The sites in a grid of cells about one site each, for the nearest-site
// search: each cell's sites in index order.
class site_grid {
 public:
  site_grid(std::span<const position> sites, const periodic_box& box, const runtime& run)
      : sites_(sites), box_(box) {
    const double volume = box.length[0] * box.length[1] * box.length[2];
    const double side = std::cbrt(volume / static_cast<double>(sites.size()));
    for (std::size_t k = 0; k < 3; ++k) {
      const double n = std::floor(box.length[k] / side);
      cells_[k] = static_cast<std::int64_t>(std::clamp(n, 1.0, 1024.0));
      width_[k] = box.length[k] / static_cast<double>(cells_[k]);
    }
    const auto total = static_cast<std::size_t>(cells_[0] * cells_[1] * cells_[2]);
    start_.resize(total + 1);
    std::fill(start_.begin(), start_.end(), 0u);
    // The cells on threads (their division costs most); the counts and
    // the placing in one pass each, in site order.
    big_array<std::uint32_t> cell_of(sites.size());
    parallel_for((sites.size() + atoms_per_task - 1) / atoms_per_task, run, [&](std::size_t t) {
      const std::size_t end = std::min(sites.size(), (t + 1) * atoms_per_task);
      for (std::size_t s = t * atoms_per_task; s < end; ++s)
        cell_of[s] = static_cast<std::uint32_t>(cell_index(cell(sites[s])));
    });
    for (const std::uint32_t c : cell_of) ++start_[c + 1];
    for (std::size_t c = 0; c < total; ++c) start_[c + 1] += start_[c];
    members_.resize(sites.size());
    big_array<std::uint32_t> fill(total);
    std::copy(start_.begin(), start_.end() - 1, fill.begin());
    for (std::size_t s = 0; s < sites.size(); ++s)
      members_[fill[cell_of[s]]++] = static_cast<std::uint32_t>(s);
  }

  // The nearest site of `atom` but `skip`, and its squared distance:
  // rings of cells around its own, until no cell further out can hold a
  // nearer site.
  template <class Before = decltype(by_index)>
  [[nodiscard]] nearest nearest_to(const position& atom, std::int64_t skip = -1,
                                   const Before& before = by_index) const {
    const std::array<std::int64_t, 3> home = cell(atom);
    // Where the atom lies in its cell, for how far the cells searched reach.
    std::array<double, 3> inside{};
    for (std::size_t k = 0; k < 3; ++k) {
      double u = atom[k] - box_.lo[k];
      u -= box_.length[k] * std::floor(u / box_.length[k]);
      inside[k] = u - static_cast<double>(home[k]) * width_[k];
    }
    const std::int64_t most = std::max({cells_[0], cells_[1], cells_[2]}) / 2 + 1;
    nearest best;
    // The cells per axis; kept by the thread, as this runs once an atom.
    thread_local std::array<std::vector<axis_cell>, 3> around;
    for (std::int64_t ring = 0; ring <= most; ++ring) {
      for (std::size_t k = 0; k < 3; ++k)
        axis_cells(home[k], ring, cells_[k], width_[k], inside[k], around[k]);
      for (const axis_cell& x : around[0]) {
        for (const axis_cell& y : around[1]) {
          const double gap2 = x.gap * x.gap + y.gap * y.gap;
          if (best.site >= 0 && gap2 > best.d2 * bound_slack) continue;  // no site in these cells is as near
          for (const axis_cell& z : around[2]) {
            if (std::max({x.ring, y.ring, z.ring}) != ring) continue;  // an inner ring's, seen before
            if (best.site >= 0 && gap2 + z.gap * z.gap > best.d2 * bound_slack) continue;
            const std::size_t c = cell_index({x.cell, y.cell, z.cell});
            for (std::uint32_t i = start_[c]; i < start_[c + 1]; ++i) {
              const std::uint32_t s = members_[i];
              if (s != skip) best.offer(distance2(atom, sites_[s], box_), s, before);
            }
          }
        }
      }
      // No site of a cell further out is nearer than the faces of the block
      // of cells searched (an axis searched whole has none); one exactly as
      // near might come first, so only a nearer one stops the search.
      double reach = INFINITY;
      for (std::size_t k = 0; k < 3; ++k) {
        if (2 * ring + 1 >= cells_[k]) continue;
        const double r = static_cast<double>(ring);
        reach = std::min({reach, inside[k] + r * width_[k], (r + 1) * width_[k] - inside[k]});
      }
      if (best.site >= 0 && best.d2 * bound_slack < reach * reach) break;
    }
    return best;
  }

  // The distance between neighbouring sites: the median over sites spread
  // through the list of the distance to their nearest other site.
  [[nodiscard]] double spacing() const {
    if (sites_.size() < 2) return INFINITY;
    constexpr std::size_t samples = 63;
    std::vector<double> d;
    for (std::size_t k = 0; k < samples; ++k) {
      const std::size_t s = k * (sites_.size() - 1) / (samples - 1);
      d.push_back(nearest_to(sites_[s], static_cast<std::int64_t>(s)).d2);
    }
    std::nth_element(d.begin(), d.begin() + samples / 2, d.end());
    return std::sqrt(d[samples / 2]);
  }

 private:
  // A cell of one axis around the atom's: its index, its distance in
  // cells (the nearer way round the periodic box), and how far the atom is
  // from it along the axis (0 where that is not known for sure).
  struct axis_cell {
    std::int64_t cell;
    std::int64_t ring;
    double gap;
  };

  // The cells of one axis within `ring` of `home`, each once; `inside` is
  // where the atom lies in its cell, of width `width`.
  static void axis_cells(std::int64_t home, std::int64_t ring, std::int64_t n, double width, double inside,
                         std::vector<axis_cell>& out) {
    out.clear();
    // Stepping both ways would list cells twice here: with 4 cells and ring 2, offsets -2 and 2
    // are the same cell, and its sites would be measured again.
    if (2 * ring + 1 >= n) {
      // The axis searched whole: a cell may lie either way round.
      for (std::int64_t c = 0; c < n; ++c) {
        const std::int64_t d = std::abs(c - home);
        out.push_back({c, std::min(d, n - d), 0.0});
      }
      return;
    }
    for (std::int64_t o = -ring; o <= ring; ++o) {
      // The distance to the facing side of the cell: with width 2 and the atom at 0.5, offset -1
      // is 0.5 away, offset 1 is 1.5 and offset 2 is 3.5.
      const double gap = o < 0   ? inside - static_cast<double>(o + 1) * width
                         : o > 0 ? static_cast<double>(o) * width - inside
                                 : 0.0;
      // The remainder is made non-negative, so home 0 and offset -1 of 10 cells give cell 9. A gap
      // that rounding took below 0 is held at 0, since its square would otherwise count as a
      // distance.
      out.push_back({((home + o) % n + n) % n, std::abs(o), std::max(0.0, gap)});
    }
  }

  [[nodiscard]] std::array<std::int64_t, 3> cell(const position& p) const noexcept {
    std::array<std::int64_t, 3> c{};
    for (std::size_t k = 0; k < 3; ++k) {
      double u = p[k] - box_.lo[k];
      u -= box_.length[k] * std::floor(u / box_.length[k]);
      // Rounding can put a point on the upper face, which would give an index one past the last
      // cell; the clamp keeps it in.
      c[k] = std::clamp<std::int64_t>(static_cast<std::int64_t>(u / width_[k]), 0, cells_[k] - 1);
    }
    return c;
  }
  // The last axis runs fastest. Building and searching both go through here, so they agree on the
  // numbering.
  [[nodiscard]] std::size_t cell_index(const std::array<std::int64_t, 3>& c) const noexcept {
    return static_cast<std::size_t>((c[0] * cells_[1] + c[1]) * cells_[2] + c[2]);
  }

  // A view only: the caller's sites must outlive the grid.
  std::span<const position> sites_;
  periodic_box box_;
  std::array<std::int64_t, 3> cells_{1, 1, 1};
  std::array<double, 3> width_{1, 1, 1};
  // Cell c owns members_[start_[c]] up to, but not including, members_[start_[c + 1]]; an empty
  // cell has both bounds equal.
  big_array<std::uint32_t> start_, members_;
};

// The lattice points of a unit in a box: a position's, counted from the
// box's low corner in steps, rounded (halves up) and wrapped into the box.
struct lattice_points {
  position lo{};
  axis_units unit{1, 1, 1};
  std::array<std::int64_t, 3> sides{1, 1, 1};

  [[nodiscard]] std::array<std::int64_t, 3> at(const position& p) const noexcept {
    std::array<std::int64_t, 3> c{};
    for (std::size_t k = 0; k < 3; ++k) {
      const auto i = static_cast<std::int64_t>(std::floor((p[k] - lo[k]) / unit[k] + 0.5));
      c[k] = ((i % sides[k]) + sides[k]) % sides[k];
    }
    return c;
  }
};

result<lattice_points> points_of(const periodic_box& box, const axis_units& unit) {
  if (status s = check_box(box); !s) return s.error();
  lattice_points points{box.lo, unit, {}};
  for (std::size_t k = 0; k < 3; ++k) {
    const double n = std::nearbyint(box.length[k] / unit[k]);
    if (!(n >= 1) || n > 2147483647.0) {
      return make_error(error_kind::rejected, {},
                        "the cell's side " + std::to_string(k + 1) + " is not 1 to 2147483647 lattice units");
    }
    points.sides[k] = static_cast<std::int64_t>(n);
  }
  return points;
}

// How far x lies from its nearest whole number, with its sign.
double off_whole(double x) noexcept { return x - std::nearbyint(x); }

// An offset of lattice points within a step, in [0, 1): 0 for one within
// the tolerance of a whole step, so that a crystal whose sites lie on the
// box's steps keeps its coordinates from the low corner.
double snapped_offset(double steps) noexcept {
  if (std::abs(off_whole(steps)) <= site_step_tolerance) return 0;
  return steps - std::floor(steps);
}

// The box with its low corner moved to the first lattice point of `unit`
// that `offset` (in steps) gives: the corner the defects' coordinates are
// counted from.
periodic_box counted_from(periodic_box box, const position& offset, const axis_units& unit) noexcept {
  for (std::size_t k = 0; k < 3; ++k) box.lo[k] += offset[k] * unit[k];
  return box;
}

// What to check of a unit that the sites do not fit.
std::string unit_advice(double off) {
  if (std::abs(off) > 0.4) {
    return "; fcc and bcc sites lie at half lattice constants and need U = a/2 (--lattice fcc|bcc "
           "--lattice-constant A)";
  }
  return "; check the unit (--lattice, --lattice-constant, --c-over-a, --lattice-unit), and that the "
         "reference is "
         "a relaxed crystal (a 0 K write_data), not a thermal frame (hcp sites, in the orthohexagonal cell "
         "x along a, need --lattice hcp --lattice-constant A --c-over-a R)";
}

// The generated lattice's sites on whole steps of `unit`.
status check_lattice_fits_unit(const generated_lattice& lattice, const axis_units& unit) {
  const axis_units sides = lattice.sides();
  double worst = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const double steps = sides[k] / unit[k];
    if (std::abs(off_whole(steps)) > std::abs(worst)) worst = off_whole(steps);
    for (const position& b : basis_of(lattice.kind)) {
      if (std::abs(off_whole(steps * b[k])) > std::abs(worst)) worst = off_whole(steps * b[k]);
    }
  }
  if (std::abs(worst) <= 1e-6) return {};
  return make_error(error_kind::rejected, {},
                    std::string("the ") + std::string(name_of(lattice.kind)) + " sites of lattice constant " +
                        to_shortest(lattice.constant) + " lie " + to_g(std::abs(worst)) +
                        " of a step off the lattice points of unit " + units_text(unit) + " Angstrom" +
                        unit_advice(worst));
}

// The box the search wraps in: the frame's, but along an axis that is not
// periodic, one over twice the extent of the sites and the atoms, so that
// no image across it is ever nearer.
periodic_box search_box(const defect_frame& frame, std::span<const position> sites) {
  periodic_box box{frame.cell_lo, frame.cell_length};
  for (std::size_t k = 0; k < 3; ++k) {
    if (frame.periodic[k]) continue;
    double lo = box.lo[k], hi = box.lo[k] + box.length[k];
    for (const position& p : frame.at) {
      lo = std::min(lo, p[k]);
      hi = std::max(hi, p[k]);
    }
    for (const position& p : sites) {
      lo = std::min(lo, p[k]);
      hi = std::max(hi, p[k]);
    }
    box.lo[k] = lo - 1;
    box.length[k] = 2 * (hi - lo + 1);
  }
  return box;
}

// The listed sites of `reference` mapped onto the box of `frame` (see
// reference_lattice::affine), with the factors per axis; none where the
// boxes agree or nothing is mapped.
site_list mapped_sites(const reference_lattice& reference, const defect_frame& frame, const runtime& run,
                       std::array<double, 3>& factors) {
  const periodic_box& from = reference.listed.box;
  position shift{0, 0, 0};
  bool moved = false;
  for (std::size_t k = 0; k < 3; ++k) {
    factors[k] = 1;
    if (!reference.affine || !frame.periodic[k] || !reference.listed.periodic[k]) continue;
    factors[k] = frame.cell_length[k] / from.length[k];
    shift[k] = frame.cell_lo[k] - from.lo[k];
    moved |= factors[k] != 1 || shift[k] != 0;
  }
  if (!moved) return {};
  const site_list& sites = reference.listed.sites;
  site_list mapped(sites.size());
  parallel_for((sites.size() + atoms_per_task - 1) / atoms_per_task, run, [&](std::size_t t) {
    const std::size_t end = std::min(sites.size(), (t + 1) * atoms_per_task);
    for (std::size_t s = t * atoms_per_task; s < end; ++s) {
      for (std::size_t k = 0; k < 3; ++k) {
        mapped[s][k] = factors[k] == 1 ? sites[s][k] + shift[k]
                                       : frame.cell_lo[k] + (sites[s][k] - from.lo[k]) * factors[k];
      }
    }
  });
  return mapped;
}

}  // namespace

result<generated_lattice> generated_lattice::in_box(lattice_kind kind, double constant,
                                                    const periodic_box& box, const position* origin,
                                                    double c_over_a) {
  if (status s = check_box(box); !s) return s.error();
  if (!std::isfinite(constant) || !(constant > 0)) {
    return make_error(error_kind::rejected, {}, "the lattice constant is not above 0");
  }
  if (!std::isfinite(c_over_a) || !(c_over_a > 0)) {
    return make_error(error_kind::rejected, {}, "c/a is not above 0");
  }
  generated_lattice l;
  l.kind = kind;
  l.constant = constant;
  l.c_over_a = c_over_a;
  l.origin = box.lo;
  const axis_units sides = l.sides();
  if (origin != nullptr) {
    // Any site serves: the one within a cell above the low corner, exactly
    // (fmod is exact), so that an origin far away is the same lattice and
    // its sites lie where doubles tell them apart.
    for (std::size_t k = 0; k < 3; ++k) {
      double in = std::fmod((*origin)[k] - box.lo[k], sides[k]);
      if (in < 0) in += sides[k];
      if (!std::isfinite(in)) return make_error(error_kind::rejected, {}, "the lattice origin is not finite");
      l.origin[k] = box.lo[k] + in;
    }
  }
  for (std::size_t k = 0; k < 3; ++k) {
    const double n = box.length[k] / sides[k];
    const double whole = std::nearbyint(n);
    const std::string side =
        "the box's side " + std::to_string(k + 1) + " (" + to_shortest(box.length[k]) + " Angstrom)";
    const std::string cell = kind == lattice_kind::hcp
                                 ? "hcp cell sides along it (" + to_shortest(sides[k]) + ")"
                                 : "lattice constants (" + to_shortest(constant) + ")";
    if (whole > 1e6) {
      return make_error(error_kind::rejected, {}, side + " holds more than 10^6 " + cell);
    }
    if (!(whole >= 1) || std::abs(n - whole) > 1e-6) {
      return make_error(error_kind::rejected, {},
                        side + " is not a whole number of " + cell + ": check the constant" +
                            (kind == lattice_kind::hcp ? " and c/a" : "") +
                            "; where the box changed in the run (NPT, strain), give the "
                            "crystal's own sites as the reference, which are mapped onto each frame's box");
    }
    l.cells[k] = static_cast<std::int64_t>(whole);
  }
  if (l.size() > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    return make_error(error_kind::rejected, {}, "the lattice has more than 2^32 - 1 sites");
  }
  return l;
}

status check_sites_fit_unit(reference_sites& listed, const axis_units& unit, const runtime& run) {
  const site_list& sites = listed.sites;
  const periodic_box& box = listed.box;
  for (const double u : unit) {
    if (!std::isfinite(u) || !(u > 0))
      return make_error(error_kind::rejected, {}, "the lattice unit is not above 0");
  }
  result<lattice_points> in_box = points_of(box, unit);
  if (!in_box) return std::move(in_box).error();
  if (sites.empty()) return {};
  const std::array<std::int64_t, 3>& sides = in_box->sides;
  // The offset the sites share: the first site's.
  const position per_unit{1 / unit[0], 1 / unit[1], 1 / unit[2]};
  const auto steps = [&](std::size_t s, std::size_t k) { return (sites[s][k] - box.lo[k]) * per_unit[k]; };
  position offset{};
  for (std::size_t k = 0; k < 3; ++k) offset[k] = snapped_offset((sites[0][k] - box.lo[k]) / unit[k]);
  // A site's lattice point, wrapped into the box, and how far it lies off
  // it (the axis furthest off, with its sign; NaN for a site not finite).
  const auto point = [&](std::size_t s, double& off) {
    std::array<std::int64_t, 3> c{};
    off = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      const double x = steps(s, k) - offset[k];
      const double whole = std::nearbyint(x);
      if (!(std::abs(x - whole) <= std::abs(off))) off = x - whole;
      auto i = static_cast<std::int64_t>(std::clamp(whole, -0x1p62, 0x1p62));
      if (i < 0 || i >= sides[k]) i = ((i % sides[k]) + sides[k]) % sides[k];
      c[k] = i;
    }
    return c;
  };
  const auto point_of = [&](std::size_t s) {
    double off = 0;
    return point(s, off);
  };
  // Each site on threads: off its point, or on one another site took (one
  // bit each, where the points are not many more than the sites; which two
  // sites share it is then found in order below). Each task's first site
  // refused; the first of them named.
  const double points =
      static_cast<double>(sides[0]) * static_cast<double>(sides[1]) * static_cast<double>(sides[2]);
  const bool dense = points <= 64.0 * static_cast<double>(sites.size()) + 4096;
  big_array<std::uint64_t> taken(dense ? (static_cast<std::size_t>(points) + 63) / 64 : 0);
  std::fill(taken.begin(), taken.end(), std::uint64_t{0});
  const std::size_t tasks = (sites.size() + atoms_per_task - 1) / atoms_per_task;
  std::vector<std::size_t> off_site(tasks, sites.size()), shared_site(tasks, sites.size());
  parallel_for(tasks, run, [&](std::size_t t) {
    const std::size_t end = std::min(sites.size(), (t + 1) * atoms_per_task);
    for (std::size_t s = t * atoms_per_task; s < end; ++s) {
      double off = 0;
      const std::array<std::int64_t, 3> c = point(s, off);
      if (!(std::abs(off) <= site_step_tolerance)) {
        off_site[t] = s;
        return;
      }
      if (!dense || shared_site[t] < sites.size()) continue;
      const auto at = static_cast<std::uint64_t>((c[0] * sides[1] + c[1]) * sides[2] + c[2]);
      const std::uint64_t bit = std::uint64_t{1} << (at % 64);
      if (std::atomic_ref<std::uint64_t>(taken[at / 64]).fetch_or(bit, std::memory_order_relaxed) & bit) {
        shared_site[t] = s;
      }
    }
  });
  if (const std::size_t s = *std::min_element(off_site.begin(), off_site.end()); s < sites.size()) {
    double off = 0;
    point(s, off);
    return make_error(error_kind::rejected, {},
                      "site " + std::to_string(s + 1) + " (" + to_shortest(sites[s][0]) + " " +
                          to_shortest(sites[s][1]) + " " + to_shortest(sites[s][2]) + ") lies " +
                          to_g(std::abs(off)) + " of a step off the lattice points of unit " +
                          units_text(unit) + " Angstrom" + unit_advice(off));
  }
  if (dense && *std::min_element(shared_site.begin(), shared_site.end()) == sites.size()) {
    listed.offset = offset;
    return {};
  }
  // The sites in the order of their points (ties in site order): the site
  // of lowest index that an earlier one shares its point with is named.
  big_array<std::uint32_t> order(sites.size());
  for (std::size_t s = 0; s < order.size(); ++s) order[s] = static_cast<std::uint32_t>(s);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return point_of(a) < point_of(b); });
  std::size_t a = sites.size(), b = sites.size();
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (order[k] < b && point_of(order[k - 1]) == point_of(order[k])) {
      std::size_t first = k - 1;
      while (first > 0 && point_of(order[first - 1]) == point_of(order[k])) --first;
      a = order[first];
      b = order[k];
    }
  }
  if (b == sites.size()) {
    listed.offset = offset;
    return {};
  }
  const std::array<std::int64_t, 3> c = point_of(b);
  return make_error(
      error_kind::rejected, {},
      "sites " + std::to_string(a + 1) + " and " + std::to_string(b + 1) + " lie on one lattice point (" +
          std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + ") of unit " +
          units_text(unit) +
          " Angstrom: a site listed twice, or a unit too coarse for these sites (fcc and bcc sites "
          "need U = a/2: --lattice fcc|bcc --lattice-constant A)");
}

std::int64_t generated_lattice::basis_size() const noexcept {
  return static_cast<std::int64_t>(basis_of(kind).size());
}

std::int64_t generated_lattice::size() const noexcept {
  return cells[0] * cells[1] * cells[2] * basis_size();
}

position generated_lattice::site(std::int64_t index) const noexcept {
  const std::int64_t nb = basis_size();
  const std::int64_t b = index % nb, cell = index / nb;
  const std::array<std::int64_t, 3> c{cell / (cells[1] * cells[2]), (cell / cells[2]) % cells[1],
                                      cell % cells[2]};
  const position& at = basis_of(kind)[static_cast<std::size_t>(b)];
  const axis_units side = sides();
  position p{};
  for (std::size_t k = 0; k < 3; ++k) p[k] = origin[k] + side[k] * (static_cast<double>(c[k]) + at[k]);
  return p;
}

namespace {

// The nearest-site assignment against listed sites; `far_share` of the
// sites' spacing is the distance beyond which an atom counts as far.
template <class Before>
result<assignment> assign_listed(std::span<const position> atoms, std::span<const position> sites,
                                 const periodic_box& box, const runtime& run, double far_share,
                                 const Before& before) {
  if (status s = check_box(box); !s) return s.error();
  if (sites.empty()) return make_error(error_kind::rejected, {}, "the reference holds no sites");
  if (sites.size() > std::numeric_limits<std::uint32_t>::max()) {
    return make_error(error_kind::rejected, {}, "the reference holds more than 2^32 - 1 sites");
  }
  if (status s = check_positions(sites, box, "site", run); !s) return s.error();
  if (status s = check_positions(atoms, box, "atom", run); !s) return s.error();
  const site_grid grid(sites, box, run);
  const double spacing = std::isfinite(far_share) ? grid.spacing() : INFINITY;
  assignment got =
      count_atoms(atoms, static_cast<std::int64_t>(sites.size()), run, std::pow(far_share * spacing, 2),
                  [&](const position& atom) { return grid.nearest_to(atom, -1, before); });
  got.spacing = spacing;
  return got;
}

// The nearest neighbour distance of a lattice: hcp's within its basal
// plane, or to the next plane where c/a is short.
double spacing_of(const generated_lattice& lattice) noexcept {
  const double a = lattice.constant;
  switch (lattice.kind) {
    case lattice_kind::sc: return a;
    case lattice_kind::bcc: return a * std::sqrt(3.0) / 2;
    case lattice_kind::fcc: return a / std::sqrt(2.0);
    case lattice_kind::hcp:
      return std::min(a, a * std::sqrt(1.0 / 3 + lattice.c_over_a * lattice.c_over_a / 4));
  }
  return lattice.constant;
}

// The same against a generated lattice, without a search: the nearest
// site of each basis point's sublattice is found by rounding.
template <class Before>
result<assignment> assign_lattice(std::span<const position> atoms, const generated_lattice& lattice,
                                  const periodic_box& box, const runtime& run, double far_share,
                                  const Before& before) {
  if (status s = check_box(box); !s) return s.error();
  if (status s = check_positions(atoms, box, "atom", run); !s) return s.error();
  const std::span<const position> basis = basis_of(lattice.kind);
  const auto nb = static_cast<std::int64_t>(basis.size());
  const axis_units a = lattice.sides();
  const double spacing = spacing_of(lattice);
  assignment got =
      count_atoms(atoms, lattice.size(), run, std::pow(far_share * spacing, 2), [&](const position& given) {
        const position atom = wrapped(given, box);
        nearest best;
        for (std::int64_t b = 0; b < nb; ++b) {
          const position& offset = basis[static_cast<std::size_t>(b)];
          // The two cells around the atom on each axis: the nearer, or both
          // when it lies exactly halfway, whose tie `before` breaks.
          std::array<std::int64_t, 3> low{};
          for (std::size_t k = 0; k < 3; ++k) {
            low[k] = static_cast<std::int64_t>(std::floor((atom[k] - lattice.origin[k]) / a[k] - offset[k]));
          }
          for (int corner = 0; corner < 8; ++corner) {
            std::array<std::int64_t, 3> c{};
            position site{};
            for (std::size_t k = 0; k < 3; ++k) {
              const std::int64_t i = low[k] + ((corner >> k) & 1);
              site[k] = lattice.origin[k] + a[k] * (static_cast<double>(i) + offset[k]);
              c[k] = ((i % lattice.cells[k]) + lattice.cells[k]) % lattice.cells[k];
            }
            const std::int64_t index = ((c[0] * lattice.cells[1] + c[1]) * lattice.cells[2] + c[2]) * nb + b;
            best.offer(distance2(atom, site, box), index, before);
          }
        }
        return best;
      });
  got.spacing = spacing;
  return got;
}

}  // namespace

result<site_occupancy> occupy_sites(std::span<const position> atoms, std::span<const position> sites,
                                    const periodic_box& box, const runtime& run) {
  result<assignment> got = assign_listed(atoms, sites, box, run, INFINITY, by_index);
  if (!got) return std::move(got).error();
  return std::move(got->occupancy);
}

result<site_occupancy> occupy_lattice(std::span<const position> atoms, const generated_lattice& lattice,
                                      const periodic_box& box, const runtime& run) {
  result<assignment> got = assign_lattice(atoms, lattice, box, run, INFINITY, by_index);
  if (!got) return std::move(got).error();
  return std::move(got->occupancy);
}

// Names other than these are passed over, the last of a repeated name counts, and a missing one
// leaves the default of defect_types.
defect_types defect_types_of(const type_map& types) {
  defect_types found;
  for (const auto& [name, type] : types) {
    if (name == "V") found.vacancy = type;
    if (name == "I") found.interstitial = type;
  }
  return found;
}

status defects_of(const site_occupancy& occupancy, const std::function<position(std::int64_t)>& site_at,
                  const periodic_box& box, const axis_units& lattice_unit, defect_types types,
                  defect_frame& out) {
  result<lattice_points> points = points_of(box, lattice_unit);
  if (!points) return std::move(points).error();
  for (std::size_t k = 0; k < 3; ++k) out.box[k] = static_cast<std::int32_t>(points->sides[k]);
  struct row {
    std::array<std::uint16_t, 3> pos;
    std::int32_t type;
    auto operator<=>(const row&) const = default;
  };
  std::vector<row> rows;
  for (std::size_t s = 0; s < occupancy.size(); ++s) {
    const std::uint32_t held = occupancy[s];
    if (held == 1) continue;
    const std::array<std::int64_t, 3> c = points->at(site_at(static_cast<std::int64_t>(s)));
    std::array<std::uint16_t, 3> p{};
    for (std::size_t k = 0; k < 3; ++k) {
      if (c[k] > largest_coordinate) {
        return make_error(
            error_kind::rejected, {},
            "site " + std::to_string(s + 1) + " lies at a lattice coordinate outside " + coordinate_range);
      }
      p[k] = static_cast<std::uint16_t>(c[k]);
    }
    rows.insert(rows.end(), held == 0 ? 1 : held - 1, row{p, held == 0 ? types.vacancy : types.interstitial});
  }
  // In the order of their lattice coordinates, whatever the order of the
  // sites: a reference file and the generated lattice give the same bytes.
  std::sort(rows.begin(), rows.end());
  out.pos.clear();
  out.type.clear();
  out.size.clear();
  for (const row& r : rows) {
    out.pos.push_back(r.pos);
    out.type.push_back(r.type);
    out.size.push_back(1);
  }
  return {};
}

std::string lattice_analysis::summary(const reference_lattice& reference) const {
  const std::int64_t sites = site_count();
  std::string against = lattice ? std::string(name_of(reference.kind)) + " sites of lattice constant " +
                                      to_shortest(reference.constant)
                                : "the sites of " + reference.name;
  if (lattice && reference.kind == lattice_kind::hcp)
    against += " (c/a " + to_shortest(reference.c_over_a) + ")";
  if (mapped != std::array<double, 3>{1, 1, 1}) {
    against += " mapped onto the frame's box (x " + to_g(mapped[0]) + ", " + to_g(mapped[1]) + ", " +
               to_g(mapped[2]) + ")";
  }
  std::string text = "Wigner-Seitz against " + against + ": " + std::to_string(sites) + " sites, " +
                     std::to_string(atoms) + " atoms (" + (atoms >= sites ? "+" : "") +
                     std::to_string(atoms - sites) + "); ";
  if (reference.by_species) {
    // Each name, its count and its type: "5 V_Cu=1, 49 A_Cu_Ni none".
    text += "by species";
    if (by_name.empty()) text += " no defects";
    for (std::size_t k = 0; k < by_name.size(); ++k) {
      const named_count& c = by_name[k];
      text += std::string(k > 0 ? ", " : " ") + std::to_string(c.count) + " " + name_of(c.name) +
              (c.type ? "=" + std::to_string(*c.type) : std::string(" none"));
    }
    return text;
  }
  return text + std::to_string(vacancies) + " vacancies V=" + std::to_string(reference.types.vacancy) + ", " +
         std::to_string(interstitials) + " interstitials I=" + std::to_string(reference.types.interstitial);
}

namespace {

constexpr std::string_view what_to_check =
    ": this frame is not this crystal; check the lattice, the lattice constant, the origin, the box and the "
    "reference";

// A frame that cannot be the reference's crystal, before the assignment:
// atoms and sites differ by more than a tenth (a lattice of another
// constant, a reference of another crystal), or the sites would not fit
// the memory that the atoms bound.
status check_counts(std::int64_t atoms, std::int64_t sites, const std::string& lattice) {
  if (std::abs(atoms - sites) * 10 <= sites) return {};
  return make_error(error_kind::rejected, {},
                    "its " + std::to_string(atoms) + " atoms are not the " + std::to_string(sites) +
                        " sites of " + lattice + " to within a tenth" + std::string(what_to_check));
}

// ... and after it: more than a tenth of the sites empty, or most atoms far
// from their sites. A cascade's damage is far inside both (a fraction of a
// percent of the sites; thermal displacements of a few hundredths of the
// spacing).
status check_assignment(const assignment& got, std::int64_t atoms, std::int64_t vacancies) {
  const auto sites = static_cast<std::int64_t>(got.occupancy.size());
  if (vacancies * 10 > sites) {
    return make_error(error_kind::rejected, {},
                      std::to_string(vacancies) + " of its " + std::to_string(sites) +
                          " sites are empty, more than a tenth" + std::string(what_to_check));
  }
  if (got.far * 2 > atoms) {
    return make_error(error_kind::rejected, {},
                      std::to_string(got.far) + " of its " + std::to_string(atoms) +
                          " atoms lie farther than a quarter of the sites' spacing (" + to_g(got.spacing) +
                          " Angstrom) from their sites, more than half" + std::string(what_to_check));
  }
  return {};
}

// The defects of an analysis by species, at their sites' lattice points,
// into `out` and found.named (in the order of their points, then their
// names), each name counted and typed as reference.named_types says.
status name_defects(std::vector<site_defect> defects, const reference_lattice& reference,
                    const lattice_points& points, lattice_analysis& found, defect_frame& out) {
  struct row {
    std::array<std::int64_t, 3> point;
    species_defect_name name;
    std::uint32_t site;
    auto operator<=>(const row&) const = default;
  };
  std::vector<row> rows(defects.size());
  for (std::size_t k = 0; k < defects.size(); ++k) {
    rows[k] = {points.at(found.site(defects[k].site)), defects[k].name, defects[k].site};
  }
  std::sort(rows.begin(), rows.end());
  // Each name's type: its entry, or none (refused).
  std::vector<named_count>& counts = found.by_name;
  const auto count_of = [&](const species_defect_name& name) -> named_count* {
    for (named_count& c : counts) {
      if (c.name == name) return &c;
    }
    for (const auto& [named, type] : reference.named_types) {
      if (named == name) return &counts.emplace_back(named_count{name, 0, type});
    }
    return nullptr;
  };
  out.pos.clear();
  out.type.clear();
  out.size.clear();
  found.named.clear();
  for (const row& r : rows) {
    named_count* c = count_of(r.name);
    if (c == nullptr) {
      const auto numbered = [](species_code s) {
        const std::string n = species_name(s);
        return !n.empty() && n.find_first_not_of("0123456789") == std::string::npos;
      };
      const bool types = (r.name.kind != defect_kind::vacancy && numbered(r.name.atom)) ||
                         (r.name.kind != defect_kind::interstitial && numbered(r.name.site));
      return make_error(error_kind::rejected, {},
                        "it holds " + name_of(r.name) +
                            " defects, which --type-map does not name: give each "
                            "name that occurs a type, or none to leave it out (" +
                            name_of(r.name) + "=none)" +
                            (types ? "; a number is a LAMMPS type, which --species 1=Cu,2=Ni names" : ""));
    }
    ++c->count;
    if (!c->type) continue;
    std::array<std::uint16_t, 3> p{};
    for (std::size_t k = 0; k < 3; ++k) {
      if (r.point[k] > largest_coordinate) {
        return make_error(error_kind::rejected, {},
                          "site " + std::to_string(r.site + 1) + " lies at a lattice coordinate outside " +
                              coordinate_range);
      }
      p[k] = static_cast<std::uint16_t>(r.point[k]);
    }
    out.pos.push_back(p);
    out.type.push_back(*c->type);
    out.size.push_back(1);
    found.named.push_back({r.site, r.name});
  }
  std::sort(counts.begin(), counts.end(),
            [](const named_count& a, const named_count& b) { return a.name < b.name; });
  return {};
}

}  // namespace

result<lattice_analysis> analyse_frame(const defect_frame& frame, const reference_lattice& reference,
                                       const runtime& run, defect_frame& defects) {
  const auto refused = [&](const error& e) {
    error named =
        make_error(error_kind::rejected, frame.file, "frame " + std::to_string(frame.index) + ": " + e.what);
    named.line = frame.line;
    return named;
  };
  const periodic_box box{frame.cell_lo, frame.cell_length};
  const auto atoms = static_cast<std::int64_t>(frame.at.size());
  lattice_analysis found;
  if (reference.listed.sites.empty()) {
    for (std::size_t k = 0; k < 3; ++k) {
      if (!frame.periodic[k]) {
        return refused(
            make_error(error_kind::rejected, {},
                       "its box is not periodic along axis " + std::to_string(k + 1) +
                           ", where it follows its atoms, not the crystal: give the crystal's sites "
                           "as the reference (its 0 K write_data)"));
      }
    }
    result<generated_lattice> lattice =
        generated_lattice::in_box(reference.kind, reference.constant, box,
                                  reference.origin ? &*reference.origin : nullptr, reference.c_over_a);
    if (!lattice) return refused(lattice.error());
    if (status s = check_lattice_fits_unit(*lattice, reference.unit); !s) return refused(s.error());
    const std::string named = "the " + std::string(name_of(reference.kind)) + " lattice of constant " +
                              to_shortest(reference.constant) + " in its box";
    if (status s = check_counts(atoms, lattice->size(), named); !s) return refused(s.error());
    found.lattice = std::move(lattice).value();
  } else {
    found.sites = &reference.listed.sites;
    const auto sites = static_cast<std::int64_t>(reference.listed.sites.size());
    if (status s = check_counts(atoms, sites, reference.name); !s) return refused(s.error());
  }
  // The defects' lattice points: listed sites' in the reference's box, a
  // generated lattice's in the frame's; counted from the lattice point
  // nearest above the low corner.
  position offset = reference.listed.offset;
  if (found.lattice) {
    for (std::size_t k = 0; k < 3; ++k) {
      offset[k] = snapped_offset((found.lattice->origin[k] - box.lo[k]) / reference.unit[k]);
    }
  }
  const periodic_box placed =
      counted_from(found.lattice ? box : reference.listed.box, offset, reference.unit);
  result<lattice_points> points = points_of(placed, reference.unit);
  if (!points) return refused(points.error());
  // An exact tie goes to the site of the lowest lattice point.
  const auto before = [&](std::int64_t a, std::int64_t b) {
    return b < 0 || points->at(found.site(a)) < points->at(found.site(b));
  };
  result<assignment> got = assignment{};
  site_list mapped;
  std::span<const position> sites;
  periodic_box searched = box;
  if (found.lattice) {
    got = assign_lattice(frame.at, *found.lattice, box, run, 0.25, before);
  } else {
    mapped = mapped_sites(reference, frame, run, found.mapped);
    sites = mapped.empty() ? std::span<const position>(reference.listed.sites) : mapped;
    searched = search_box(frame, sites);
    got = assign_listed(frame.at, sites, searched, run, 0.25, before);
  }
  if (!got) return refused(got.error());
  found.atoms = atoms;
  for (const std::uint32_t held : got->occupancy) found.vacancies += held == 0;
  found.interstitials = found.vacancies + atoms - static_cast<std::int64_t>(got->occupancy.size());
  if (status s = check_assignment(*got, atoms, found.vacancies); !s) return refused(s.error());
  found.occupancy = std::move(got->occupancy);
  defects.file = frame.file;
  defects.index = frame.index;
  defects.line = frame.line;
  defects.time = frame.time;
  defects.periodic = frame.periodic;
  const auto site_at = [&](std::int64_t s) { return found.site(s); };
  defects.unit = reference.unit;
  defects.cell_lo = placed.lo;
  defects.cell_length = placed.length;
  if (reference.by_species) {
    if (frame.species.size() != frame.at.size() || reference.listed.species.size() != sites.size()) {
      return refused(
          make_error(error_kind::rejected, {}, "its atoms or the reference's sites have no species"));
    }
    std::vector<site_defect> named = detail::species_defects(
        found.occupancy, got->owner, frame.species, reference.names, reference.listed.species,
        [&](std::uint32_t atom, std::uint32_t site) {
          return distance2(frame.at[atom], sites[site], searched);
        },
        run);
    for (std::size_t k = 0; k < 3; ++k) defects.box[k] = static_cast<std::int32_t>(points->sides[k]);
    if (status s = name_defects(std::move(named), reference, *points, found, defects); !s)
      return refused(s.error());
    return found;
  }
  if (status s = defects_of(found.occupancy, site_at, placed, reference.unit, reference.types, defects); !s) {
    return refused(s.error());
  }
  return found;
}

}  // namespace cascade

// Extended XYZ frames, as ASE, OVITO and chemfiles read them: the comment
// line carries the cell (Lattice), the columns (Properties), the time and
// the periodicity; each particle carries its cluster (record number), type,
// size, capture radius and a transparency that hides the placeholders.
// Numbers read back exactly; the placeholders' species X is theirs alone.
#include <cstring>
#include <string>

#include <cascade/visual/movie_columns.hpp>
#include <cascade/visual/xyz_writer.hpp>
#include "visual/frame_pieces.hpp"

namespace cascade {

namespace {

using detail::put_box_centre;
using detail::put_box_sides;
using detail::put_chars;
using detail::put_exact_field;
using detail::put_exact_position;
using detail::put_field;

constexpr std::string_view properties = movie_columns::extxyz_properties;

// The columns after the position, the same for every point of a record:
// record number, type, size, radius, transparency 0, line break.
constexpr std::size_t tail_chars = 3 * (1 + shortest_chars_max) + 1 + shortest_chars_max + 3;
static_assert(2 + 3 * (1 + shortest_chars_max) + number_text_max + tail_chars <= block_writer::slack,
              "a particle line fits one reservation");

// Species of the types outside the element table: every element but the
// table's five and H (the plain XYZ placeholders'), in order of atomic
// number. Types 5, 6, ... take them from the front and -1, -2, ... from the
// back, so that types -56 to 60 all have species of their own (further
// types repeat them; their type column tells them apart). None is X, the
// placeholders' species.
constexpr std::string_view other_species[] = {
    "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",  "Cl",
    "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Co", "Ni", "Zn", "Ga", "Ge", "As", "Se", "Br",
    "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Cd", "In", "Sn", "Sb", "Te",
    "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er",
    "Tm", "Yb", "Lu", "Hf", "Ta", "Re", "Os", "Ir", "Pt", "Hg", "Tl", "Pb", "Bi", "Po", "At", "Rn",
    "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md", "No",
    "Lr", "Rf", "Db", "Sg", "Bh", "Hs", "Mt", "Ds", "Rg", "Cn", "Nh", "Fl", "Mc", "Lv", "Ts", "Og"};
static_assert(std::size(other_species) == 117 - 5, "He to Og, but for the table's five");

}  // namespace

std::string_view extxyz_species(std::int64_t type) noexcept {
  if (type >= 0 && type < 5) return element_symbol(type);
  constexpr auto n = static_cast<std::int64_t>(std::size(other_species));
  const std::int64_t k = (type >= 5 ? type - 5 : type) % n;
  return other_species[k < 0 ? k + n : k];
}

namespace {

constexpr movie_format_info extxyz_info{
    .format = movie_format::extxyz,
    .name = "extxyz",
    .extension = ".xyz",
    .summary = "extended XYZ with the\ncell, time and per-particle columns",
    .spheres_apply = true,
    .padded = true,
    .numbered = true,
    .header = {},
    .check_frame = nullptr,
};

class extxyz_format final : public detail::frame_format {
 public:
  using frame_format::frame_format;
  void header(const detail::frame_context& frame, block_writer& out) const override {
    char* p = out.reserve();
    p = format_int(p, frame.atoms);
    p = put_chars(p, "\nLattice=\"");
    p = put_box_sides(p, frame.state, frame.settings.lattice_unit, " 0 0 0 ");
    p = put_chars(p, "\" ");
    out.commit(p);
    out.put_text(properties);
    p = out.reserve();
    p = put_chars(p, " Time=");
    p = format_shortest(p, frame.time);
    // For cascade-import, which reads the coordinates back in it.
    const axis_units& u = frame.settings.lattice_unit;
    if (is_uniform(u)) {
      p = format_shortest(put_chars(p, " lattice_unit="), u[0]);
    } else {
      p = format_shortest(put_chars(p, " lattice_unit=\""), u[0]);
      p = format_shortest(put_chars(p, " "), u[1]);
      p = put_chars(format_shortest(put_chars(p, " "), u[2]), "\"");
    }
    const std::array<double, 3>& o = frame.settings.origin;
    if (o[0] != 0 || o[1] != 0 || o[2] != 0) {
      p = put_chars(p, " Origin=\"");
      p = put_chars(
          format_shortest(put_chars(format_shortest(put_chars(format_shortest(p, o[0]), " "), o[1]), " "),
                          o[2]),
          "\"");
    }
    p = put_chars(p, " pbc=\"T T T\"\n");
    out.commit(p);
  }

  void piece(const detail::frame_context& frame, const detail::frame_piece& piece,
             block_writer& out) const override {
    const double a = detail::radius_unit(frame.settings.lattice_unit);
    const detail::to_angstrom at(frame.settings.lattice_unit, frame.settings.origin);
    std::string_view symbol;
    char tail[tail_chars + number_text_max];
    std::size_t tail_size = 0;
    detail::for_each_particle(
        frame, piece,
        [&](const detail::cluster_view& c) {
          const std::string* named =
              c.shape.type >= INT32_MIN && c.shape.type <= INT32_MAX
                  ? name_of_type(frame.settings.names, static_cast<std::int32_t>(c.shape.type))
                  : nullptr;
          symbol = named != nullptr ? std::string_view(*named) : extxyz_species(c.shape.type);
          char* t = put_field(tail, std::int64_t{c.record.record_no});
          t = put_field(t, c.shape.type);
          t = put_field(t, c.shape.points);
          t = put_exact_field(t, c.radius() * a);
          t = put_chars(t, " 0\n");
          tail_size = static_cast<std::size_t>(t - tail);
        },
        [&](double x, double y, double z) {
          char* q = out.reserve();
          q = put_exact_position(put_chars(q, symbol), at(x, 0), at(y, 1), at(z, 2));
          std::memcpy(q, tail, tail_size);
          out.commit(q + tail_size);
        });
  }

  // At the box centre, of no cluster, type -1, size 0, radius 0, and fully
  // transparent, so that OVITO does not show them.
  void placeholders(const detail::frame_context& frame, std::int64_t, std::int64_t count,
                    block_writer& out) const override {
    char line[4 * number_text_max + 16];
    char* p =
        put_box_centre(put_chars(line, "X"), frame.state, frame.settings.lattice_unit, frame.settings.origin);
    p = put_chars(put_field(p, movie_columns::placeholder_cluster), " -1 0 0 1\n");
    const std::string_view text(line, static_cast<std::size_t>(p - line));
    for (std::int64_t i = 0; i < count; ++i) out.commit(put_chars(out.reserve(), text));
  }
};

}  // namespace

const detail::frame_format& detail::extxyz_frames() {
  static const extxyz_format format(extxyz_info);
  return format;
}

}  // namespace cascade

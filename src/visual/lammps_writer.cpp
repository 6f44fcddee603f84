// LAMMPS text dump frames, as ASE (lammps-dump-text), MDAnalysis and OVITO
// read them, with the columns of visual/movie_columns.hpp. Atom ids run
// 1, 2, ... over the particles, then the placeholders.
#include <cstring>
#include <string>

#include <cascade/visual/movie_columns.hpp>

#include "visual/frame_pieces.hpp"

namespace cascade {

namespace {

using detail::put_box_centre;
using detail::put_chars;
using detail::put_exact_field;
using detail::put_exact_position;
using detail::put_field;

// After the position: record number, size, radius, transparency, line break.
constexpr std::size_t tail_chars = 2 * (1 + shortest_chars_max) + 1 + shortest_chars_max + 3;
// An atom line goes straight into one reserve(), so its widest form must fit the block's slack. A
// column added in piece() has to be counted here too.
static_assert(2 * (shortest_chars_max + 1) + 3 * (1 + shortest_chars_max) + number_text_max + tail_chars <=
                  block_writer::slack,
              "an atom line fits one reservation");

// A defect type below 0 has no LAMMPS type.
status negative_type_problem(const frame_plan& plan) {
  // Below 0 means that no record with points had a negative type. The index is zero-based and the
  // message counts from 1, so index 4 is reported as record 5.
  if (plan.first_negative < 0) return {};
  return make_error(error_kind::rejected, {},
                    "record " + std::to_string(plan.first_negative + 1) + " has type " +
                        std::to_string(plan.negative_type) +
                        ", which no LAMMPS type stands for (defect types 0 and up are LAMMPS types 2 and up; "
                        "type 1 is the placeholders')");
}

// begin_frame calls check_frame before anything is written and, as padded is set, raises the atom
// count to settings.atom_count where that is larger. With numbered or spheres_apply set,
// write_lone_frame declines the format.
constexpr movie_format_info lammps_info{
    .format = movie_format::lammps,
    .name = "lammps",
    .extension = ".lammpstrj",
    .summary = "a LAMMPS dump",
    .spheres_apply = true,
    .padded = true,
    .numbered = true,
    .header = {},
    .check_frame = negative_type_problem,
};

// One frame is a header, its pieces in order, then placeholders up to the declared atom count.
// Pieces may be formatted on several threads at once through the same object, so the methods keep
// their working values in locals.
class lammps_format final : public detail::frame_format {
 public:
  using frame_format::frame_format;
  void header(const detail::frame_context& frame, block_writer& out) const override {
    char* p = out.reserve();
    p = put_chars(p, "ITEM: TIMESTEP\n");
    p = format_int(p, frame.index);
    p = put_chars(p, "\nITEM: NUMBER OF ATOMS\n");
    // Counts the placeholders as well as the particles, since both get atom lines.
    p = format_int(p, frame.atoms);
    p = put_chars(p, "\nITEM: BOX BOUNDS pp pp pp");
    const std::array<double, 3>& o = frame.settings.origin;
    const std::array<double, 3> sides = detail::box_sides(frame.state, frame.settings.lattice_unit);
    for (std::size_t k = 0; k < 3; ++k) {
      p = put_chars(format_shortest(put_chars(p, "\n"), o[k]), " ");
      // The upper bound is the origin plus the side: origin -5 with side 10 gives "-5 5".
      p = format_shortest(p, o[k] + sides[k]);
    }
    p = put_chars(put_chars(put_chars(p, "\nITEM: ATOMS "), movie_columns::lammps_atoms), "\n");
    out.commit(p);
  }

  void piece(const detail::frame_context& frame, const detail::frame_piece& piece,
             block_writer& out) const override {
    const double a = detail::radius_unit(frame.settings.lattice_unit);
    const detail::to_angstrom at(frame.settings.lattice_unit, frame.settings.origin);
    // Numbering starts from the particles before this piece, so pieces can be drawn in any order.
    // With first_particle 8192, the increment before use makes the first id 8193.
    std::int64_t id = piece.first_particle;
    std::int64_t type = 0;
    char tail[tail_chars + number_text_max];
    std::size_t tail_size = 0;
    detail::for_each_particle(
        frame, piece,
        [&](const detail::cluster_view& c) {
          // Runs once per cluster, ahead of its points: the type and the tail are the same for all
          // of them, so they are prepared here and only copied per atom. Defect type 0 becomes
          // LAMMPS type 2.
          type = c.shape.type + movie_columns::lammps_type_offset;
          char* t = put_field(tail, std::int64_t{c.record.record_no});
          t = put_field(t, c.shape.points);
          t = put_exact_field(t, c.radius() * a);
          t = put_chars(t, " 0\n");
          tail_size = static_cast<std::size_t>(t - tail);
        },
        [&](double x, double y, double z) {
          char* q = out.reserve();
          q = put_field(format_int(q, ++id), type);
          q = put_exact_position(q, at(x, 0), at(y, 1), at(z, 2));
          std::memcpy(q, tail, tail_size);
          out.commit(q + tail_size);
        });
  }

  // Continues the ids after the last particle: 90 particles in a frame of 100 atoms give first_id
  // 91 and count 10, so ids 91 to 100. The lines differ only in their id, so the rest is formatted
  // once.
  void placeholders(const detail::frame_context& frame, std::int64_t first_id, std::int64_t count,
                    block_writer& out) const override {
    char rest[4 * number_text_max + 16];
    // Its type, the box centre, cluster 0, size 0, radius 0, transparency 1.
    char* p = put_box_centre(put_field(rest, movie_columns::lammps_placeholder_type), frame.state,
                             frame.settings.lattice_unit, frame.settings.origin);
    p = put_chars(put_field(p, movie_columns::placeholder_cluster), " 0 0 1\n");
    const std::string_view text(rest, static_cast<std::size_t>(p - rest));
    for (std::int64_t i = 0; i < count; ++i) {
      char* q = out.reserve();
      q = format_int(q, first_id + i);
      out.commit(put_chars(q, text));
    }
  }
};

}  // namespace

// Built on the first call and shared by all later ones; initialisation of a local static is
// thread-safe.
const detail::frame_format& detail::lammps_frames() {
  static const lammps_format format(lammps_info);
  return format;
}

}  // namespace cascade

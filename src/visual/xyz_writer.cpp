/*
 * Writes frames as XYZ text: an atom count, a comment line, a line per point and filler atoms up
 * to the count. write_xyz_frame() puts the atom count into the settings and passes the planned
 * frame to write_frame(); the xyz_format object supplies the text of each part. Lattice
 * coordinates are multiplied by the lattice constant from the same settings that the comment line
 * prints, so the two agree.
 */
#include <cascade/visual/xyz_writer.hpp>

#include <string>

#include "visual/frame_pieces.hpp"

namespace cascade {

std::string_view element_symbol(std::int64_t type) noexcept {
  static constexpr std::string_view symbols[] = {"Cu", "W", "Fe", "Ag", "Au"};
  // Both bounds are tested before indexing: type 2 gives "Fe", while -1 and 5 give "X".
  return type >= 0 && type < 5 ? symbols[type] : "X";
}

namespace {

using detail::put_chars;

// A point line: a symbol of up to two letters, three numbers each after a
// space, a line break.
static_assert(2 + 3 * (1 + number_text_max) + 1 <= block_writer::slack, "a point line fits one reservation");

status too_many_points(const frame_plan& plan) { return detail::check_count_line(plan, "an XYZ frame"); }

constexpr movie_format_info xyz_info{
    .format = movie_format::xyz,
    .name = "xyz",
    .extension = ".xyz",
    .summary = "plain multi-frame XYZ",
    .spheres_apply = false,
    .padded = true,
    .numbered = false,
    .header = {},
    .check_frame = too_many_points,
};

class xyz_format final : public detail::frame_format {
 public:
  using frame_format::frame_format;
  // The count is frame.atoms, which includes the placeholders, since XYZ readers use it to find
  // where the next frame starts. Three atoms at time 0.5 with constant 3.17 give "3", then
  // "sim_time = 0.5 lattice constant = 3.17".
  void header(const detail::frame_context& frame, block_writer& out) const override {
    char* p = out.reserve();
    p = format_int(p, frame.atoms);
    p = put_chars(p, "\nsim_time = ");
    p = format_g(p, frame.time);
    p = put_chars(p, " lattice constant = ");
    p = format_g(p, frame.settings.lattice_constant);
    *p++ = '\n';
    out.commit(p);
  }

  void piece(const detail::frame_context& frame, const detail::frame_piece& piece,
             block_writer& out) const override {
    const double scale = frame.settings.lattice_constant;
    std::string_view symbol;
    // The first callback sets the symbol for a cluster and the second reuses it for that cluster's
    // points. The view stays valid because it refers to string literals.
    detail::for_each_particle(
        frame, piece, [&](const detail::cluster_view& c) { symbol = element_symbol(c.shape.type); },
        [&](double x, double y, double z) {
          char* q = out.reserve();
          q = detail::put_position(put_chars(q, symbol), x * scale, y * scale, z * scale);
          *q++ = '\n';
          out.commit(q);
        });
  }

  // The unnamed index is not needed, as the filler lines are identical. Reserving per line keeps
  // each write within one reservation; a count of 0 writes nothing.
  void placeholders(const detail::frame_context&, std::int64_t, std::int64_t count,
                    block_writer& out) const override {
    for (std::int64_t i = 0; i < count; ++i) out.commit(put_chars(out.reserve(), "H 0.0 0.0 0.0\n"));
  }
};

}  // namespace

const detail::frame_format& detail::xyz_frames() {
  static const xyz_format format(xyz_info);
  return format;
}

// Takes its atom count from the caller and leaves the process-wide `total` alone, unlike
// save_movie().
status write_xyz_frame(const run_state& state, double sim_time, std::int32_t atom_count, block_writer& out) {
  frame_settings settings;
  settings.atom_count = atom_count;
  const frame_plan plan = plan_frame(state);
  status written = write_frame(movie_format::xyz, state, plan, sim_time, 0, settings, runtime{}, out);
  if (written) settle_generator(plan.last_points);
  return written;
}

}  // namespace cascade

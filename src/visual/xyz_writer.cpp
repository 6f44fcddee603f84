#include <cascade/visual/xyz_writer.hpp>

#include <string>

#include <cascade/visual/cluster_points.hpp>

namespace cascade {

std::string_view element_symbol(std::int64_t type) noexcept {
  static constexpr std::string_view symbols[] = {"Cu", "W", "Fe", "Ag", "Au"};
  return type >= 0 && type < 5 ? symbols[type] : "X";
}

namespace {

using detail::put_chars;

constexpr double xyz_scale = 3.17;
constexpr std::int64_t max_atoms = 2147483647;

// A point line: a symbol of up to two letters, three numbers each after a
// space, a line break.
static_assert(2 + 3 * (1 + number_text_max) + 1 <= block_writer::slack,
              "a point line fits one reservation");

// The frame of `state`, whose points the caller has counted.
void write_frame(const run_state& state, double sim_time, std::int32_t atom_count,
                 std::int64_t points, block_writer& out) {
  char* p = out.reserve();
  p = format_int(p, atom_count);
  p = put_chars(p, "\nsim_time = ");
  p = format_g(p, sim_time);
  p = put_chars(p, " lattice constant = ");
  p = format_g(p, xyz_scale);
  *p++ = '\n';
  out.commit(p);

  std::string_view symbol;
  for_each_cluster_point(
      state, [&](const defect_class&, const cluster_shape& shape) { symbol = element_symbol(shape.type); },
      [&](double x, double y, double z) {
        char* q = out.reserve();
        q = put_chars(q, symbol);
        *q++ = ' ';
        q = format_g(q, x * xyz_scale);
        *q++ = ' ';
        q = format_g(q, y * xyz_scale);
        *q++ = ' ';
        q = format_g(q, z * xyz_scale);
        *q++ = '\n';
        out.commit(q);
      });
  for (std::int64_t i = points; i < atom_count; ++i) {
    out.commit(put_chars(out.reserve(), "H 0.0 0.0 0.0\n"));
  }
}

}  // namespace

status write_xyz_frame(const run_state& state, double sim_time, std::int32_t atom_count,
                       block_writer& out) {
  const std::int64_t points = frame_points(state);
  if (points > max_atoms) {
    return make_error(error_kind::rejected, "",
                      "a frame of " + std::to_string(points) +
                          " points is more than the 2147483647 an XYZ frame can hold");
  }
  if (atom_count < points) atom_count = static_cast<std::int32_t>(points);
  write_frame(state, sim_time, atom_count, points, out);
  return {};
}

}  // namespace cascade

// The inside of the frame writers: a frame cut into pieces of particles,
// and the interface each format implements over them.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <cascade/base/block_writer.hpp>
#include <cascade/conversion/run_state.hpp>
#include <cascade/visual/cluster_points.hpp>
#include <cascade/visual/frame_plan.hpp>
#include <cascade/visual/frame_writer.hpp>
#include <cascade/visual/movie_format.hpp>

namespace cascade::detail {

// The particles from (begin_record, begin_point) up to, not including,
// (end_record, end_point): whole records between, parts of the first and
// last. first_particle counts the particles of the frame before it.
struct frame_piece {
  std::size_t begin_record = 0;
  std::int64_t begin_point = 0;
  std::size_t end_record = 0;
  std::int64_t end_point = 0;
  std::int64_t first_particle = 0;
};

// The pieces of the particles of `records`, each of at most `per_piece`.
std::vector<frame_piece> split_frame(std::span<const defect_class> records, bool spheres,
                                     std::int64_t per_piece);

struct frame_context {
  const run_state& state;                 // the header's values: box, time
  std::span<const defect_class> records;  // the records the pieces count in
  double time;
  std::int64_t index;
  const frame_settings& settings;
  const frame_plan& plan;
  bool spheres;            // one particle per cluster
  std::int64_t particles;  // in the frame
  std::int64_t atoms;      // the frame's count: particles and placeholders
};

// A record's particles as a writer sees them.
struct cluster_view {
  const defect_class& record;
  cluster_shape shape;
  // The capture radius, lattice units: worked out only by the formats
  // that write it.
  [[nodiscard]] double radius() const noexcept { return capture_radius_of(shape); }
};

// Calls on_cluster(cluster_view) for each record of `piece` that has
// particles in it, then on_point(x, y, z) (lattice units) for each of them:
// its points, or with spheres its centre once.
template <class OnCluster, class OnPoint>
void for_each_particle(const frame_context& frame, const frame_piece& piece, OnCluster&& on_cluster,
                       OnPoint&& on_point) {
  cluster_patterns patterns;
  const std::span<const defect_class> records = frame.records;
  for (std::size_t r = piece.begin_record; r <= piece.end_record && r < records.size(); ++r) {
    const defect_class& d = records[r];
    const cluster_shape shape = shape_of(d);
    const std::int64_t n = frame.spheres ? (shape.points > 0 ? 1 : 0) : shape.points;
    const std::int64_t first = r == piece.begin_record ? piece.begin_point : 0;
    const std::int64_t end = r == piece.end_record ? piece.end_point : n;
    if (first >= end) continue;
    on_cluster(cluster_view{d, shape});
    if (frame.spheres) {
      on_point(static_cast<double>(d.pos[0]), static_cast<double>(d.pos[1]), static_cast<double>(d.pos[2]));
    } else {
      for_each_point_of(d, shape, first, end, patterns, on_point);
    }
  }
}

// Field writers shared by the formats: a space, then the number; a
// position is three such fields. Each needs number_text_max + 1 bytes of
// room per field. put_position writes "%g", as the fixed XYZ format has
// it; the exact_ writers write numbers that read back to the same double,
// for the formats that readers compute with (extended XYZ, LAMMPS).
inline char* put_field(char* out, std::int64_t value) noexcept {
  *out++ = ' ';
  return format_int(out, value);
}
inline char* put_field(char* out, double value) noexcept {
  *out++ = ' ';
  return format_g(out, value);
}
inline char* put_position(char* out, double x, double y, double z) noexcept {
  return put_field(put_field(put_field(out, x), y), z);
}
inline char* put_exact_field(char* out, double value) noexcept {
  *out++ = ' ';
  return format_shortest(out, value);
}
inline char* put_exact_position(char* out, double x, double y, double z) noexcept {
  return put_exact_field(put_exact_field(put_exact_field(out, x), y), z);
}

// The box's sides in Angstrom, each axis's steps `a` long.
inline std::array<double, 3> box_sides(const run_state& s, const axis_units& a) noexcept {
  return {s.sx * a[0], s.sy * a[1], s.sz * a[2]};
}

// The three box sides, scaled by `a`, with `between` between them; exact.
inline char* put_box_sides(char* out, const run_state& s, const axis_units& a,
                           std::string_view between) noexcept {
  const std::array<double, 3> sides = box_sides(s, a);
  out = put_chars(format_shortest(out, sides[0]), between);
  out = put_chars(format_shortest(out, sides[1]), between);
  return format_shortest(out, sides[2]);
}

// The box centre, scaled by `a` and moved to `origin`, where the
// placeholders sit; exact.
inline char* put_box_centre(char* out, const run_state& s, const axis_units& a,
                            const std::array<double, 3>& origin) noexcept {
  const std::array<double, 3> sides = box_sides(s, a);
  return put_exact_position(out, sides[0] / 2 + origin[0], sides[1] / 2 + origin[1],
                            sides[2] / 2 + origin[2]);
}

// A capture radius's lattice units in Angstrom: the one unit, or where
// the axes' differ (hcp's), the side of a cube of a step's volume.
inline double radius_unit(const axis_units& a) noexcept {
  return is_uniform(a) ? a[0] : std::cbrt(a[0] * a[1] * a[2]);
}

// Lattice units to Angstrom: x * a, moved to the origin where it is not 0
// (a coordinate of -0 keeps its sign there).
struct to_angstrom {
  axis_units a;
  std::array<double, 3> origin;
  bool moved;
  to_angstrom(const axis_units& unit, const std::array<double, 3>& o) noexcept
      : a(unit), origin(o), moved(o[0] != 0 || o[1] != 0 || o[2] != 0) {}
  [[nodiscard]] double operator()(double x, std::size_t k) const noexcept {
    return moved ? x * a[k] + origin[k] : x * a[k];
  }
};

// For the formats whose count line holds 32 bits (plain XYZ, .movie): an
// error when a frame of `plan` is too large for `frame`'s count.
inline status check_count_line(const frame_plan& plan, std::string_view frame) {
  if (plan.points <= max_frame_count) return {};
  return make_error(error_kind::rejected, {},
                    "a frame of " + std::to_string(plan.points) + " points is more than the " +
                        std::to_string(max_frame_count) + " " + std::string(frame) + " can hold");
}

// A format's writer: its description, then the parts of a frame.
class frame_format {
 public:
  explicit constexpr frame_format(const movie_format_info& info) noexcept : info_(info) {}
  virtual ~frame_format() = default;
  [[nodiscard]] const movie_format_info& info() const noexcept { return info_; }
  virtual void header(const frame_context& frame, block_writer& out) const = 0;
  virtual void piece(const frame_context& frame, const frame_piece& piece, block_writer& out) const = 0;
  // `count` placeholders, the first being atom number `first_id` (1-based).
  virtual void placeholders(const frame_context& frame, std::int64_t first_id, std::int64_t count,
                            block_writer& out) const = 0;

 private:
  const movie_format_info& info_;
};

// Each format's writer, defined in the format's own file; movie_formats()
// lists them.
const frame_format& xyz_frames();
const frame_format& extxyz_frames();
const frame_format& lumeno_frames();
const frame_format& lammps_frames();

// The writer of `format`.
const frame_format& frames_of(movie_format format) noexcept;

}  // namespace cascade::detail

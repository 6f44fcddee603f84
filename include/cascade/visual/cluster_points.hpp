// Placement of a cluster's points: each defect record is drawn as a cloud of
// as many points as its size, inside its capture radius.
//
// Point j of n lies at centre + (s*rho*c, s*s*rho, rho*c), with
// theta = j * (2*pi/n), s, c = sin, cos theta, and rho = f_j * R, where R is
// the capture radius and f_j = rand() / 2147483647.0 right after srand(10*j)
// with the C library's generator. f_j depends on j alone, so equal records
// give equal clouds in every frame.
#pragma once

#include <cstdint>
#include <vector>

#include <cascade/conversion/defect_class.hpp>
#include <cascade/conversion/run_state.hpp>

namespace cascade {

struct point {
  double x, y, z;
};

// What a record draws: its type and its number of points, parameters 1
// and 2 as integer_parameter makes them. A missing parameter counts as 0,
// and so does a negative size.
struct cluster_shape {
  std::int64_t type = 0;
  std::int64_t points = 0;
};
cluster_shape shape_of(const defect_class& d) noexcept;

// The capture radius of a record of this shape, in lattice units.
double capture_radius_of(const cluster_shape& shape) noexcept;

// The points of one record, in order. Leaves the C library generator as
// seeding it before every point would.
std::vector<point> cluster_points(const defect_class& d);

// f_j for j = 0, 1, ..., as rand() gives it after srand(10*j). Safe to call
// from several threads; leaves the C library generator alone.
double random_fraction(std::int64_t j);

// The records a writer visits: the first defect_count of the list.
inline std::size_t records_to_draw(const run_state& state) noexcept {
  const auto count = static_cast<std::size_t>(state.defect_count > 0 ? state.defect_count : 0);
  return count < state.defect.size() ? count : state.defect.size();
}

// Points a frame of `state` holds in all (saturating at most_count).
std::int64_t frame_points(const run_state& state) noexcept;

// Leaves the C library generator as seeding it before every point of a
// record of `points` points would (nothing for 0).
void settle_generator(std::int64_t points);

namespace detail {
// Offset of point j of a cloud of n points of radius `radius`.
point point_offset(std::int64_t j, std::int64_t n, double radius) noexcept;
}  // namespace detail

// For writers that place the points of many records: the offsets from the
// centre shared by every record of one shape, computed
// once per shape, for clouds of up to `cached_points` points; larger
// clouds are placed point by point, so memory stays bounded.
class cluster_patterns {
 public:
  static constexpr std::int64_t cached_points = 4096;

  // Offsets of the `n` points (1 <= n <= cached_points) of a record of
  // type `type`.
  const std::vector<point>& offsets(std::int64_t n, std::int64_t type);

 private:
  // Offsets by n, for type 1 and for the other types (the capture radius
  // tells only these apart); an empty entry is not computed yet.
  std::vector<std::vector<point>> cache_[2];
};

// Calls on_point(x, y, z) for points [first, end) of record `d`, in order,
// in lattice units.
template <class OnPoint>
void for_each_point_of(const defect_class& d, const cluster_shape& shape, std::int64_t first,
                       std::int64_t end, cluster_patterns& patterns, OnPoint&& on_point) {
  const double cx = d.pos[0], cy = d.pos[1], cz = d.pos[2];
  if (shape.points <= cluster_patterns::cached_points) {
    const std::vector<point>& offsets = patterns.offsets(shape.points, shape.type);
    for (std::int64_t j = first; j < end; ++j) {
      const point& o = offsets[static_cast<std::size_t>(j)];
      on_point(cx + o.x, cy + o.y, cz + o.z);
    }
    return;
  }
  const double radius = capture_radius_of(shape);
  for (std::int64_t j = first; j < end; ++j) {
    const point o = detail::point_offset(j, shape.points, radius);
    on_point(cx + o.x, cy + o.y, cz + o.z);
  }
}

}  // namespace cascade

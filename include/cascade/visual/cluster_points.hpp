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

// What a record draws: its type (params[0] truncated) and its number of
// points (params[1] truncated). A missing parameter counts as 0, and so
// does a negative size.
struct cluster_shape {
  std::int64_t type = 0;
  std::int64_t points = 0;
};
cluster_shape shape_of(const defect_class& d) noexcept;

// The points of one record, in order. Leaves the C library generator as
// seeding it before every point would.
std::vector<point> cluster_points(const defect_class& d);

namespace detail {

// Offsets from the centre shared by every record of one shape, computed
// once per shape. For writers that place many records.
class cluster_patterns {
 public:
  // Offsets of the `n` points of a record of type `type`.
  const std::vector<point>& offsets(std::int64_t n, std::int64_t type);

  // Leaves the C library generator as seeding it before every point of the
  // records placed so far would have left it.
  void settle_generator() const;

 private:
  // Offsets by n, for type 1 and for the other types (the capture radius
  // tells only these apart); an empty entry is not computed yet.
  std::vector<std::vector<point>> cache_[2];
  std::vector<point> scratch_;
  std::int64_t last_n_ = 0;  // points of the last record with any
};

}  // namespace detail

// f_j for j = 0, 1, ..., as rand() gives it after srand(10*j).
double random_fraction(std::int64_t j);

// The records a writer visits: the first defect_count of the list.
inline std::size_t records_to_draw(const run_state& state) noexcept {
  const auto count = static_cast<std::size_t>(state.defect_count > 0 ? state.defect_count : 0);
  return count < state.defect.size() ? count : state.defect.size();
}

// Points a frame of `state` holds in all.
std::int64_t frame_points(const run_state& state) noexcept;

// Visits the points of every drawn record in order: on_record(record, shape)
// once for each record with points, then on_point(x, y, z) for each of them,
// in lattice units. Leaves the C library generator as per-point seeding would.
template <class OnRecord, class OnPoint>
void for_each_cluster_point(const run_state& state, OnRecord&& on_record, OnPoint&& on_point) {
  detail::cluster_patterns patterns;
  const std::size_t count = records_to_draw(state);
  for (std::size_t i = 0; i < count; ++i) {
    const defect_class& d = state.defect[i];
    const cluster_shape shape = shape_of(d);
    if (shape.points <= 0) continue;
    on_record(d, shape);
    const double cx = d.pos[0], cy = d.pos[1], cz = d.pos[2];
    for (const point& offset : patterns.offsets(shape.points, shape.type)) {
      on_point(cx + offset.x, cy + offset.y, cz + offset.z);
    }
  }
  patterns.settle_generator();
}

}  // namespace cascade

#include <cascade/visual/cluster_points.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <cascade/visual/capture_radius.hpp>

namespace cascade {

namespace {

// Types beyond 64 bits clamp; only "is it 1" and the printed codes use them.
std::int64_t truncate_type(float v) noexcept {
  constexpr double limit = 0x1p62;
  if (!(std::fabs(v) < limit)) return v > 0 ? std::int64_t{1} << 62 : -(std::int64_t{1} << 62);
  return static_cast<std::int64_t>(v);
}

// The fractions are a pure function of j; seeding the generator costs far
// more than a lookup, so each is drawn once per process.
std::vector<double>& fraction_table() {
  static std::vector<double> table;
  return table;
}

void compute_offsets(std::int64_t n, std::int64_t type, std::vector<point>& out) {
  out.resize(static_cast<std::size_t>(n));
  const int radius_type = type == 1 ? 1 : 0;
  const double radius = calculate_capture_radius(static_cast<float>(n), radius_type);
  const double step = 6.283185307179586 / static_cast<double>(n);
  for (std::int64_t j = 0; j < n; ++j) {
    const double rho = random_fraction(j) * radius;
    double s = 0;
    double c = 0;
    ::sincos(static_cast<double>(j) * step, &s, &c);
    out[static_cast<std::size_t>(j)] = point{(s * rho) * c, s * (s * rho), rho * c};
  }
}

void settle(std::int64_t last_n) {
  if (last_n <= 0) return;
  std::srand(static_cast<unsigned>(10 * (last_n - 1)));
  static_cast<void>(std::rand());
}

}  // namespace

double random_fraction(std::int64_t j) {
  auto& table = fraction_table();
  while (static_cast<std::int64_t>(table.size()) <= j) {
    std::srand(static_cast<unsigned>(10 * table.size()));
    table.push_back(static_cast<double>(std::rand()) / 2147483647.0);
  }
  return table[static_cast<std::size_t>(j)];
}

std::int64_t frame_points(const run_state& state) noexcept {
  // Saturates: a few records of absurd sizes must not overflow the sum.
  constexpr std::int64_t most = std::int64_t{1} << 62;
  std::int64_t sum = 0;
  const std::size_t count = records_to_draw(state);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t points = shape_of(state.defect[i]).points;
    sum = points > most - sum ? most : sum + points;
  }
  return sum;
}

cluster_shape shape_of(const defect_class& d) noexcept {
  cluster_shape shape;
  if (d.params.size() >= 1) shape.type = truncate_type(d.params[0]);
  if (d.params.size() >= 2 && d.params[1] > 0) {
    const float size = d.params[1];
    shape.points = size < 0x1p62f ? static_cast<std::int64_t>(size) : std::int64_t{1} << 62;
  }
  return shape;
}

std::vector<point> cluster_points(const defect_class& d) {
  const cluster_shape shape = shape_of(d);
  std::vector<point> points;
  if (shape.points <= 0) return points;
  compute_offsets(shape.points, shape.type, points);
  for (point& p : points) {
    p = point{static_cast<double>(d.pos[0]) + p.x, static_cast<double>(d.pos[1]) + p.y,
              static_cast<double>(d.pos[2]) + p.z};
  }
  settle(shape.points);
  return points;
}

const std::vector<point>& detail::cluster_patterns::offsets(std::int64_t n, std::int64_t type) {
  if (n > 0) last_n_ = n;
  const bool type_one = type == 1;
  // Big clouds are rare and would make the cache as large as the frame.
  constexpr std::int64_t cached_up_to = 4096;
  if (n > cached_up_to) {
    compute_offsets(n, type, scratch_);
    return scratch_;
  }
  if (n <= 0) {
    scratch_.clear();
    return scratch_;
  }
  auto& by_n = cache_[type_one ? 1 : 0];
  if (static_cast<std::int64_t>(by_n.size()) <= n) by_n.resize(static_cast<std::size_t>(n) + 1);
  auto& offsets = by_n[static_cast<std::size_t>(n)];
  if (offsets.empty()) compute_offsets(n, type, offsets);
  return offsets;
}

void detail::cluster_patterns::settle_generator() const { settle(last_n_); }

}  // namespace cascade

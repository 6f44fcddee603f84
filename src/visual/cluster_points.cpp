#include <cascade/visual/cluster_points.hpp>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include <cascade/visual/capture_radius.hpp>

namespace cascade {

namespace {

// f_j drawn with a generator of our own, seeded as srand(10*j) seeds the C
// library's: the same numbers (the GNU C library's rand() is random()),
// without touching the process-wide generator, so threads may draw at once.
double draw_fraction(std::int64_t j) noexcept {
  char state[128];
  random_data data{};
  ::initstate_r(static_cast<unsigned>(10 * j), state, sizeof state, &data);
  std::int32_t value = 0;
  ::random_r(&data, &value);
  return static_cast<double>(value) / 2147483647.0;
}

// The fractions are a pure function of j, and seeding costs far more than
// a lookup: the first ones are kept, drawn once per process as far as they
// are needed. Readers look without a lock below `ready`.
class fraction_table {
 public:
  static constexpr std::int64_t kept = std::int64_t{1} << 20;

  double operator()(std::int64_t j) {
    if (j < ready_.load(std::memory_order_acquire)) return values_[static_cast<std::size_t>(j)];
    if (j >= kept) return draw_fraction(j);
    const std::lock_guard lock(mutex_);
    std::int64_t n = ready_.load(std::memory_order_relaxed);
    if (j >= n) {
      // Doubling keeps the number of locked fills small.
      const std::int64_t want = std::min(kept, std::max(j + 1, 2 * n + 64));
      for (; n < want; ++n) values_[static_cast<std::size_t>(n)] = draw_fraction(n);
      ready_.store(n, std::memory_order_release);
    }
    return values_[static_cast<std::size_t>(j)];
  }

 private:
  std::unique_ptr<double[]> values_ = std::make_unique_for_overwrite<double[]>(kept);
  std::atomic<std::int64_t> ready_{0};
  std::mutex mutex_;
};

fraction_table& fractions() {
  static fraction_table table;
  return table;
}

void compute_offsets(std::int64_t n, std::int64_t type, std::vector<point>& out) {
  out.resize(static_cast<std::size_t>(n));
  const double radius = capture_radius_of({type, n});
  for (std::int64_t j = 0; j < n; ++j) out[static_cast<std::size_t>(j)] = detail::point_offset(j, n, radius);
}

}  // namespace

double random_fraction(std::int64_t j) { return fractions()(j); }

void settle_generator(std::int64_t points) {
  if (points <= 0) return;
  std::srand(static_cast<unsigned>(10 * (points - 1)));
  static_cast<void>(std::rand());
}

double capture_radius_of(const cluster_shape& shape) noexcept {
  return calculate_capture_radius(static_cast<float>(shape.points), shape.type == 1 ? 1 : 0);
}

point detail::point_offset(std::int64_t j, std::int64_t n, double radius) noexcept {
  const double step = 6.283185307179586 / static_cast<double>(n);
  const double rho = random_fraction(j) * radius;
  double s = 0;
  double c = 0;
  ::sincos(static_cast<double>(j) * step, &s, &c);
  return point{(s * rho) * c, s * (s * rho), rho * c};
}

cluster_shape shape_of(const defect_class& d) noexcept {
  cluster_shape shape;
  if (d.params.size() >= 1) shape.type = integer_parameter(d.params[0]);
  if (d.params.size() >= 2 && d.params[1] > 0) shape.points = integer_parameter(d.params[1]);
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
  settle_generator(shape.points);
  return points;
}

const std::vector<point>& cluster_patterns::offsets(std::int64_t n, std::int64_t type) {
  auto& by_n = cache_[type == 1 ? 1 : 0];
  if (static_cast<std::int64_t>(by_n.size()) <= n) by_n.resize(static_cast<std::size_t>(n) + 1);
  auto& offsets = by_n[static_cast<std::size_t>(n)];
  if (offsets.empty()) compute_offsets(n, type, offsets);
  return offsets;
}

}  // namespace cascade

/*
 * The radius grows with the cube root of size, from about 0.866 at size 1.
 */
#include <cascade/visual/capture_radius.hpp>

#include <cmath>

namespace cascade {

double calculate_capture_radius(float size, int type) noexcept {
  double r =
      (std::pow(static_cast<double>(size), 0.3333333333333333) - 1) * 0.9847450218426965 + 0.8660254037844386;
  // Size 8 gives about 1.851, or 2.128 for type 1.
  if (type == 1) r = r * 1.15;
  return r;
}

}  // namespace cascade

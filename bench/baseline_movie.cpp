/*
 * Appends one frame of a run state to an .xyz or a .movie file. Both writers take the atom count
 * from frame_total and the coordinates from for_each_point, which spreads each cluster's points
 * around its position; they differ in scale, line layout and header. movie_bench compares the
 * bytes with the library's, so changes to arithmetic or formatting matter.
 */
#include "baseline_movie.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>

namespace cascade_bench {

namespace {

// Grows with the cube root of the size: size 1 gives 0.866, size 8 about 1.851, or 2.128 for type
// 1.
double radius(float size, int type) {
  double r =
      (std::pow(static_cast<double>(size), 0.3333333333333333) - 1) * 0.9847450218426965 + 0.8660254037844386;
  return type == 1 ? r * 1.15 : r;
}

int frame_total(const cascade::run_state& state) {
  int total = 0;
  for (int i = 0; i < state.defect_count; ++i) {
    // The sum passes through float at each step, so above 2^24 it is rounded: 16777216 + 3 gives
    // 16777220.
    total = static_cast<int>(static_cast<float>(total) + state.defect[i].params[1]);
  }
  return total;
}

template <class Line>
void for_each_point(const cascade::run_state& state, Line&& line) {
  for (int i = 0; i < state.defect_count; ++i) {
    const auto& d = state.defect[i];
    const int t = static_cast<int>(d.params[0]);
    const int n = static_cast<int>(d.params[1]);
    const double R = radius(static_cast<float>(n), t);
    const double step = 6.283185307179586 / n;
    for (int j = 0; j < n; ++j) {
      // Reseeding by j alone makes the j-th point of every cluster use the same random fraction of
      // its radius, whatever was drawn before.
      std::srand(10 * j);
      const double rho = (std::rand() / 2147483647.0) * R;
      double s = 0, c = 0;
      ::sincos(j * step, &s, &c);
      // The offset has length rho, since s²c² + s⁴ + c² = 1; for j = 0 it is (0, 0, rho).
      line(t, d.pos[0] + (s * rho) * c, d.pos[1] + s * (s * rho), d.pos[2] + rho * c);
    }
  }
}

}  // namespace

void baseline_save_movie(const cascade::run_state& state, const std::string& base, double sim_time) {
  // Indexed by the defect type, which must be 0 to 4.
  static const char* symbols[] = {"Cu", "W", "Fe", "Ag", "Au"};
  std::ofstream out(base + ".xyz", std::ios::app);
  const int total = frame_total(state);
  out << total << std::endl;
  out << "sim_time = " << sim_time << " lattice constant = " << 3.17 << std::endl;
  int written = 0;
  for_each_point(state, [&](int t, double x, double y, double z) {
    out << symbols[t] << " " << x * 3.17 << " " << y * 3.17 << " " << z * 3.17 << std::endl;
    ++written;
  });
  // The count is already written at the top of the frame, so when rounding made it larger than the
  // points drawn, filler atoms at the origin make up the difference.
  for (; written < total; ++written)
    out << "H"
        << " 0.0"
        << " 0.0"
        << " 0.0" << std::endl;
}

void baseline_save_lumeno(const cascade::run_state& state, const std::string& base, double sim_time,
                          bool header) {
  std::ofstream out(base + ".movie", std::ios::app);
  // Wanted once per file, before its first frame, as later calls append.
  if (header) {
    out << "\" 1 keV,"
        << "1000 K, pka-8\""
        << " -0.3, 0.85 " << std::endl;
    out << "\" red: Vacancy \""
        << " 0.3, -0.85 " << std::endl;
    out << "1 " << std::endl;
    out << "#================================================= " << std::endl;
    out << "# test movie file" << std::endl;
  }
  out << frame_total(state) << " 0"
      << "  \"" << sim_time << " \" s"
      << "\" red:vacancy " << std::endl;
  for_each_point(state, [&](int t, double x, double y, double z) {
    out << "   " << std::setw(8) << x * 1.585 << '\t' << std::setw(8) << y * 1.585 << '\t' << std::setw(8)
        << z * 1.585 << '\t' << std::setw(3) << t + 1 << " " << std::setw(3) << t + 2 << std::endl;
  });
}

}  // namespace cascade_bench

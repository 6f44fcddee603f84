// defect_steps CASCADE_FILE OUTPUT_BASE [STEPS]
//
// Fills the run state from a cascade file, says how its defects cluster
// within two lattice units, then moves every defect one lattice site along
// x per time step, as a kinetic Monte Carlo code would move them, and
// writes one XYZ frame per step.
#include <cascade/cascade.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: defect_steps CASCADE_FILE OUTPUT_BASE [STEPS]\n", stderr);
    return 2;
  }
  cascade::read_outcome read = cascade::read_cascade_file(argv[1]);
  if (!read.ok()) {
    std::printf("%s\n", cascade::message(read.error()).c_str());
    return 1;
  }
  cascade::run = std::move(read).value();

  std::vector<std::array<std::uint16_t, 3>> positions;
  std::vector<std::int32_t> types;
  for (const cascade::defect_class& d : cascade::run.defect) {
    positions.push_back(d.pos);
    types.push_back(static_cast<std::int32_t>(d.params[0]));
  }
  const cascade::defect_set defects{
      .pos = positions,
      .type = types,
      .size = {},
      .box = {static_cast<std::int32_t>(cascade::run.sx), static_cast<std::int32_t>(cascade::run.sy),
              static_cast<std::int32_t>(cascade::run.sz)}};
  const cascade::result<cascade::cluster_table> clusters =
      cascade::find_clusters(defects, 2.0, cascade::runtime());
  if (!clusters) {
    std::printf("%s\n", cascade::message(clusters.error()).c_str());
    return 1;
  }
  std::printf("%zu clusters within 2 lattice units\n", clusters->size());

  const int steps = argc > 3 ? std::stoi(argv[3]) : 5;
  const double dt = 1e-9;
  for (int step = 0; step < steps; ++step) {
    const cascade::status written = cascade::save_movie(argv[2], cascade::run.start_time + step * dt);
    if (!written) {
      std::printf("%s\n", cascade::message(written.error()).c_str());
      return 1;
    }
    for (cascade::defect_class& d : cascade::run.defect) ++d.pos[0];  // one site along x
  }
  std::printf("%d frames of %d defects in %s.xyz\n", steps, cascade::run.defect_count, argv[2]);
  return 0;
}

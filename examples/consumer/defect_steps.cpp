// defect_steps CASCADE_FILE OUTPUT_BASE [STEPS]
//
// Fills the run state from a cascade file, then moves every defect one
// lattice site along x per time step, as a kinetic Monte Carlo code would
// move them, and writes one XYZ frame per step.
#include <cascade/cascade.hpp>

#include <cstdio>
#include <string>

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

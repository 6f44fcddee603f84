// baseline-convert FILE: the yardstick conversion as a program, so that its
// peak memory can be measured in a process of its own.
#include "baseline_convert.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  return cascade_bench::baseline_convert(argv[1]) ? 0 : 1;
}

// cascade-convert FILE: rewrites a cascade file in place as a configuration
// input file.
#include <cstdio>
#include <string>

#include <cascade/conversion/process_wide.hpp>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: cascade-convert FILE\n", stderr);
    return 2;
  }
  const std::string path = argv[1];
  cascade::read_ini_cascade(path);
  cascade::save_config(path);
  return 0;
}

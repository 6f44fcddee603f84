#include "movie_options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

#include <cascade/base/number_text.hpp>
#include <cascade/base/parallel.hpp>
#include <cascade/version.hpp>
#include <cascade/visual/movie_format.hpp>

#include "jobs.hpp"
#include "standard_streams.hpp"
#include "usage.hpp"

namespace cascade_app {

namespace {

using cascade::movie_format;

constexpr const char* usage_text =
    "usage: cascade-movie [OPTIONS] OUTPUT_BASE CASCADE_FILE...\n"
    "\n"
    "Reads each cascade file (the files are not changed) and makes one movie\n"
    "frame of it, at the file's start time. The movies replace earlier ones of\n"
    "the same name once every frame is written.\n"
    "\n"
    "  --format LIST          comma-separated formats (default: xyz):\n"
    "                           xyz     OUTPUT_BASE.xyz, plain multi-frame XYZ\n"
    "                           extxyz  OUTPUT_BASE.xyz, extended XYZ with the\n"
    "                                   cell, time and per-particle columns\n"
    "                           movie   OUTPUT_BASE.movie, an annotated movie\n"
    "                           lammps  OUTPUT_BASE.lammpstrj, a LAMMPS dump\n"
    "                           both    xyz,movie\n"
    "  --clusters points|spheres\n"
    "                         extxyz and lammps: each cluster as its cloud of\n"
    "                         points (default), or as one particle with its\n"
    "                         capture radius\n"
    "  --lattice-constant A   lattice units to Angstrom for xyz, extxyz and\n"
    "                         lammps (default 3.17)\n"
    "  --sort-by-time         frames in order of start time (ties keep their\n"
    "                         order); otherwise a frame earlier than the one\n"
    "                         before it gets a warning\n"
    "  --max-points N         refuse a frame of more than N points (default\n"
    "                         100000000)\n"
    "  -j, --jobs N           format on at most N threads (default: every core)\n"
    "  --help                 this text\n"
    "  --version              the version\n"
    "\n"
    "Every frame of a movie has the same atom count, the largest frame's;\n"
    "placeholder atoms fill the others.\n"
    "\n"
    "Exit status: 0 when every frame was written; 1 when an input is rejected\n"
    "or cannot be read, or a movie cannot be written; 2 on a usage error.\n";

int usage_error(const std::string& why) {
  write_all(2, usage_error_text("cascade-movie", why));
  return usage_status;
}

// "xyz,movie" into formats; false on an unknown or clashing name.
bool parse_formats(std::string_view list, std::vector<movie_format>& formats, std::string& why) {
  formats.clear();
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (name == "both") {
      formats.push_back(movie_format::xyz);
      formats.push_back(movie_format::lumeno);
    } else if (const cascade::movie_format_info* info = cascade::movie_format_named(name)) {
      formats.push_back(info->format);
    } else {
      why = "unknown format \"" + std::string(name) + "\"";
      return false;
    }
  }
  std::sort(formats.begin(), formats.end());
  formats.erase(std::unique(formats.begin(), formats.end()), formats.end());
  for (std::size_t i = 1; i < formats.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const cascade::movie_format_info& a = cascade::info_of(formats[j]);
      const cascade::movie_format_info& b = cascade::info_of(formats[i]);
      if (a.extension == b.extension) {
        why = std::string(a.name) + " and " + std::string(b.name) + " both write OUTPUT_BASE" +
              std::string(a.extension) + ": choose one";
        return false;
      }
    }
  }
  if (formats.empty()) {
    why = "--format needs at least one format";
    return false;
  }
  return true;
}

template <class T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

}  // namespace

int parse_movie_command_line(int argc, char** argv, movie_options& options) {
  std::vector<std::string> operands;
  options.formats = {movie_format::xyz};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The value of "--name VALUE" or "--name=VALUE".
    std::string_view value;
    auto takes = [&](std::string_view name) {
      if (arg == name) {
        if (i + 1 == argc) return false;
        value = argv[++i];
        return true;
      }
      if (arg.size() <= name.size() || arg.substr(0, name.size()) != name) return false;
      if (name.size() == 2) {  // "-j4"
        value = arg.substr(2);
        return true;
      }
      if (arg[name.size()] != '=') return false;
      value = arg.substr(name.size() + 1);
      return true;
    };
    std::string why;
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_text, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("cascade-movie %s\n", CASCADE_VERSION);
      return 0;
    }
    if (arg == "--") {
      for (++i; i < argc; ++i) operands.emplace_back(argv[i]);
      break;
    }
    if (arg == "--sort-by-time") {
      options.sort_by_time = true;
    } else if (takes("--format")) {
      if (!parse_formats(value, options.formats, why)) return usage_error(why);
    } else if (takes("--clusters")) {
      if (value != "points" && value != "spheres") return usage_error("--clusters takes points or spheres");
      options.spheres = value == "spheres";
    } else if (takes("--lattice-constant")) {
      // Positions reach about 2^32 lattice units (a box side, a large
      // cluster's cloud): at most max_lattice_constant keeps them finite.
      constexpr double max_lattice_constant = 1e290;
      double a = 0;
      if (!cascade::parse_double(value, a) || !(a > 0) || a > max_lattice_constant) {
        return usage_error("--lattice-constant needs a number above 0 and at most 1e290");
      }
      options.lattice_constant = a;
    } else if (takes("--max-points")) {
      if (!parse_number(value, options.max_points) || options.max_points < 0) {
        return usage_error("--max-points needs a number of 0 or more");
      }
    } else if (takes("--jobs") || takes("-j")) {
      if (!parse_number(value, options.jobs) || options.jobs == 0) {
        return usage_error("--jobs needs a number of at least 1");
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option or missing value: " + std::string(arg));
    } else {
      operands.emplace_back(arg);
    }
  }
  if (operands.size() < 2) return usage_error("an output base and at least one cascade file are needed");
  options.base = operands[0];
  options.inputs.assign(operands.begin() + 1, operands.end());
  options.jobs = jobs_for("cascade-movie", options.jobs);
  return -1;
}

}  // namespace cascade_app

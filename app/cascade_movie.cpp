// cascade-movie [OPTIONS] OUTPUT_BASE CASCADE_FILE...: one movie frame per
// cascade file, in up to four formats at once.
//
// Every input is read and checked first, which fixes the one atom count of
// the run (the largest frame's); then the inputs are read again and their
// frames written to new files beside the outputs, which replace the old
// movies only once every frame is written. A run that is refused or fails
// leaves every earlier movie as it was.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/convert_file.hpp>
#include <cascade/files/file_replace.hpp>
#include <cascade/visual/cluster_points.hpp>
#include <cascade/visual/frame_writer.hpp>
#include <cascade/visual/lumeno_writer.hpp>

#include "movie_options.hpp"

namespace {

using cascade::movie_format;
using cascade_app::movie_options;

// Messages go to standard output, as the converter's do.
void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string output_path(const std::string& base, movie_format format) {
  switch (format) {
    case movie_format::xyz:
    case movie_format::extxyz: return base + ".xyz";
    case movie_format::movie: return base + ".movie";
    case movie_format::lammps: return base + ".lammpstrj";
  }
  return base;
}

bool spheres_for(const movie_options& options, movie_format format) {
  return options.spheres && (format == movie_format::extxyz || format == movie_format::lammps);
}

// What the first reading of an input found.
struct frame_plan {
  std::string path;
  double time = 0;
  cascade::file_stamp stamp;
  std::map<movie_format, std::int64_t> particles;
};

// The record at which the running count of points passes `most`.
std::size_t record_past(const cascade::run_state& state, std::int64_t most) {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < cascade::records_to_draw(state); ++i) {
    sum += cascade::shape_of(state.defect[i]).points;
    if (sum > most) return i;
  }
  return 0;
}

// Reads and checks one input; prints why and returns false when it is refused.
bool plan_frame(const std::string& path, const movie_options& options, frame_plan& plan) {
  cascade::read_outcome read = cascade::read_cascade_file(path);
  if (!read.ok()) {
    if (read.error->kind != cascade::error_kind::cannot_open) print_line(read.error->message);
    return false;
  }
  const cascade::run_state& state = read.state;
  plan.path = path;
  plan.time = state.start_time;
  plan.stamp = state.source;
  for (const movie_format format : options.formats) {
    plan.particles[format] = cascade::frame_particles(state, format, options.spheres);
    const bool points = !spheres_for(options, format);
    if (points && plan.particles[format] > options.max_points) {
      const std::size_t r = record_past(state, options.max_points);
      print_line(cascade::error_text(
          path + ": record " + std::to_string(r + 1),
          "a cluster of size " + std::to_string(cascade::shape_of(state.defect[r]).points) +
              " takes the frame past the " + std::to_string(options.max_points) +
              " points that --max-points allows",
          0, "nothing was written"));
      return false;
    }
    if (format == movie_format::lammps) {
      for (std::size_t i = 0; i < cascade::records_to_draw(state); ++i) {
        const cascade::cluster_shape shape = cascade::shape_of(state.defect[i]);
        if (shape.points > 0 && shape.type < -1) {
          print_line(cascade::error_text(path + ": record " + std::to_string(i + 1),
                                         "type " + std::to_string(shape.type) +
                                             " has no LAMMPS type (defect types from -1 on have)",
                                         0, "nothing was written"));
          return false;
        }
      }
    }
  }
  return true;
}

// An input that the run would replace.
const std::string* input_among_outputs(const movie_options& options) {
  for (const std::string& input : options.inputs) {
    for (const movie_format format : options.formats) {
      std::error_code error;
      if (std::filesystem::equivalent(input, output_path(options.base, format), error)) return &input;
    }
  }
  return nullptr;
}

std::string shown_time(double t) { return cascade::to_g(t); }

// Puts the frames in time order, or warns where they are out of it.
void order_frames(std::vector<frame_plan>& plans, bool sort_by_time) {
  if (sort_by_time) {
    std::stable_sort(plans.begin(), plans.end(),
                     [](const frame_plan& a, const frame_plan& b) { return a.time < b.time; });
    return;
  }
  for (std::size_t k = 1; k < plans.size(); ++k) {
    if (plans[k].time < plans[k - 1].time) {
      std::fprintf(stderr,
                   "cascade-movie: warning: %s (time %s) comes after %s (time %s) but is earlier; "
                   "--sort-by-time puts the frames in time order\n",
                   plans[k].path.c_str(), shown_time(plans[k].time).c_str(),
                   plans[k - 1].path.c_str(), shown_time(plans[k - 1].time).c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  movie_options options;
  if (const int status = cascade_app::parse_movie_command_line(argc, argv, options); status >= 0) {
    return status;
  }
  if (const std::string* input = input_among_outputs(options)) {
    print_line("ERROR: " + *input + " is an input of this run and would be replaced by its movie " +
               "output; nothing was written");
    return 1;
  }

  // First reading: check every input and find the run's atom counts.
  std::vector<frame_plan> plans(options.inputs.size());
  std::map<movie_format, std::int64_t> atoms;
  for (std::size_t k = 0; k < plans.size(); ++k) {
    if (!plan_frame(options.inputs[k], options, plans[k])) return 1;
    for (const auto& [format, n] : plans[k].particles) atoms[format] = std::max(atoms[format], n);
  }
  order_frames(plans, options.sort_by_time);

  // New files beside the old movies, filled frame by frame.
  std::vector<cascade::file_replacement> outputs(options.formats.size());
  for (std::size_t f = 0; f < options.formats.size(); ++f) {
    if (cascade::status begun = outputs[f].begin(output_path(options.base, options.formats[f]));
        !begun) {
      print_line(begun.error().message);
      return 1;
    }
    if (options.formats[f] == movie_format::movie) outputs[f].out().put_text(cascade::lumeno_header);
  }
  const bool progress = plans.size() > 3 && ::isatty(2) == 1;
  for (std::size_t k = 0; k < plans.size(); ++k) {
    if (progress) std::fprintf(stderr, "\rframe %zu of %zu", k + 1, plans.size());
    cascade::read_outcome read = cascade::read_cascade_file(plans[k].path);
    if (!read.ok() || !(read.state.source == plans[k].stamp)) {
      if (progress) std::fputc('\n', stderr);
      print_line(cascade::error_text(plans[k].path, "the file changed while the movie was made", 0,
                                     "nothing was written"));
      return 1;
    }
    for (std::size_t f = 0; f < options.formats.size(); ++f) {
      const movie_format format = options.formats[f];
      cascade::frame_settings settings;
      settings.lattice_constant = options.lattice_constant;
      settings.spheres = options.spheres;
      settings.atom_count = atoms[format];
      settings.jobs = options.jobs;
      const cascade::status written = cascade::write_frame(
          format, read.state, read.state.start_time, static_cast<std::int64_t>(k), settings,
          outputs[f].out());
      if (!written) {
        if (progress) std::fputc('\n', stderr);
        print_line(cascade::error_text(plans[k].path, written.error().message.substr(7)));
        return 1;
      }
    }
  }
  if (progress) std::fputc('\n', stderr);
  // The disk syncs the movies together, and none replaces its old file
  // unless all were synced.
  std::vector<cascade::status> synced(outputs.size());
  {
    std::vector<std::jthread> syncing;
    for (std::size_t f = 0; f < outputs.size(); ++f) {
      syncing.emplace_back([&, f] { synced[f] = outputs[f].sync(); });
    }
  }
  for (const cascade::status& s : synced) {
    if (!s) {
      print_line(s.error().message);
      return 1;
    }
  }
  for (cascade::file_replacement& output : outputs) {
    if (cascade::status done = output.commit(); !done) {
      print_line(done.error().message);
      return 1;
    }
  }
  return 0;
}

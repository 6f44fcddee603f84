// cascade-movie: turns cascade files into movie frames, one frame per file.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/process_wide.hpp>
#include <cascade/visual/process_wide.hpp>

namespace {

constexpr const char* usage_text =
    "usage: cascade-movie [--format xyz|movie|both] OUTPUT_BASE CASCADE_FILE...\n"
    "\n"
    "Reads each cascade file in turn (the files are not changed) and appends\n"
    "one frame per file to the movie, at the file's start time.\n"
    "\n"
    "  --format xyz    OUTPUT_BASE.xyz, a multi-frame XYZ file (the default);\n"
    "                  it is started afresh by every run\n"
    "  --format movie  OUTPUT_BASE.movie, an annotated movie file; its first\n"
    "                  frame first removes every *.movie file of the current\n"
    "                  folder\n"
    "  --format both   both files\n"
    "  --help          this text\n"
    "  --version       the version\n"
    "\n"
    "Exit status: 0 when every frame was written; 1 when an input is rejected\n"
    "or cannot be read, or a frame cannot be written; 2 on a usage error.\n";

int usage_error(const std::string& why) {
  std::fprintf(stderr, "cascade-movie: %s\n%s", why.c_str(), usage_text);
  return 2;
}

void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// An input that this run would remove or append to before reading it: the
// output files, and for the ".movie" format the working folder's movies.
const std::string* input_among_outputs(const std::vector<std::string>& inputs,
                                       const std::string& base, bool xyz, bool movie) {
  std::vector<std::string> outputs;
  if (xyz) outputs.push_back(base + ".xyz");
  if (movie) {
    outputs = cascade::movie_files();
    outputs.push_back(base + ".movie");
    if (xyz) outputs.push_back(base + ".xyz");
  }
  for (const std::string& input : inputs) {
    for (const std::string& output : outputs) {
      std::error_code error;
      if (std::filesystem::equivalent(input, output, error)) return &input;
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  bool xyz = true;
  bool movie = false;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_text, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("cascade-movie %s\n", CASCADE_VERSION);
      return 0;
    }
    if (arg == "--format" || arg.rfind("--format=", 0) == 0) {
      std::string_view value;
      if (arg == "--format") {
        if (++i == argc) return usage_error("--format needs a value");
        value = argv[i];
      } else {
        value = arg.substr(9);
      }
      if (value == "xyz") {
        xyz = true, movie = false;
      } else if (value == "movie") {
        xyz = false, movie = true;
      } else if (value == "both") {
        xyz = true, movie = true;
      } else {
        return usage_error("unknown format \"" + std::string(value) + "\"");
      }
      continue;
    }
    if (arg == "--") {
      for (++i; i < argc; ++i) operands.emplace_back(argv[i]);
      break;
    }
    if (arg.size() > 1 && arg[0] == '-') return usage_error("unknown option " + std::string(arg));
    operands.emplace_back(arg);
  }
  if (operands.size() < 2) return usage_error("an output base and at least one cascade file are needed");

  const std::string base = operands[0];
  const std::size_t frames = operands.size() - 1;
  const bool progress = frames > 3 && ::isatty(2) == 1;
  const std::vector<std::string> inputs(operands.begin() + 1, operands.end());
  if (const std::string* input = input_among_outputs(inputs, base, xyz, movie)) {
    print_line("ERROR: " + *input + " is an input of this run and would be replaced or removed " +
               "by its movie output; nothing was written");
    return 1;
  }
  for (std::size_t k = 1; k < operands.size(); ++k) {
    const std::string& path = operands[k];
    if (progress) std::fprintf(stderr, "\rframe %zu of %zu", k, frames);
    cascade::read_outcome read = cascade::read_cascade_file(path);
    if (!read.ok()) {
      if (progress) std::fputc('\n', stderr);
      if (read.error->kind != cascade::error_kind::cannot_open) print_line(read.error->message);
      return 1;
    }
    cascade::run = std::move(read.state);
    const double time = cascade::run.start_time;
    cascade::status written;
    // Each run's movie holds its own frames: the old one goes just before
    // the first frame, so that a run refused at its first input keeps it.
    if (xyz && k == 1) std::remove((base + ".xyz").c_str());
    if (xyz) written = cascade::save_movie(base, time);
    if (written && movie) written = cascade::save_lumeno(base, time);
    if (!written) {
      if (progress) std::fputc('\n', stderr);
      print_line(written.error().message);
      return 1;
    }
    cascade::clear_run_state();
  }
  if (progress) std::fputc('\n', stderr);
  return 0;
}

/*
 * Reads the movie tool's command line into movie_options and builds its help text. The parser
 * first collects operands and option values, then answers help or version, then checks how the
 * options fit together, and only after that derives the values that depend on several options.
 * Usage errors gather in the command_line object and are printed at one place near the end. The
 * lattice options stay in a local object until their checks have passed, because their unit may
 * not be computed before that.
 */
#include "movie_options.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include <cascade/base/number_text.hpp>
#include <cascade/base/parallel.hpp>
#include <cascade/visual/movie_format.hpp>

#include "command_line.hpp"
#include "jobs.hpp"
#include "lattice_options.hpp"
#include "standard_streams.hpp"

namespace cascade_app {

namespace {

using cascade::movie_format;

constexpr std::string_view usage_head =
    "usage: cascade-movie [OPTIONS] OUTPUT_BASE CASCADE_FILE...\n"
    "\n"
    "Reads each cascade file (the files are not changed) and makes one movie\n"
    "frame of it, at the file's start time. The movies replace earlier ones of\n"
    "the same name once every frame is written.\n"
    "\n"
    "  --format LIST          comma-separated formats (default: xyz):\n";

constexpr std::string_view usage_options =
    "  --clusters points|spheres\n"
    "                         extxyz and lammps: each cluster as its cloud of\n"
    "                         points (default), or as one particle with its\n"
    "                         capture radius\n"
    "  --lattice-unit U       Angstrom per lattice coordinate step, for extxyz\n"
    "                         and lammps, and the factor of xyz (default: the\n"
    "                         unit and the cell's corner that a file\n"
    "                         cascade-import wrote notes, else the lattice\n"
    "                         constant); UX,UY,UZ one per axis\n"
    "  --lattice bcc|fcc|sc|hcp\n"
    "                         with --lattice-constant A: a lattice unit of A/2\n"
    "                         (bcc, fcc: their sites lie at half lattice\n"
    "                         constants) or A (sc); hcp's orthohexagonal cell\n"
    "                         A/2, sqrt(3) A/6, c/2\n"
    "  --c-over-a R           hcp's c/a (default: ideal, 1.633)\n"
    "  --type-names LIST      extxyz: the species of these types, such as\n"
    "                         1=V,2=I (default: the names a file\n"
    "                         cascade-import wrote notes, else a symbol by\n"
    "                         type)\n"
    "  --lattice-constant A   the factor of xyz (default 3.17), and without\n"
    "                         --lattice or --lattice-unit the lattice unit\n"
    "  --sort-by-time         frames in order of start time (ties keep their\n"
    "                         order); otherwise a frame earlier than the one\n"
    "                         before it gets a warning\n"
    "  --max-points N         refuse a frame of more than N points (default\n"
    "                         100000000)\n";

constexpr std::string_view usage_tail =
    "\n"
    "Every frame of a movie has the same atom count, the largest frame's;\n"
    "placeholder atoms fill the others.\n"
    "\n"
    "Exit status: 0 when every frame was written; 1 when an input is rejected\n"
    "or cannot be read, or a movie cannot be written; 2 on a usage error.\n";

// The help, with a line (or two) for each format.
std::string usage_text() {
  constexpr std::string_view list_indent = "                           ";
  constexpr std::size_t name_width = 8;
  std::string text(usage_head);
  for (const cascade::movie_format_info& format : cascade::movie_formats()) {
    std::string name(format.name);
    // Pads the name to eight characters, or by one space when it is longer, so a name never
    // touches the path after it: "xyz" gets five spaces, a ten-letter name gets one.
    name.resize(std::max(name.size() + 1, name_width), ' ');
    text.append(list_indent).append(name).append("OUTPUT_BASE").append(format.extension).append(", ");
    std::string_view summary = format.summary;
    // Each line break in a summary starts a new help line, indented by the list's indent plus the
    // name's width so that it lines up under OUTPUT_BASE. The text after the last break, or a
    // summary without one, is appended below the loop.
    for (std::size_t cut; (cut = summary.find('\n')) != std::string_view::npos;
         summary.remove_prefix(cut + 1)) {
      text.append(summary.substr(0, cut)).append("\n").append(list_indent).append(name_width, ' ');
    }
    text.append(summary).append("\n");
  }
  text.append(list_indent).append("both    xyz,movie\n");
  constexpr std::size_t column = 25;
  return text.append(usage_options)
      .append(help_entry(column, "-j, --jobs N", {"format on at most N threads (default: every core)"}))
      .append(progress_entry(column,
                             {"a line of progress on standard error, or none", "(default: on a terminal)"}))
      .append(help_and_version_entries(column))
      .append(usage_tail);
}

// "xyz,movie" into formats; false on an unknown or clashing name.
bool parse_formats(std::string_view list, std::vector<movie_format>& formats, std::string& why) {
  // Starting empty lets a later --format replace an earlier one, and the default xyz, rather than
  // add to it.
  formats.clear();
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    // Without a comma, substr(0, npos) above took the whole rest and the list becomes empty, which
    // ends the loop. A trailing comma, as in "xyz,", leaves an empty rest too and is accepted.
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
  // unique() drops only neighbouring equals, so the sort has to come first: "both,xyz" gives three
  // entries, and two remain. Frames are thus not formatted twice for a repeated name.
  std::sort(formats.begin(), formats.end());
  formats.erase(std::unique(formats.begin(), formats.end()), formats.end());
  // Compares each pair once. Two formats with the same extension would write to the same path,
  // OUTPUT_BASE plus that extension, so they cannot be made in one run.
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
  // Only an empty list gets here with nothing in it, since each name either adds a format or
  // returns false above.
  if (formats.empty()) {
    why = "--format needs at least one format";
    return false;
  }
  return true;
}

}  // namespace

// On a return other than -1 the options may be partly filled and are not to be used. The fields
// that depend on several arguments (base, inputs, jobs, progress and the lattice values) are set
// only at the end, when no usage error is left.
int parse_movie_command_line(int argc, char** argv, movie_options& options) {
  common_options common;
  lattice_options lattice;
  std::vector<std::string> operands;
  options.formats = {movie_format::xyz};
  command_line args("cascade-movie", argc, argv);
  std::string value, why;
  while (args.next()) {
    if (args.operand()) {
      operands.emplace_back(args.arg());
    } else if (args.common(common)) {
      // read into common
    } else if (args.flag("--sort-by-time")) {
      options.sort_by_time = true;
    } else if (args.option("--format", {}, "a list of formats", value)) {
      if (!parse_formats(value, options.formats, why)) args.fail(why);
    } else if (args.option("--clusters", {}, "points or spheres", value)) {
      if (value != "points" && value != "spheres") args.fail("--clusters takes points or spheres");
      // A wrong word sets this to false, which does no harm: the error just recorded ends the
      // parse before the options are used.
      options.spheres = value == "spheres";
    } else if (lattice.take(args)) {
      // read into lattice
    } else if (args.option("--type-names", {}, "a list such as 1=V,2=I", value)) {
      cascade::result<cascade::type_names> names = cascade::parse_type_names(value);
      if (!names) {
        args.fail(names.error().what);
      } else {
        options.names = std::move(names).value();
        options.names_given = true;
      }
    } else if (args.number_option("--max-points", {}, "a number of 0 or more", std::int64_t{0},
                                  std::numeric_limits<std::int64_t>::max(), options.max_points)) {
      // read into options.max_points
    } else {
      args.unknown();
    }
  }
  // Comes before the checks below, so that --help works without an output base or files, and wins
  // over a usage error already recorded.
  if (common.help || common.version) {
    write_all(1, asked_text("cascade-movie", common, usage_text));
    return 0;
  }
  lattice.check(args);
  // The failure test must come first: unit() reads the lattice constant, which may be missing when
  // check() has failed. With --lattice hcp the axes differ, so the default format xyz is refused,
  // while --lattice bcc passes with any format. A lone --lattice-constant is not looked at here,
  // being one factor anyway.
  if (!args.failed() && lattice.chosen() && !cascade::is_uniform(lattice.unit(default_lattice_constant)) &&
      std::find(options.formats.begin(), options.formats.end(), movie_format::xyz) != options.formats.end()) {
    args.fail(
        "xyz scales its points by one factor, and these lattice units differ per axis: draw them as "
        "--format extxyz or lammps");
  }
  if (!args.failed() && operands.size() < 2)
    args.fail("an output base and at least one cascade file are needed");
  if (args.failed()) {
    write_all(2, args.error_text());
    return usage_status;
  }
  // The first operand is the output base and the rest are the cascade files; the check for two
  // operands above makes both accesses valid.
  options.base = operands[0];
  options.inputs.assign(operands.begin() + 1, operands.end());
  // Resolved only after the usage errors, because jobs_for may print a message of its own on
  // standard error.
  options.jobs = jobs_for("cascade-movie", common.jobs);
  options.progress = common.progress;
  // Plain XYZ keeps its factor, the lattice constant, unless the unit is
  // chosen (--lattice, --lattice-unit): then its points are drawn at the
  // unit, as the other formats draw them in Angstrom.
  options.lattice_unit = lattice.unit(default_lattice_constant);
  // Element 0 stands for all three axes, because units that differ were refused above when xyz is
  // among the formats. For example, --lattice bcc --lattice-constant 2.855 gives a factor of
  // 1.4275, and --lattice-constant 2.855 alone gives 2.855.
  options.lattice_constant =
      lattice.chosen() ? options.lattice_unit[0] : lattice.constant(default_lattice_constant);
  // given() also counts a lone --lattice-constant, so that option too turns off the unit and
  // corner noted in the files.
  options.unit_from_files = !lattice.given();
  return -1;
}

}  // namespace cascade_app

// cascade-import [OPTIONS] INPUT... -o OUTPUT: defect snapshots of
// molecular dynamics (LAMMPS text dumps, extended XYZ) to cascade files,
// one per frame, the defects of a type within a cutoff of each other
// grouped into clusters. Every output is written whole or not at all: they
// are made beside their names and moved into place together once every
// frame of every input has been read.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cascade/base/number_text.hpp>
#include <cascade/files/file_replace.hpp>
#include <cascade/files/file_stamp.hpp>
#include <cascade/files/output_place.hpp>
#include <cascade/import/frame_cascade.hpp>
#include <cascade/import/wigner_seitz.hpp>
#include <cascade/version.hpp>

#include "command_line.hpp"
#include "jobs.hpp"
#include "lattice_options.hpp"
#include "standard_streams.hpp"

namespace {

constexpr const char* usage_text =
    "usage: cascade-import [OPTIONS] INPUT... -o OUTPUT\n"
    "\n"
    "Reads defect snapshots of molecular dynamics (vacancies and interstitials\n"
    "a Wigner-Seitz analysis found, say), each frame of each INPUT, and writes\n"
    "each frame as a cascade file. INPUT is a LAMMPS text dump or extended XYZ,\n"
    "told by its content, plain or compressed (gzip, xz, zstd); the inputs are\n"
    "not changed.\n"
    "\n"
    "  -o, --output OUTPUT    the cascade file of a single frame, or a pattern\n"
    "                         with one %d (or %0Nd) that frames 0, 1, ... fill\n"
    "                         in, counted over all inputs in turn\n"
    "  --lattice-unit U       Angstrom per lattice coordinate step: a\n"
    "                         position / U, rounded and wrapped into the\n"
    "                         periodic box, is the lattice coordinate\n"
    "  --lattice bcc|fcc|sc   with --lattice-constant A: U = A/2 for bcc and\n"
    "                         fcc (their sites lie at half lattice constants),\n"
    "                         U = A for sc\n"
    "  --lattice-constant A   alone: U = A (default 3.17); bcc and fcc sites\n"
    "                         do not fit it, and a frame whose defects lie\n"
    "                         halfway between its steps is refused\n"
    "  --cluster-cutoff R     defects of one type whose periodic distance is\n"
    "                         at most R lattice units form one cluster (one\n"
    "                         record); without it each defect is a record\n"
    "  --type-map LIST        species or LAMMPS type to defect type, such as\n"
    "                         V=1,I=2 (default: the type column)\n"
    "  --ntypes N             ntypes of the outputs (default: the largest\n"
    "                         type of all frames of all inputs)\n"
    "  --position-columns A,B,C\n"
    "                         the columns of x, y and z by name (a dump's\n"
    "                         f_ref[1],f_ref[2],f_ref[3]; extended XYZ\n"
    "                         properties, NAME[k] for the k-th of a wider one)\n"
    "  --type-column NAME     the column of the defect type (default: type;\n"
    "                         a LAMMPS variable's v_kind, say)\n"
    "  --size-column NAME     the column of each defect's size (default:\n"
    "                         size; without one each is 1)\n"
    "  --reference-lattice    the INPUTs are whole crystals: a Wigner-Seitz\n"
    "                         analysis against the --lattice of\n"
    "                         --lattice-constant A filling each frame's box\n"
    "                         gives the defects, V at each empty site and I at\n"
    "                         a site for each atom beyond its first\n"
    "  --reference FILE       the same against the sites FILE lists: a LAMMPS\n"
    "                         data file (its Atoms, as write_data writes them),\n"
    "                         or the first frame of a dump or extended XYZ\n"
    "  --lattice-origin X,Y,Z a site of the --reference-lattice (default: the\n"
    "                         box's low corner)\n"
    "  --defects FILE         also write each frame's defects as extended XYZ\n"
    "                         (species V and I at their sites, in Angstrom,\n"
    "                         with each site's occupancy)\n"
    "  --time-zero T          subtracted from the times frames carry (LAMMPS\n"
    "                         counts time on across reset_timestep)\n"
    "  --start-time T         start time of frames that carry no time\n"
    "                         (default: 0)\n"
    "  -j, --jobs N           at most N threads (default: every core); the\n"
    "                         outputs are the same whatever N\n"
    "  --help                 this text\n"
    "  --version              the version\n"
    "\n"
    "A record is the cluster's member nearest its centre, its type and its\n"
    "size (the sum of its members' sizes); records come in the order of their\n"
    "first member. Files cascade-movie wrote (extxyz, lammps) read back to the\n"
    "records they were drawn from.\n"
    "\n"
    "Exit status: 0 when every frame was written; 1 when an input is refused or\n"
    "cannot be read, or an output cannot be written (then none is); 2 on a\n"
    "usage error.\n";

constexpr double default_lattice_unit = 3.17;

// The defects an analysis of `frame` found, at their sites in Angstrom,
// as a frame of extended XYZ (for OVITO and ASE): V and I, each with its
// site's occupancy.
void write_defects_xyz(const cascade::defect_frame& frame, const cascade::lattice_analysis& found,
                       std::size_t defects, cascade::block_writer& out) {
  const auto& length = frame.cell_length;
  const auto& lo = frame.cell_lo;
  std::string text = std::to_string(defects) + "\nLattice=\"" + cascade::to_shortest(length[0]) + " 0 0 0 " +
                     cascade::to_shortest(length[1]) + " 0 0 0 " + cascade::to_shortest(length[2]) +
                     "\" Origin=\"" + cascade::to_shortest(lo[0]) + " " + cascade::to_shortest(lo[1]) + " " +
                     cascade::to_shortest(lo[2]) + "\" Properties=species:S:1:pos:R:3:occupancy:I:1";
  if (frame.time) text += " Time=" + cascade::to_shortest(*frame.time);
  text += " pbc=\"T T T\"\n";
  out.put_text(text);
  for (std::size_t s = 0; s < found.occupancy.size(); ++s) {
    const std::uint32_t held = found.occupancy[s];
    if (held == 1) continue;
    const cascade::position at = found.site(static_cast<std::int64_t>(s));
    const std::string line = std::string(held == 0 ? "V " : "I ") + cascade::to_shortest(at[0]) + " " +
                             cascade::to_shortest(at[1]) + " " + cascade::to_shortest(at[2]) + " " +
                             std::to_string(held) + "\n";
    for (std::uint32_t r = 0; r < (held == 0 ? 1 : held - 1); ++r) out.put_text(line);
  }
}

// The defects of the atoms of `frame` (read positions only) into
// `defects`, with a comment line saying what the analysis found, and in
// extended XYZ into `xyz` when it is given.
cascade::status analyse_frame(const cascade::defect_frame& frame, const cascade::reference_lattice& reference,
                              unsigned jobs, cascade::defect_frame& defects, std::string& comment,
                              cascade::block_writer* xyz) {
  cascade::result<cascade::lattice_analysis> found = cascade::analyse_frame(frame, reference, jobs, defects);
  if (!found) return std::move(found).error();
  comment = found->summary(reference);
  if (xyz != nullptr) write_defects_xyz(frame, *found, defects.count(), *xyz);
  return {};
}

void put(int fd, std::string_view text) { cascade_app::write_all(fd, text); }
int finish(int status) { return cascade_app::finish("cascade-import", status); }

// An output name with one %d or %0Nd (and %% for a '%'), or none.
struct output_pattern {
  std::string before, after;
  int width = 0;
  bool numbered = false;

  [[nodiscard]] std::string name(std::int64_t frame) const {
    if (!numbered) return before;
    std::string digits = std::to_string(frame);
    if (static_cast<int>(digits.size()) < width)
      digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    return before + digits + after;
  }
};

bool read_pattern(std::string_view text, output_pattern& p) {
  std::string* part = &p.before;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *part += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      *part += '%';
      ++i;
      continue;
    }
    if (p.numbered) return false;  // a second number
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '0') {
      ++j;
      if (j >= text.size() || text[j] < '1' || text[j] > '9') return false;
      p.width = text[j] - '0';
      ++j;
    }
    if (j >= text.size() || text[j] != 'd') return false;
    p.numbered = true;
    part = &p.after;
    i = j;
  }
  return true;
}

// Every frame's output under the largest ntypes of the run, so that the
// files of one run agree: those written with fewer are written again from
// what they hold, their records given the parameters the larger ntypes
// adds (0).
cascade::status give_run_ntypes(std::vector<cascade::file_replacement>& outputs,
                                std::vector<cascade::cascade_header>& headers,
                                const output_pattern& pattern) {
  std::int32_t run = 1;
  for (const cascade::cascade_header& h : headers) run = std::max(run, h.ntypes);
  for (std::size_t f = 0; f < headers.size(); ++f) {
    if (headers[f].ntypes == run) continue;
    const std::string name = pattern.name(static_cast<std::int64_t>(f));
    cascade::result<cascade::unique_fd> written = outputs[f].read_back();
    if (!written) return std::move(written).error();
    headers[f].ntypes = run;
    headers[f].nparameters = std::max(2, run);
    cascade::file_replacement again;
    if (cascade::status begun = again.begin(name, {}, cascade::block_writer::memory_block); !begun)
      return begun;
    if (cascade::status s = cascade::rewrite_frame_cascade(written->get(), name, headers[f], again.out()); !s)
      return s;
    if (cascade::status synced = again.sync(); !synced) return synced;
    outputs[f].discard();
    outputs[f] = std::move(again);
  }
  return {};
}

}  // namespace

static int run_tool(int argc, char** argv) {
  cascade_app::open_standard_descriptors();
  cascade::remove_new_files_on_signals();
  // Every output waits, synced, to be moved into place with the others,
  // each holding its folder open: a long run's frames need more files
  // open than the usual soft limit.
  if (struct rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<std::string> inputs;
  std::string output, value;
  cascade::import_settings settings;
  cascade::frame_cascade_options options;
  std::uint64_t jobs = 0;
  std::int32_t ntypes = 0;
  cascade_app::lattice_options lattice;
  bool by_reference_lattice = false;
  std::string defects_output, reference_file;
  std::optional<cascade::position> origin;
  cascade_app::command_line args("cascade-import", argc, argv);
  while (args.next()) {
    if (args.operand()) {
      inputs.emplace_back(args.arg());
    } else if (args.flag("--help", "-h")) {
      put(1, usage_text);
      return finish(0);
    } else if (args.flag("--version")) {
      put(1, std::string("cascade-import ") + CASCADE_VERSION + "\n");
      return finish(0);
    } else if (args.option("--output", "-o", "a file name or pattern", value)) {
      if (!output.empty()) args.fail("-o is given twice");
      output = value;
    } else if (lattice.take(args)) {
      // read into lattice
    } else if (args.option("--cluster-cutoff", {}, "a number of at least 0", value)) {
      double r = 0;
      if (!cascade::parse_double(value, r) || !(r >= 0))
        args.fail("--cluster-cutoff needs a number of at least 0");
      options.cutoff = r;
    } else if (args.option("--position-columns", {}, "three column names A,B,C", value)) {
      settings.position_columns = cascade_app::comma_separated(value);
      if (settings.position_columns.size() != 3 ||
          std::find(settings.position_columns.begin(), settings.position_columns.end(), "") !=
              settings.position_columns.end()) {
        args.fail("--position-columns needs three column names A,B,C");
      }
    } else if (args.option("--type-column", {}, "a column name", value)) {
      if (value.empty()) args.fail("--type-column needs a column name");
      settings.type_column = value;
    } else if (args.option("--size-column", {}, "a column name", value)) {
      if (value.empty()) args.fail("--size-column needs a column name");
      settings.size_column = value;
    } else if (args.flag("--reference-lattice")) {
      by_reference_lattice = true;
    } else if (args.option("--reference", {}, "a file of the perfect lattice's sites", value)) {
      reference_file = value;
    } else if (args.option("--lattice-origin", {}, "three numbers X,Y,Z", value)) {
      const std::vector<std::string> xyz = cascade_app::comma_separated(value);
      cascade::position at{};
      for (std::size_t k = 0; k < 3 && xyz.size() == 3; ++k) {
        if (!cascade::parse_double(xyz[k], at[k])) at[k] = NAN;
      }
      if (xyz.size() != 3 || !std::isfinite(at[0] + at[1] + at[2])) {
        args.fail("--lattice-origin needs three numbers X,Y,Z (Angstrom)");
      }
      origin = at;
    } else if (args.option("--defects", {}, "a file name", value)) {
      defects_output = value;
    } else if (args.option("--time-zero", {}, "a number", value)) {
      if (!cascade::parse_double(value, options.time_zero)) args.fail("--time-zero needs a number");
    } else if (args.option("--start-time", {}, "a number", value)) {
      double t = 0;
      if (!cascade::parse_double(value, t)) args.fail("--start-time needs a number");
      options.start_time = t;
    } else if (args.option("--type-map", {}, "a list such as V=1,I=2", value)) {
      cascade::result<cascade::type_map> map = cascade::parse_type_map(value);
      if (!map) {
        args.fail(map.error().what);
      } else {
        settings.types = std::move(map).value();
      }
    } else if (args.number_option("--ntypes", {}, "a number from 0 to 64", 0, 64, ntypes)) {
      options.ntypes = ntypes;
    } else if (args.jobs_option(jobs)) {
      // read into jobs
    } else {
      args.unknown();
    }
  }
  lattice.check(args);
  if (!args.failed() && by_reference_lattice && !reference_file.empty()) {
    args.fail("--reference and --reference-lattice both give the reference: give one");
  }
  if (!args.failed() && by_reference_lattice && !lattice.lattice()) {
    args.fail("--reference-lattice needs --lattice bcc|fcc|sc and --lattice-constant A");
  }
  const bool analysed = by_reference_lattice || !reference_file.empty();
  if (!args.failed() && !reference_file.empty() && !lattice.chosen()) {
    // Sites of bcc or fcc read in units of the lattice constant would merge.
    args.fail(
        "--reference needs the lattice unit of its sites: --lattice bcc|fcc|sc with --lattice-constant A, "
        "or --lattice-unit U");
  }
  if (!args.failed() && origin && !by_reference_lattice)
    args.fail("--lattice-origin needs --reference-lattice");
  if (!args.failed() && !defects_output.empty() && !analysed) {
    args.fail("--defects needs --reference or --reference-lattice, whose analysis finds the defects");
  }
  if (!args.failed() && analysed && (!settings.type_column.empty() || !settings.size_column.empty())) {
    args.fail(
        "--type-column and --size-column name columns of defects, and the inputs are whole crystals here");
  }
  output_pattern pattern;
  if (!args.failed() && inputs.empty()) args.fail("no input given");
  if (!args.failed() && output.empty()) args.fail("no output given (-o FILE, or -o PATTERN with %d)");
  if (!args.failed() && !read_pattern(output, pattern)) {
    args.fail("-o: '" + output + "' is not a file name or a pattern with one %d or %0Nd (%% for a '%')");
  }
  if (args.failed()) {
    put(2, args.error_text());
    return finish(cascade_app::usage_status);
  }
  options.jobs = cascade_app::jobs_for("cascade-import", jobs);
  settings.jobs = options.jobs;
  settings.lattice_unit = lattice.unit(default_lattice_unit);
  settings.unit_chosen = lattice.chosen();
  std::string described = "options: " + lattice.described(default_lattice_unit);
  if (options.cutoff) described += " --cluster-cutoff " + cascade::to_shortest(*options.cutoff);
  if (!settings.types.empty()) {
    described += " --type-map ";
    for (std::size_t i = 0; i < settings.types.size(); ++i) {
      described +=
          (i > 0 ? "," : "") + settings.types[i].first + "=" + std::to_string(settings.types[i].second);
    }
  }
  if (options.ntypes) described += " --ntypes " + std::to_string(*options.ntypes);
  if (options.start_time) described += " --start-time " + cascade::to_shortest(*options.start_time);
  if (!settings.position_columns.empty()) {
    described += " --position-columns " + settings.position_columns[0] + "," + settings.position_columns[1] +
                 "," + settings.position_columns[2];
  }
  if (!settings.type_column.empty()) described += " --type-column " + settings.type_column;
  if (!settings.size_column.empty()) described += " --size-column " + settings.size_column;
  if (options.time_zero != 0) described += " --time-zero " + cascade::to_shortest(options.time_zero);
  if (by_reference_lattice) described += " --reference-lattice";
  if (origin) {
    described += " --lattice-origin " + cascade::to_shortest((*origin)[0]) + "," +
                 cascade::to_shortest((*origin)[1]) + "," + cascade::to_shortest((*origin)[2]);
  }
  if (!reference_file.empty()) described += " --reference " + reference_file;
  options.comment.push_back(described);

  const auto fail = [&](const cascade::error& e) {
    put(2, cascade::message(e) + "\n");
    put(2, "cascade-import: nothing was written\n");
    return finish(1);
  };
  std::optional<cascade::reference_lattice> reference;
  cascade::import_settings read_settings = settings;
  if (analysed) {
    reference = cascade::reference_lattice{.kind = lattice.lattice().value_or(cascade::cubic_lattice::sc),
                                           .constant = lattice.constant(default_lattice_unit),
                                           .origin = origin,
                                           .sites = {},
                                           .name = reference_file,
                                           .unit = settings.lattice_unit,
                                           .types = cascade::defect_types_of(settings.types)};
    if (!reference_file.empty()) {
      cascade::result<cascade::site_list> sites = cascade::read_reference_sites(reference_file, options.jobs);
      if (!sites) return fail(sites.error());
      if (sites->empty()) {
        return fail(cascade::make_error(cascade::error_kind::rejected, reference_file, "it holds no sites"));
      }
      reference->sites = std::move(sites).value();
    }
    read_settings.positions_only = true;
    read_settings.types.clear();
  }
  std::vector<cascade::file_replacement> outputs;
  std::vector<cascade::cascade_header> headers;  // of each frame's output
  // What each output resolves to: two frames' names that are one file
  // through a symbolic link would keep only the later frame.
  std::map<cascade::output_identity, std::string> written;
  std::int64_t frames = 0;
  cascade::defect_frame frame, defects;
  cascade::file_replacement defects_file;
  if (!defects_output.empty()) {
    for (const std::string& other : inputs) {
      if (cascade::same_file(other, defects_output)) {
        return fail(cascade::make_error(cascade::error_kind::rejected, defects_output,
                                        "it is an input of this run, which is not written over"));
      }
    }
    written.emplace(cascade::identity_of(defects_output), defects_output);
    if (cascade::status begun = defects_file.begin(defects_output); !begun) return fail(begun.error());
  }
  for (const std::string& input : inputs) {
    cascade::result<cascade::frame_reader> reader = cascade::frame_reader::open(input, read_settings);
    if (!reader) return fail(reader.error());
    for (;;) {
      cascade::result<bool> got = reader->next(frame);
      if (!got) return fail(got.error());
      if (!got.value()) break;
      const std::string name = pattern.name(frames);
      if (frames > 0 && !pattern.numbered) {
        return fail(cascade::make_error(cascade::error_kind::rejected, input,
                                        "frame " + std::to_string(frame.index) +
                                            ": a second frame, and -o names one file: give -o a pattern "
                                            "with %d"));
      }
      for (const std::string& other : inputs) {
        if (cascade::same_file(other, name)) {
          return fail(cascade::make_error(cascade::error_kind::rejected, name,
                                          "it is an input of this run, which is not written over"));
        }
      }
      if (const auto [at, fresh] = written.emplace(cascade::identity_of(name), name); !fresh) {
        put(2, cascade_app::usage_error_text("cascade-import",
                                             "-o: " + cascade::shown_bytes(at->second) + " and " +
                                                 cascade::shown_bytes(name) +
                                                 " are one file, which would keep only the later frame; "
                                                 "nothing was written"));
        return finish(cascade_app::usage_status);
      }
      const cascade::defect_frame* kept = &frame;
      cascade::frame_cascade_options these = options;
      if (reference) {
        std::string found;
        if (cascade::status s = analyse_frame(frame, *reference, options.jobs, defects, found,
                                              defects_file.under_way() ? &defects_file.out() : nullptr);
            !s) {
          return fail(s.error());
        }
        these.comment.push_back(found);
        kept = &defects;
      }
      cascade::file_replacement out;
      if (cascade::status begun = out.begin(name, {}, cascade::block_writer::memory_block); !begun) {
        return fail(begun.error());
      }
      cascade::result<cascade::cascade_header> header = cascade::write_frame_cascade(*kept, these, out.out());
      if (!header) return fail(header.error());
      if (cascade::status synced = out.sync(); !synced) return fail(synced.error());
      outputs.push_back(std::move(out));
      headers.push_back(std::move(header).value());
      ++frames;
    }
  }
  if (frames == 0) {
    return fail(
        cascade::make_error(cascade::error_kind::rejected, inputs.front(), "the inputs hold no frames"));
  }
  if (!options.ntypes) {
    if (cascade::status same = give_run_ntypes(outputs, headers, pattern); !same) return fail(same.error());
  }
  if (defects_file.under_way()) outputs.push_back(std::move(defects_file));
  {
    const cascade::held_signals held;
    if (cascade::status committed = cascade::commit_together(outputs); !committed) {
      put(2, cascade::message(committed.error()) + "\n");
      return finish(1);
    }
  }
  return finish(0);
}

int main(int argc, char** argv) { return cascade_app::main_of("cascade-import", run_tool, argc, argv); }

// cascade-import [OPTIONS] INPUT... -o OUTPUT: defect snapshots of
// molecular dynamics (LAMMPS text dumps, extended XYZ) to cascade files,
// one per frame, the defects of a type within a cutoff of each other
// grouped into clusters. Every output is written whole or not at all: they
// are made beside their names and moved into place together once every
// frame of every input has been read.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cascade/base/number_text.hpp>
#include <cascade/base/parallel.hpp>
#include <cascade/files/file_replace.hpp>
#include <cascade/files/file_stamp.hpp>
#include <cascade/files/output_place.hpp>
#include <cascade/import/frame_cascade.hpp>
#include <cascade/import/wigner_seitz.hpp>

#include "command_line.hpp"
#include "import_options.hpp"
#include "standard_streams.hpp"

namespace {

// The defects an analysis of `frame` found, at their sites in Angstrom,
// as a frame of extended XYZ (for OVITO and ASE): V and I (by species,
// their names: V_Cu, I_Ni, A_Cu_Ni), each with its site's occupancy.
void write_defects_xyz(const cascade::defect_frame& frame, const cascade::lattice_analysis& found,
                       bool by_species, std::size_t defects, double time_zero, cascade::block_writer& out) {
  const auto& length = frame.cell_length;
  const auto& lo = frame.cell_lo;
  std::string text = std::to_string(defects) + "\nLattice=\"" + cascade::to_shortest(length[0]) + " 0 0 0 " +
                     cascade::to_shortest(length[1]) + " 0 0 0 " + cascade::to_shortest(length[2]) +
                     "\" Origin=\"" + cascade::to_shortest(lo[0]) + " " + cascade::to_shortest(lo[1]) + " " +
                     cascade::to_shortest(lo[2]) + "\" Properties=species:S:1:pos:R:3:occupancy:I:1" +
                     (by_species ? ":defect:S:1" : "");
  // The time the frame's cascade file starts at.
  if (frame.time) text += " Time=" + cascade::to_shortest(*frame.time - time_zero);
  text += std::string(" pbc=\"") + (frame.periodic[0] ? 'T' : 'F') + ' ' + (frame.periodic[1] ? 'T' : 'F') +
          ' ' + (frame.periodic[2] ? 'T' : 'F') + "\"\n";
  out.put_text(text);
  const auto put = [&](std::string_view name, const cascade::position& at, const std::string& rest) {
    out.put_text(std::string(name) + " " + cascade::to_shortest(at[0]) + " " + cascade::to_shortest(at[1]) +
                 " " + cascade::to_shortest(at[2]) + " " + rest + "\n");
  };
  if (by_species) {
    // The species V, I and X (an antisite), which readers that take the
    // species for elements accept, and the defect's name beside them.
    for (const cascade::site_defect& d : found.named) {
      const char* kind = d.name.kind == cascade::defect_kind::vacancy        ? "V"
                         : d.name.kind == cascade::defect_kind::interstitial ? "I"
                                                                             : "X";
      put(kind, found.site(d.site), std::to_string(found.occupancy[d.site]) + " " + cascade::name_of(d.name));
    }
    return;
  }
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
                              const cascade::frame_cascade_options& options, const cascade::runtime& run,
                              cascade::defect_frame& defects, std::string& comment,
                              cascade::block_writer* xyz) {
  cascade::result<cascade::lattice_analysis> found = cascade::analyse_frame(frame, reference, run, defects);
  if (!found) return std::move(found).error();
  comment = found->summary(reference);
  if (xyz != nullptr)
    write_defects_xyz(frame, *found, reference.by_species, defects.count(), options.time_zero, *xyz);
  return {};
}

void put(int fd, std::string_view text) { cascade_app::write_all(fd, text); }
int finish(int status) { return cascade_app::finish("cascade-import", status); }

// Every frame's output under the largest ntypes of the run, so that the
// files of one run agree: those written with fewer are written again from
// what they hold, their records given the parameters the larger ntypes
// adds (0).
cascade::status give_run_ntypes(std::vector<cascade::file_replacement>& outputs,
                                std::vector<cascade::cascade_header>& headers,
                                const cascade_app::output_pattern& pattern) {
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

// Raises the soft limit of open files to the hard one: every output waits,
// synced, to be moved into place with the others, each holding its folder
// open, and a long run's frames need more than the usual soft limit.
void allow_open_files() {
  if (struct rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

// The perfect lattice each frame is analysed against, its sites read from
// the reference file when one is given; none without an analysis.
cascade::result<std::optional<cascade::reference_lattice>> reference_of(const cascade_app::import_options& o,
                                                                        const cascade::runtime& run) {
  if (!o.analysed()) return std::optional<cascade::reference_lattice>();
  cascade::reference_lattice reference{.kind = o.lattice.lattice().value_or(cascade::lattice_kind::sc),
                                       .constant = o.lattice.constant(cascade_app::default_lattice_unit),
                                       .c_over_a = o.lattice.c_over_a(),
                                       .origin = o.origin,
                                       .listed = {},
                                       .name = o.reference_file,
                                       .unit = o.settings.lattice_unit,
                                       .types = cascade::defect_types_of(o.settings.types),
                                       .affine = o.affine_mapping,
                                       .by_species = o.by_species,
                                       .names = o.species,
                                       .named_types = o.named_types};
  if (!o.reference_file.empty()) {
    if (cascade::status s = cascade::use_reference_file(reference, o.reference_file, run); !s)
      return std::move(s).error();
  }
  return std::optional<cascade::reference_lattice>(std::move(reference));
}

// A run: every frame of every input written to its output, synced, each
// waiting for the commit of them all.
class import_run {
 public:
  import_run(const cascade_app::import_options& options, std::optional<cascade::reference_lattice> reference,
             const cascade::runtime& run)
      : o_(options), run_(run), reference_(std::move(reference)), read_settings_(options.settings) {
    if (reference_) {
      read_settings_.positions_only = true;
      read_settings_.species = options.by_species;
      read_settings_.types.clear();
    }
  }

  // Begins the --defects file, when one is asked for.
  cascade::status begin_defects_file() {
    if (o_.defects_output.empty()) return {};
    if (cascade::status s = refuse_an_input(o_.defects_output); !s) return s;
    written_.emplace(cascade::identity_of(o_.defects_output), o_.defects_output);
    return defects_file_.begin(o_.defects_output);
  }

  // Every frame of `input`.
  cascade::status import_input(const std::string& input) {
    cascade::result<cascade::frame_reader> reader = cascade::frame_reader::open(input, read_settings_, run_);
    if (!reader) return std::move(reader).error();
    for (;;) {
      cascade::result<bool> got = reader->next(frame_);
      if (!got) return std::move(got).error();
      if (!got.value()) return {};
      if (cascade::status s = write_frame(input); !s) return s;
    }
  }

  // The outputs made alike (one ntypes for the run), the --defects file
  // among them, then moved into place together.
  cascade::status commit() {
    if (headers_.empty()) {
      return cascade::make_error(cascade::error_kind::rejected, o_.inputs.front(),
                                 "the inputs hold no frames");
    }
    if (!o_.frames.ntypes) {
      if (cascade::status same = give_run_ntypes(outputs_, headers_, o_.pattern); !same) return same;
    }
    if (defects_file_.under_way()) outputs_.push_back(std::move(defects_file_));
    committing_ = true;
    const cascade::held_signals held;
    return cascade::commit_together(outputs_);
  }

  // The error was a usage error (two outputs that are one file).
  [[nodiscard]] bool usage_error() const noexcept { return usage_error_; }
  // The commit had begun: some outputs may be in place.
  [[nodiscard]] bool committing() const noexcept { return committing_; }

 private:
  // The reference is an input too.
  cascade::status refuse_an_input(const std::string& name) const {
    for (const std::string& other : o_.inputs) {
      if (cascade::same_file(other, name)) {
        return cascade::make_error(cascade::error_kind::rejected, name,
                                   "it is an input of this run, which is not written over");
      }
    }
    if (!o_.reference_file.empty() && cascade::same_file(o_.reference_file, name)) {
      return cascade::make_error(cascade::error_kind::rejected, name,
                                 "it is the --reference of this run, which is not written over");
    }
    return {};
  }

  // The frame just read, into the output its number names.
  cascade::status write_frame(const std::string& input) {
    const auto count = static_cast<std::int64_t>(headers_.size());
    const std::string name = o_.pattern.name(count);
    if (count > 0 && !o_.pattern.numbered) {
      return cascade::make_error(cascade::error_kind::rejected, input,
                                 "frame " + std::to_string(frame_.index) +
                                     ": a second frame, and -o names one file: give -o a pattern with %d");
    }
    if (cascade::status s = refuse_an_input(name); !s) return s;
    if (const auto [at, fresh] = written_.emplace(cascade::identity_of(name), name); !fresh) {
      usage_error_ = true;
      return cascade::make_error(
          cascade::error_kind::rejected, {},
          "-o: " + cascade::shown_bytes(at->second) + " and " + cascade::shown_bytes(name) +
              " are one file, which would keep only the later frame; nothing was written");
    }
    const cascade::defect_frame* kept = &frame_;
    cascade::frame_cascade_options these = o_.frames;
    if (reference_) {
      std::string found;
      if (cascade::status s = analyse_frame(frame_, *reference_, o_.frames, run_, defects_, found,
                                            defects_file_.under_way() ? &defects_file_.out() : nullptr);
          !s) {
        return s;
      }
      these.comment.push_back(found);
      kept = &defects_;
    }
    cascade::file_replacement out;
    if (cascade::status begun = out.begin(name, {}); !begun) return begun;
    cascade::result<cascade::cascade_header> header =
        cascade::write_frame_cascade(*kept, these, run_, out.out());
    if (!header) return std::move(header).error();
    if (cascade::status synced = out.sync(); !synced) return synced;
    outputs_.push_back(std::move(out));
    headers_.push_back(std::move(header).value());
    return {};
  }

  const cascade_app::import_options& o_;
  const cascade::runtime& run_;
  std::optional<cascade::reference_lattice> reference_;
  cascade::import_settings read_settings_;
  std::vector<cascade::file_replacement> outputs_;
  std::vector<cascade::cascade_header> headers_;  // of each frame's output
  // What each output resolves to: two frames' names that are one file
  // through a symbolic link would keep only the later frame.
  std::map<cascade::output_identity, std::string> written_;
  cascade::defect_frame frame_, defects_;
  cascade::file_replacement defects_file_;
  bool usage_error_ = false;
  bool committing_ = false;
};

}  // namespace

static int run_tool(int argc, char** argv) {
  cascade_app::open_standard_descriptors();
  cascade::remove_new_files_on_signals();
  cascade::claim_worker_threads();
  allow_open_files();
  cascade_app::import_options parsed;
  if (const int status = cascade_app::parse_import_command_line(argc, argv, parsed); status >= 0) {
    return finish(status);
  }
  const auto fail = [&](const cascade::error& e) {
    put(2, cascade::message(e) + "\n");
    put(2, "cascade-import: nothing was written\n");
    return finish(1);
  };
  const cascade::runtime run(parsed.jobs);
  cascade::result<std::optional<cascade::reference_lattice>> reference = reference_of(parsed, run);
  if (!reference) return fail(reference.error());
  import_run importing(parsed, std::move(reference).value(), run);
  cascade::status done = importing.begin_defects_file();
  for (std::size_t k = 0; k < parsed.inputs.size() && done; ++k)
    done = importing.import_input(parsed.inputs[k]);
  if (done) done = importing.commit();
  if (done) return finish(0);
  if (importing.usage_error()) {
    put(2, cascade_app::usage_error_text("cascade-import", done.error().what));
    return finish(cascade_app::usage_status);
  }
  if (importing.committing()) {
    put(2, cascade::message(done.error()) + "\n");
    return finish(1);
  }
  return fail(done.error());
}

int main(int argc, char** argv) { return cascade_app::main_of("cascade-import", run_tool, argc, argv); }

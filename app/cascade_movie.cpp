// cascade-movie [OPTIONS] OUTPUT_BASE CASCADE_FILE...: one movie frame per
// cascade file, in up to four formats at once.
//
// Every input is read and checked first, which fixes the one atom count of
// the run (the largest frame's); then the frames are written to new files
// beside the outputs (from the records kept, or from a second reading: a
// large file's pieces as they are drawn, the inputs too many to keep),
// which replace the old movies only once every frame is written. A run
// that is refused or fails leaves every earlier movie as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cascade/base/big_array.hpp>
#include <cascade/base/io_waiter.hpp>
#include <cascade/base/parallel.hpp>
#include <cascade/base/runtime.hpp>
#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/convert_file.hpp>
#include <cascade/conversion/lattice_unit.hpp>
#include <cascade/conversion/record_sink.hpp>
#include <cascade/conversion/type_names.hpp>
#include <cascade/files/file_replace.hpp>
#include <cascade/files/file_stamp.hpp>
#include <cascade/files/output_place.hpp>
#include <cascade/files/unique_fd.hpp>
#include <cascade/visual/cluster_points.hpp>
#include <cascade/visual/frame_plan.hpp>
#include <cascade/visual/frame_writer.hpp>
#include <cascade/visual/movie_format.hpp>

#include "command_line.hpp"
#include "movie_options.hpp"
#include "progress.hpp"
#include "standard_streams.hpp"

namespace {

using cascade::movie_format;
using cascade_app::movie_options;

// Messages go to standard output, as the converter's do, through the one
// channel every tool writes by.
void print_line(const std::string& text) { cascade_app::write_all(1, text + "\n"); }

void warn(const std::string& text) { cascade_app::write_all(2, text); }

int finish(int status) { return cascade_app::finish("cascade-movie", status); }

std::string output_path(const std::string& base, movie_format format) {
  return base + std::string(cascade::info_of(format).extension);
}

// What the reading of an input found. A large file's frame is planned
// from its pieces and drawn from them as they are read again (`pieces`),
// its records never held. Another input's records are kept for its frame
// while the records kept stay within held_budget, and always for an input
// that can be read only once (standard input, a pipe); the others are read
// again when their frame is written. An input read again must not have
// changed.
struct input_plan {
  std::string path;
  double time = 0;
  cascade::file_stamp stamp;
  cascade::frame_plan frame;
  std::optional<cascade::frame_in_pieces> pieces;
  std::optional<cascade::run_state> held;
  std::int32_t nparameters = 0;
};

// Bytes of records kept from the first reading, beyond those that must be.
constexpr std::size_t held_budget = std::size_t{256} << 20;

// How the first reading of the inputs went, for the summary.
struct plan_counts {
  std::size_t valid = 0, rejected = 0, not_opened = 0;
  std::vector<std::string> failures;  // "path: first line of its message"
};

// Reads the input open on `fd` whole for its frame.
cascade::read_outcome read_frame_input(int fd, const std::string& path) {
  cascade::run_state state;
  cascade::frame_records sink(state.defect);
  if (cascade::status read = cascade::read_open_file_into(fd, path, state, sink); !read)
    return std::move(read).error();
  return state;
}

// The same for a file, or standard input ("-", once).
cascade::read_outcome read_frame_input(const std::string& path) {
  if (path == "-") return read_frame_input(0, path);
  const cascade::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return cascade::cannot_open(path, errno);
  return read_frame_input(fd.get(), path);
}

// What the first reading of an input gives: a large file's frame planned
// from its pieces, or the records of an input read whole.
struct first_reading {
  std::optional<cascade::frame_in_pieces> pieces;
  cascade::read_outcome whole = cascade::run_state{};
};

first_reading read_for_plan(const std::string& path, const cascade::runtime& run) {
  first_reading got;
  if (path == "-") {
    got.whole = read_frame_input(0, path);
    return got;
  }
  const cascade::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    got.whole = cascade::cannot_open(path, errno);
    return got;
  }
  got.pieces = cascade::plan_frame_in_pieces(fd.get(), path, run);
  // Anything not planned in pieces is read whole (from the start, where
  // planning leaves the descriptor), which gives the exact message of an
  // input that is not valid.
  if (!got.pieces) got.whole = read_frame_input(fd.get(), path);
  return got;
}

// Reads and checks one input; prints why and returns false when it is refused.
bool plan_input(const std::string& path, const movie_options& options, const cascade::runtime& run,
                input_plan& plan, plan_counts& counts, std::size_t& held_bytes) {
  first_reading first = read_for_plan(path, run);
  // The summary repeats the first line of the message itself.
  const auto refuse = [&](const cascade::error& e) {
    print_line(cascade::message_about(e, path));
    ++(e.kind != cascade::error_kind::cannot_open ? counts.rejected : counts.not_opened);
    counts.failures.push_back(cascade::shown_bytes(path) + ": " + cascade::message_line(e));
    return false;
  };
  const auto reject = [&](std::string where, std::string what) {
    return refuse(cascade::make_error(cascade::error_kind::rejected, std::move(where), std::move(what), 0,
                                      "nothing was written"));
  };
  if (!first.pieces && !first.whole) return refuse(first.whole.error());
  const cascade::run_state& state = first.pieces ? first.pieces->pieces.header() : *first.whole;
  plan.path = path;
  plan.time = state.start_time;
  plan.stamp = state.source;
  plan.nparameters = state.nparameters;
  plan.frame = first.pieces ? first.pieces->plan : cascade::plan_frame(state);
  // The record whose cluster passes --max-points, from the records (a file
  // planned in pieces is read again whole for them).
  const auto past_the_limit = [&] {
    cascade::read_outcome again = first.pieces ? read_frame_input(path) : cascade::run_state{};
    if (!again) return refuse(again.error());
    const cascade::run_state& all = first.pieces ? *again : *first.whole;
    const std::size_t r = cascade::record_past(all, options.max_points);
    return reject(path + ": record " + std::to_string(r + 1),
                  "a cluster of size " + std::to_string(cascade::shape_of(all.defect[r]).points) +
                      " takes the frame past the " + std::to_string(options.max_points) +
                      " points that --max-points allows");
  };
  for (const movie_format format : options.formats) {
    const cascade::movie_format_info& info = cascade::info_of(format);
    const bool points = !(options.spheres && info.spheres_apply);
    if (points && plan.frame.points > options.max_points) return past_the_limit();
    if (info.check_frame != nullptr) {
      if (cascade::status drawable = info.check_frame(plan.frame); !drawable) {
        return reject(path, std::move(drawable).error().what);
      }
    }
  }
  ++counts.valid;
  if (first.pieces) {
    plan.pieces = std::move(first.pieces);
    return true;
  }
  const std::size_t bytes = state.defect.capacity() * sizeof(cascade::defect_class);
  const bool read_once = !plan.stamp.known() || path == "-";
  if (read_once || held_bytes + bytes <= held_budget) {
    if (!read_once) held_bytes += bytes;
    plan.held = std::move(first.whole).value();
  }
  return true;
}

// An input given twice that can be read only once (standard input, a
// pipe, a FIFO, a device): its second frame could never be drawn.
const std::string* read_once_input_given_twice(const movie_options& options) {
  const std::vector<bool> repeats = cascade::read_once_repeats(options.inputs);
  const auto first = std::find(repeats.begin(), repeats.end(), true);
  return first == repeats.end() ? nullptr
                                : &options.inputs[static_cast<std::size_t>(first - repeats.begin())];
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

// Two of the run's movies that are one file through a symbolic link, which
// would keep only the last written: their names, or none.
std::optional<std::pair<std::string, std::string>> outputs_that_meet(const movie_options& options) {
  std::map<cascade::output_identity, std::string> seen;
  for (const movie_format format : options.formats) {
    const std::string path = output_path(options.base, format);
    const auto [at, fresh] = seen.emplace(cascade::identity_of(path), path);
    if (!fresh && at->second != path) return std::pair{at->second, path};
  }
  return std::nullopt;
}

// Exact, so that two different times never show as one.
std::string shown_time(double t) { return cascade::to_shortest(t); }

// Inputs with fewer than two parameters have no sizes, so their records
// draw no points: when every frame would be empty, say so once.
void warn_if_empty(const std::vector<input_plan>& plans) {
  std::size_t sizeless = 0;
  const input_plan* first = nullptr;
  for (const input_plan& plan : plans) {
    if (plan.frame.records > 0 && plan.nparameters < 2) {
      if (sizeless++ == 0) first = &plan;
    } else if (plan.frame.points > 0) {
      return;
    }
  }
  if (first == nullptr) return;
  warn("cascade-movie: warning: " + cascade::shown_bytes(first->path) + " has npara " +
       std::to_string(static_cast<int>(first->nparameters)) +
       ", so its records have no size (parameter 2) and draw nothing" +
       (sizeless > 1 ? " (as have " + std::to_string(sizeless - 1) + " more files)" : std::string()) +
       "; every frame is empty\n");
}

// Puts the frames in time order, or warns where they are out of it.
void order_frames(std::vector<input_plan>& plans, bool sort_by_time) {
  if (sort_by_time) {
    std::stable_sort(plans.begin(), plans.end(),
                     [](const input_plan& a, const input_plan& b) { return a.time < b.time; });
    return;
  }
  // One warning, naming the first file out of order: a shuffled database
  // of thousands would otherwise fill the terminal.
  std::size_t first = 0, more = 0;
  for (std::size_t k = 1; k < plans.size(); ++k) {
    if (!(plans[k].time < plans[k - 1].time)) continue;
    if (first == 0) {
      first = k;
    } else {
      ++more;
    }
  }
  if (first == 0) return;
  warn("cascade-movie: warning: " + cascade::shown_bytes(plans[first].path) + " (time " +
       shown_time(plans[first].time) + ") comes after " + cascade::shown_bytes(plans[first - 1].path) +
       " (time " + shown_time(plans[first - 1].time) + ") but is earlier" +
       (more > 0 ? " (as are " + std::to_string(more) + " more files)" : std::string()) +
       "; --sort-by-time puts the frames in time order\n");
}

// The outputs that would meet each other or an input, and inputs that can
// be read only once but are given twice: the exit status after saying so,
// or -1 to go on.
int refuse_clashes(const movie_options& options) {
  if (const auto meet = outputs_that_meet(options)) {
    warn(cascade_app::usage_error_text(
        "cascade-movie", cascade::shown_bytes(meet->first) + " and " + cascade::shown_bytes(meet->second) +
                             " are one file: the movies would overwrite each other"));
    return cascade_app::usage_status;
  }
  if (const std::string* input = input_among_outputs(options)) {
    print_line(cascade::message(cascade::make_error(
        cascade::error_kind::rejected, *input,
        "it is an input of this run and would be replaced by its movie output", 0, "nothing was written")));
    return 1;
  }
  if (const std::string* input = read_once_input_given_twice(options)) {
    print_line(cascade::message(cascade::make_error(
        cascade::error_kind::rejected, *input,
        "it is given twice, but it can be read only once (standard input, a pipe or a device)", 0,
        "nothing was written")));
    return 1;
  }
  return -1;
}

// The first reading: every input checked and planned, and each format's
// atom count for the run (its largest frame's) into `atoms`. False, having
// listed the inputs that failed, when any did.
bool plan_inputs(const movie_options& options, const cascade::runtime& run, std::vector<input_plan>& plans,
                 std::vector<std::int64_t>& atoms) {
  plans.assign(options.inputs.size(), {});
  atoms.assign(cascade::movie_formats().size(), 0);
  plan_counts counts;
  std::size_t held_bytes = 0;
  for (std::size_t k = 0; k < plans.size(); ++k) {
    if (!plan_input(options.inputs[k], options, run, plans[k], counts, held_bytes)) continue;
    for (const movie_format format : options.formats) {
      std::int64_t& most = atoms[static_cast<std::size_t>(format)];
      most = std::max(most, plans[k].frame.particles(cascade::info_of(format), options.spheres));
    }
  }
  if (counts.failures.empty()) return true;
  std::string text = "cascade-movie: " + std::to_string(plans.size()) +
                     " files: " + std::to_string(counts.valid) + " valid, " +
                     std::to_string(counts.rejected) + " rejected, " + std::to_string(counts.not_opened) +
                     " not opened; nothing was written\n";
  for (const std::string& failure : counts.failures) text += "  " + failure + "\n";
  warn(text);
  return false;
}

// Each format's settings for a frame of a file whose comment zone is
// `comment`, padded to `atoms` (by format) where the format pads.
std::vector<cascade::frame_settings> settings_of(const movie_options& options, const std::string& comment,
                                                 const std::vector<std::int64_t>& atoms) {
  // Where the file's coordinates lie, as cascade-import noted it.
  const std::optional<cascade::lattice_placement> placed =
      options.unit_from_files ? cascade::placement_in(comment) : std::nullopt;
  // The types' names: as given, else as cascade-import noted them.
  const std::optional<cascade::type_names> noted =
      options.names_given ? std::nullopt : cascade::type_names_in(comment);
  std::vector<cascade::frame_settings> settings(options.formats.size());
  for (std::size_t f = 0; f < settings.size(); ++f) {
    cascade::frame_settings& s = settings[f];
    s.lattice_constant = options.lattice_constant;
    s.lattice_unit = options.lattice_unit;
    if (placed) {
      s.lattice_unit = placed->unit;
      s.origin = placed->origin;
    }
    s.names = noted ? *noted : options.names;
    s.spheres = options.spheres;
    s.atom_count = atoms[static_cast<std::size_t>(options.formats[f])];
  }
  return settings;
}

std::vector<cascade::block_writer*> writers_of(std::vector<cascade::file_replacement>& outputs) {
  std::vector<cascade::block_writer*> outs;
  for (cascade::file_replacement& output : outputs) outs.push_back(&output.out());
  return outs;
}

// New files beside the old movies, each begun with its format's header,
// or why one cannot be made.
cascade::status begin_movies(const movie_options& options, std::vector<cascade::file_replacement>& outputs) {
  outputs = std::vector<cascade::file_replacement>(options.formats.size());
  for (std::size_t f = 0; f < options.formats.size(); ++f) {
    if (cascade::status begun = outputs[f].begin(output_path(options.base, options.formats[f])); !begun) {
      return begun;
    }
    outputs[f].out().put_text(cascade::info_of(options.formats[f]).header);
  }
  return {};
}

// The second reading: each input's frame drawn into every movie, the
// formats' frames at once, each into its own file, sharing the threads.
cascade::status draw_frames(const movie_options& options, std::vector<input_plan>& plans,
                            const std::vector<std::int64_t>& atoms, const cascade::runtime& run,
                            std::vector<cascade::file_replacement>& outputs) {
  std::optional<cascade_app::progress_line> progress;
  if (plans.size() > 1 && cascade_app::progress_wanted(options.progress)) {
    progress.emplace("cascade-movie", "frames", plans.size(), 0);
  }
  for (std::size_t k = 0; k < plans.size(); ++k) {
    if (progress) progress->done = k;
    const input_plan& plan = plans[k];
    const auto changed = [&] {
      return cascade::make_error(cascade::error_kind::rejected, plan.path,
                                 "the file changed while the movie was made", 0, "nothing was written");
    };
    // The file planned in pieces, open again; else the records.
    cascade::unique_fd fd;
    const auto unchanged = [&] {
      struct stat now {};
      return ::fstat(fd.get(), &now) == 0 && cascade::stamp_of(now) == plan.stamp;
    };
    cascade::read_outcome read = cascade::run_state{};
    if (plan.pieces) {
      fd = cascade::unique_fd(::open(plan.path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd || !unchanged()) return changed();
    } else if (plans[k].held) {
      read = std::move(*plans[k].held);
      plans[k].held.reset();
    } else {
      read = read_frame_input(plan.path);
      if (!read || !(read->source == plan.stamp)) return changed();
    }
    const cascade::run_state& state = plan.pieces ? plan.pieces->pieces.header() : *read;
    const std::size_t n = options.formats.size();
    const std::vector<cascade::frame_settings> settings = settings_of(options, state.comment, atoms);
    const std::vector<cascade::block_writer*> outs = writers_of(outputs);
    const auto index = static_cast<std::int64_t>(k);
    std::vector<cascade::status> written(n);
    if (plan.pieces) {
      written = cascade::write_frames(options.formats, *plan.pieces, fd.get(), state.start_time, index,
                                      settings, run, outs);
    } else {
      cascade::parallel_for(n, run, [&](std::size_t f) {
        written[f] = cascade::write_frame(options.formats[f], state, plan.frame, state.start_time, index,
                                          settings[f], run, *outs[f]);
      });
    }
    for (const cascade::status& w : written) {
      if (!w) {
        cascade::error e = w.error();
        e.file = plan.path;
        return e;
      }
    }
    if (plan.pieces && !unchanged()) return changed();
  }
  return {};
}

// The movies synced together, on the runtime's I/O waiter, then all put in
// place, or none unless all were synced (a signal that comes meanwhile ends
// the process after the last).
cascade::status sync_and_commit(std::vector<cascade::file_replacement>& outputs,
                                const cascade::runtime& run) {
  std::vector<std::future<cascade::status>> syncing;
  for (cascade::file_replacement& output : outputs) {
    syncing.push_back(run.waiter().submit([&output] { return output.sync(); }));
  }
  cascade::status first;
  for (std::future<cascade::status>& s : syncing) {
    cascade::status synced = s.get();
    if (first && !synced) first = std::move(synced);
  }
  if (!first) return first;
  const cascade::held_signals held;
  return cascade::commit_together(outputs);
}

// A movie of one large input in formats whose lines number nothing, drawn
// in the one pass that reads it: the frame's count guessed from its first
// piece, then written over with the true one. The exit status, or none
// where the movie is not made so (the usual route then reads the input
// again, and says why one is refused).
std::optional<int> draw_lone_frame(const movie_options& options, const cascade::runtime& run) {
  if (options.inputs.size() != 1 || options.inputs[0] == "-") return std::nullopt;
  for (const movie_format format : options.formats) {
    if (cascade::info_of(format).numbered || cascade::info_of(format).spheres_apply) return std::nullopt;
  }
  // Only a regular file, looked at before it is opened: a pipe opened and
  // closed unread would lose what its writer sent.
  const std::string& path = options.inputs[0];
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < cascade::pieces_threshold) {
    return std::nullopt;
  }
  const cascade::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  std::vector<cascade::file_replacement> outputs;
  if (!fd || !begin_movies(options, outputs)) return std::nullopt;
  const std::vector<std::int64_t> no_padding(cascade::movie_formats().size(), 0);
  std::optional<cascade::lone_frame> frame = cascade::write_lone_frame(
      options.formats, fd.get(), path, run,
      [&](const cascade::run_state& values) { return settings_of(options, values.comment, no_padding); },
      writers_of(outputs));
  // The checks of the usual route's plan; what they refuse it says.
  const auto drawable = [&] {
    if (frame->plan.points > options.max_points) return false;
    for (const movie_format format : options.formats) {
      const auto check = cascade::info_of(format).check_frame;
      if (check != nullptr && !check(frame->plan).ok()) return false;
    }
    return true;
  };
  if (!frame || !drawable()) {
    for (cascade::file_replacement& output : outputs) output.discard();
    return std::nullopt;
  }
  warn_if_empty({input_plan{path, frame->header.start_time, frame->header.source, frame->plan, std::nullopt,
                            std::nullopt, frame->header.nparameters}});
  cascade::status done;
  for (std::size_t f = 0; f < outputs.size() && done; ++f)
    done = outputs[f].overwrite_start(frame->starts[f]);
  if (done) done = sync_and_commit(outputs, run);
  if (!done) {
    print_line(cascade::message(done.error()));
    return 1;
  }
  return 0;
}

}  // namespace

static int run_tool(int argc, char** argv) {
  cascade_app::open_standard_descriptors();
  cascade::remove_new_files_on_signals();
  cascade::claim_worker_threads();
  movie_options options;
  if (const int status = cascade_app::parse_movie_command_line(argc, argv, options); status >= 0) {
    return finish(status);
  }
  if (const int status = refuse_clashes(options); status >= 0) return finish(status);
  const cascade::runtime run(options.jobs);
  if (const std::optional<int> status = draw_lone_frame(options, run)) return finish(*status);
  std::vector<input_plan> plans;
  std::vector<std::int64_t> atoms;
  if (!plan_inputs(options, run, plans, atoms)) return finish(1);
  warn_if_empty(plans);
  order_frames(plans, options.sort_by_time);
  // New files beside the old movies, filled frame by frame.
  std::vector<cascade::file_replacement> outputs;
  if (cascade::status begun = begin_movies(options, outputs); !begun) {
    print_line(cascade::message(begun.error()));
    return finish(1);
  }
  cascade::status done = draw_frames(options, plans, atoms, run, outputs);
  if (done) done = sync_and_commit(outputs, run);
  if (!done) {
    print_line(cascade::message(done.error()));
    return finish(1);
  }
  return finish(0);
}

int main(int argc, char** argv) { return cascade_app::main_of("cascade-movie", run_tool, argc, argv); }

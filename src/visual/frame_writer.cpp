#include <cascade/visual/frame_writer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <cascade/base/parallel.hpp>
#include <cascade/conversion/record_sink.hpp>
#include <cascade/files/file_stamp.hpp>
#include "conversion/piecewise_file.hpp"
#include "visual/frame_pieces.hpp"

namespace cascade {

namespace {

// Particles per piece: about half a megabyte of text, enough work to
// share out, and small enough that the writer starts early and the last
// piece is not long in coming (docs/performance.md).
constexpr std::int64_t particles_per_piece = std::int64_t{1} << 13;

// The formats, one row each, in movie_format's order.
const std::array<const detail::frame_format*, 4>& writers() noexcept {
  static const std::array<const detail::frame_format*, 4> table = {
      &detail::xyz_frames(),
      &detail::extxyz_frames(),
      &detail::lumeno_frames(),
      &detail::lammps_frames(),
  };
  return table;
}

const std::array<movie_format_info, 4>& infos() noexcept {
  // Built once, on first use; the span, references and pointers handed out below stay valid
  // because the table is static.
  static const std::array<movie_format_info, 4> table = [] {
    std::array<movie_format_info, 4> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = writers()[i]->info();
    return t;
  }();
  return table;
}

}  // namespace

std::span<const movie_format_info> movie_formats() noexcept { return infos(); }

// The value indexes the table unchecked, so it must be one of the four formats.
const movie_format_info& info_of(movie_format format) noexcept {
  return infos()[static_cast<std::size_t>(format)];
}

const movie_format_info* movie_format_named(std::string_view name) noexcept {
  for (const movie_format_info& info : infos()) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

const detail::frame_format& detail::frames_of(movie_format format) noexcept {
  return *writers()[static_cast<std::size_t>(format)];
}

std::vector<detail::frame_piece> detail::split_frame(std::span<const defect_class> records, bool spheres,
                                                     std::int64_t per_piece) {
  std::vector<frame_piece> pieces;
  frame_piece current;
  std::int64_t collected = 0, before = 0;
  std::size_t r = 0;
  std::int64_t j = 0;
  while (r < records.size()) {
    const std::int64_t points = shape_of(records[r]).points;
    const std::int64_t n = spheres ? (points > 0 ? 1 : 0) : points;
    const std::int64_t take = std::min(n - j, per_piece - collected);
    collected += take;
    j += take;
    if (j >= n) {
      ++r;
      j = 0;
    }
    if (collected == per_piece) {
      current.end_record = r;
      current.end_point = j;
      pieces.push_back(current);
      before += collected;
      current = frame_piece{r, j, r, j, before};
      collected = 0;
    }
  }
  if (collected > 0) {
    current.end_record = r;
    current.end_point = 0;
    pieces.push_back(current);
  }
  return pieces;
}

namespace {

// Values handed from one piece to the next (texts, lists of records), so
// that their pages are touched once a frame rather than once a piece.
template <class T>
class recycled {
 public:
  T take() {
    const std::lock_guard lock(mutex_);
    if (free_.empty()) return T{};
    T value = std::move(free_.back());
    free_.pop_back();
    return value;
  }
  void give(T&& value) {
    value.clear();
    const std::lock_guard lock(mutex_);
    free_.push_back(std::move(value));
  }

 private:
  std::mutex mutex_;
  std::vector<T> free_;
};

// Draws parts 0..count-1 of a frame into `out` in turn: draw(k, writer)
// formats part k (false: it could not), and handed(k), in order just before
// part k is written, says whether to write it and go on, write it as the
// last, or stop before it. On the runtime's threads, a few ahead of the
// writer, where there are several (else handed(k) comes before draw(k));
// the bytes are the same. False where a part could not be drawn.
enum class handing { go_on, last, stop };

template <class Draw, class Handed>
bool draw_in_order(std::size_t count, const runtime& run, block_writer& out, Draw draw, Handed handed) {
  if (count <= 1 || run.jobs() <= 1) {
    // A failed write fails the frame: the rest of its points are not drawn.
    for (std::size_t k = 0; k < count && out.ok(); ++k) {
      const handing next = handed(k);
      if (next == handing::stop) return true;
      if (!draw(k, out)) return false;
      if (next == handing::last) return true;
    }
    return true;
  }
  recycled<std::string> texts;
  std::atomic<bool> drawn{true};
  auto format_part = [&](std::size_t k) -> std::optional<std::string> {
    string_sink text;
    text.text = texts.take();
    block_writer part_out(text, block_writer::memory_block);
    if (!draw(k, part_out)) {
      drawn.store(false, std::memory_order_relaxed);  // the pipeline stops at the first that fails
      return std::nullopt;
    }
    part_out.flush();
    return std::move(text.text);
  };
  auto write_part = [&](std::size_t k, std::string&& text) {
    const handing next = handed(k);
    const bool written = next != handing::stop && out.write_piece(text);
    texts.give(std::move(text));
    return written && next == handing::go_on;
  };
  ordered_parallel<std::string>(count, run, run.jobs() + 2, format_part, write_part);
  return drawn.load(std::memory_order_relaxed);
}

// The same, with nothing to do as each part is handed on.
template <class Draw>
bool draw_in_order(std::size_t count, const runtime& run, block_writer& out, Draw draw) {
  return draw_in_order(count, run, out, draw, [](std::size_t) { return handing::go_on; });
}

// What a frame's writer is given, and its count of particles and atoms.
struct frame_start {
  const detail::frame_format& writer;
  bool spheres;
  std::int64_t particles;
  std::int64_t atoms;
};

// The frame's header written (after the format's check), or why not.
result<frame_start> begin_frame(movie_format format, const frame_plan& plan, const frame_settings& settings) {
  const detail::frame_format& writer = detail::frames_of(format);
  const movie_format_info& info = writer.info();
  if (info.check_frame != nullptr) {
    if (status drawable = info.check_frame(plan); !drawable) return std::move(drawable).error();
  }
  const std::int64_t particles = plan.particles(info, settings.spheres);
  const std::int64_t atoms = info.padded ? std::max(particles, settings.atom_count) : particles;
  return frame_start{writer, settings.spheres && info.spheres_apply, particles, atoms};
}

// Plans a piece's records as they are first read.
class piece_planner final : public streaming_sink {
 public:
  void end_record(defect_class& d) override { plan_record(plan, d); }
  frame_plan plan;
};

// The pieces of a file whose frame is drawn from them: each part of the
// frame is drawn from a reading of its piece, and 128 KB of small clusters
// hold about particles_per_piece points.
constexpr std::int64_t frame_piece_bytes = std::int64_t{128} << 10;

// A part of a frame drawn from a file's pieces: the particles_per_piece
// particles (or fewer, at its end) from the `within`-th of its piece.
struct part {
  std::size_t piece;
  std::size_t within;
  std::int64_t piece_first;  // the frame's particles before the piece
};

std::vector<part> parts_of(const frame_in_pieces& frame, bool spheres) {
  std::vector<part> parts;
  std::int64_t before = 0;
  for (std::size_t k = 0; k < frame.plans.size(); ++k) {
    const std::int64_t n = spheres ? frame.plans[k].clusters : frame.plans[k].points;
    for (std::int64_t j = 0; j * particles_per_piece < n; ++j) {
      parts.push_back({k, static_cast<std::size_t>(j), before});
    }
    before += n;
  }
  return parts;
}

// A frame's pieces' records, each read once for all the formats and parts
// that draw it, and kept until the last of them is drawn; but no more than
// most_kept pieces are kept at once: a format far behind the others (or
// after them, on one thread) reads its pieces again.
class piece_cache {
 public:
  // read(k, records): piece k's records into `records` (empty); false
  // where the piece does not read as it should.
  using reader = std::function<bool(std::size_t, std::vector<defect_class>&)>;
  piece_cache(std::size_t pieces, std::size_t most_kept, reader read)
      : slots_(std::make_unique<slot[]>(pieces)), most_kept_(most_kept), read_(std::move(read)) {}

  // One more part to be drawn from piece k; all are counted before any is drawn.
  void expect(std::size_t k) noexcept { ++slots_[k].parts; }

  // Piece k's records for one part, read where they are not kept; nullptr
  // where the piece does not read as it should. done(k) ends the use.
  const std::vector<defect_class>* take(std::size_t k) {
    slot& s = slots_[k];
    const std::lock_guard lock(s.mutex);
    ++s.using_it;
    if (!s.kept) read(k, s);
    return s.failed ? nullptr : &s.records;
  }

  // Piece k read, at least once (its records kept), without a part's use.
  void read_once(std::size_t k) {
    slot& s = slots_[k];
    const std::lock_guard lock(s.mutex);
    if (!s.ever_read) read(k, s);
  }

  // A part of piece k drawn: its records go with the last, or where too
  // many pieces are kept.
  void done(std::size_t k) {
    slot& s = slots_[k];
    const std::lock_guard lock(s.mutex);
    --s.using_it;
    --s.parts;
    if (!s.kept || s.using_it > 0 || (s.parts > 0 && kept_.load(std::memory_order_relaxed) <= most_kept_))
      return;
    lists_.give(std::move(s.records));
    s.kept = false;
    kept_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  struct slot {
    std::mutex mutex;
    std::vector<defect_class> records;
    bool kept = false;
    bool ever_read = false;
    bool failed = false;
    int using_it = 0;
    int parts = 0;
  };

  void read(std::size_t k, slot& s) {
    if (s.failed) return;
    s.records = lists_.take();
    s.failed = !read_(k, s.records);
    s.kept = true;
    s.ever_read = true;
    kept_.fetch_add(1, std::memory_order_relaxed);
  }
  std::unique_ptr<slot[]> slots_;
  std::size_t most_kept_;
  reader read_;
  std::atomic<std::size_t> kept_{0};
  recycled<std::vector<defect_class>> lists_;
};

// The pieces a frame's formats keep at once: a few windows' worth each.
std::size_t pieces_kept(const runtime& run, std::size_t formats) noexcept {
  return 4 * (std::size_t{run.jobs()} + 2) * std::max<std::size_t>(formats, 1);
}

}  // namespace

status write_frame(movie_format format, const run_state& state, const frame_plan& plan, double time,
                   std::int64_t index, const frame_settings& settings, const runtime& run,
                   block_writer& out) {
  result<frame_start> begun = begin_frame(format, plan, settings);
  if (!begun) return std::move(begun).error();
  const frame_start& f = *begun;
  const std::span<const defect_class> records(state.defect.data(), plan.records);
  const detail::frame_context frame{state, records,   time,        index,  settings,
                                    plan,  f.spheres, f.particles, f.atoms};
  f.writer.header(frame, out);
  const std::vector<detail::frame_piece> pieces =
      detail::split_frame(records, f.spheres, particles_per_piece);
  draw_in_order(pieces.size(), run, out, [&](std::size_t k, block_writer& w) {
    f.writer.piece(frame, pieces[k], w);
    return true;
  });
  if (f.atoms > f.particles) f.writer.placeholders(frame, f.particles + 1, f.atoms - f.particles, out);
  return {};
}

status write_frame(movie_format format, const run_state& state, double time, std::int64_t index,
                   const frame_settings& settings, const runtime& run, block_writer& out) {
  return write_frame(format, state, plan_frame(state), time, index, settings, run, out);
}

std::optional<frame_in_pieces> plan_frame_in_pieces(int fd, const std::string& path, const runtime& run) {
  std::vector<std::unique_ptr<record_sink>> sinks;
  std::optional<file_pieces> pieces = file_pieces::plan(
      fd, path, run, frame_piece_bytes, [] { return std::make_unique<piece_planner>(); }, sinks);
  if (!pieces) return std::nullopt;
  frame_in_pieces frame{std::move(*pieces), {}, {}};
  frame.plans.reserve(sinks.size());
  for (const std::unique_ptr<record_sink>& sink : sinks) {
    frame.plans.push_back(static_cast<const piece_planner&>(*sink).plan);
    frame.plan = joined(frame.plan, frame.plans.back());
  }
  return frame;
}

std::vector<status> write_frames(std::span<const movie_format> formats, const frame_in_pieces& frame, int fd,
                                 double time, std::int64_t index, std::span<const frame_settings> settings,
                                 const runtime& run, std::span<block_writer* const> outs) {
  const std::size_t n = formats.size();
  std::vector<status> written(n);
  // A piece read again must read as it did when the frame was planned.
  piece_cache shared(frame.plans.size(), pieces_kept(run, n),
                     [&](std::size_t k, std::vector<defect_class>& records) {
                       frame_records sink(records, static_cast<std::size_t>(frame.pieces.records(k)));
                       if (!frame.pieces.read(fd, k, sink)) return false;
                       frame_plan planned;
                       for (const defect_class& d : records) plan_record(planned, d);
                       const frame_plan& expected = frame.plans[k];
                       return planned.records == expected.records && planned.points == expected.points &&
                              planned.clusters == expected.clusters;
                     });
  const run_state& header = frame.pieces.header();
  struct drawing {
    std::optional<frame_start> start;
    std::vector<part> parts;
  };
  std::vector<drawing> drawings(n);
  for (std::size_t f = 0; f < n; ++f) {
    result<frame_start> begun = begin_frame(formats[f], frame.plan, settings[f]);
    if (!begun) {
      written[f] = std::move(begun).error();
      continue;
    }
    drawings[f].start.emplace(*begun);
    drawings[f].parts = parts_of(frame, begun->spheres);
    for (const part& p : drawings[f].parts) shared.expect(p.piece);
  }
  parallel_for(n, run, [&](std::size_t f) {
    if (!drawings[f].start) return;
    const frame_start& s = *drawings[f].start;
    const std::vector<part>& parts = drawings[f].parts;
    block_writer& out = *outs[f];
    const detail::frame_context whole{header,     {},        time,        index,  settings[f],
                                      frame.plan, s.spheres, s.particles, s.atoms};
    s.writer.header(whole, out);
    const bool drawn = draw_in_order(parts.size(), run, out, [&](std::size_t i, block_writer& w) {
      const part& p = parts[i];
      const std::vector<defect_class>* records = shared.take(p.piece);
      bool same = records != nullptr;
      if (same) {
        const std::vector<detail::frame_piece> pieces =
            detail::split_frame(*records, s.spheres, particles_per_piece);
        same = p.within < pieces.size();
        if (same) {
          detail::frame_piece piece = pieces[p.within];
          piece.first_particle += p.piece_first;
          const detail::frame_context local{header,     *records,  time,        index,  settings[f],
                                            frame.plan, s.spheres, s.particles, s.atoms};
          s.writer.piece(local, piece, w);
        }
      }
      shared.done(p.piece);
      return same;
    });
    if (!drawn) {
      written[f] = make_error(error_kind::rejected, header.source_path,
                              "the file changed while the movie was made", 0, "nothing was written");
      return;
    }
    if (s.atoms > s.particles) s.writer.placeholders(whole, s.particles + 1, s.atoms - s.particles, out);
  });
  return written;
}

namespace {

// A frame drawn in one pass draws each piece as one part: pieces of 64 KB
// (about 2,800 records of small clusters, 10,000 points), of at most four
// parts' particles, so that the texts in flight stay within tens of
// megabytes.
constexpr std::int64_t lone_piece_bytes = std::int64_t{64} << 10;
constexpr std::int64_t lone_piece_most = 4 * particles_per_piece;

// A frame's header and the movie's before it, for `particles` particles.
std::string start_text(const detail::frame_format& writer, const run_state& values, const frame_plan& plan,
                       const frame_settings& settings, std::int64_t particles) {
  string_sink text;
  text.text = writer.info().header;
  block_writer out(text, block_writer::memory_block);
  const detail::frame_context frame{values, {},    values.start_time, 0,        settings,
                                    plan,   false, particles,         particles};
  writer.header(frame, out);
  out.flush();
  return std::move(text.text);
}

}  // namespace

std::optional<lone_frame> write_lone_frame(
    std::span<const movie_format> formats, int fd, const std::string& path, const runtime& run,
    const std::function<std::vector<frame_settings>(const run_state&)>& settings_for,
    std::span<block_writer* const> outs) {
  for (const movie_format format : formats) {
    if (info_of(format).numbered || info_of(format).spheres_apply) return std::nullopt;
  }
  struct stat before {};
  if (!detail::takes_pieces(fd, before)) return std::nullopt;
  detail::piecewise_file file(fd, before.st_size, path, run);
  file.limit_pieces(lone_piece_bytes);
  if (!file.cut()) return std::nullopt;
  const run_state& values = file.header_values();
  const std::vector<frame_settings> settings = settings_for(values);
  const std::size_t count = file.cut_pieces();
  const std::size_t n = formats.size();

  // Each piece read from its guessed start, once for all the formats where
  // it can be kept; what the first reading found stays for the stitching,
  // and a piece read again must read the same.
  struct found {
    detail::piece_result r;
    frame_plan plan;
    bool read = false;
  };
  const std::unique_ptr<found[]> first = std::make_unique<found[]>(count);
  piece_cache pieces(count, pieces_kept(run, n), [&](std::size_t k, std::vector<defect_class>& records) {
    frame_records sink(records);
    const detail::piece_result r =
        detail::parse_piece(fd, file.start(k), file.stop(k), file.rules(), sink, 1);
    frame_plan plan;
    for (const defect_class& d : records) plan_record(plan, d);
    found& f = first[k];
    if (!f.read) {
      f = found{r, plan, true};
    } else if (r.records != f.r.records || r.next_token != f.r.next_token || plan.points != f.plan.points) {
      return false;
    }
    return !r.failed;
  });
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t f = 0; f < n; ++f) pieces.expect(k);
  }

  // Each format's frame, as its writer stitched the pieces: their plan and
  // records, and whether they ended the data where they should.
  struct stitched {
    frame_plan plan;
    std::int64_t records = 0;
    std::int64_t guess = 0;
    bool ended = false;
    bool wrong = false;
  };
  std::vector<stitched> frames(n);
  parallel_for(n, run, [&](std::size_t f) {
    const detail::frame_format& writer = detail::frames_of(formats[f]);
    block_writer& out = *outs[f];
    stitched& mine = frames[f];
    std::int64_t at = file.start(0);
    const auto draw = [&](std::size_t k, block_writer& w) {
      const std::vector<defect_class>* records = pieces.take(k);
      const found& s = first[k];
      const bool drawable = records != nullptr && s.plan.points <= lone_piece_most;
      if (drawable) {
        const detail::frame_context local{values, *records, values.start_time, 0, settings[f], s.plan, false,
                                          0,      0};
        writer.piece(local, detail::frame_piece{0, 0, records->size(), 0, 0}, w);
      }
      pieces.done(k);
      return drawable;
    };
    // Handed on in order: each piece must start where the one before it
    // ended; the first tells the count to guess. (On one thread this comes
    // before the piece is drawn, and reads it.)
    const auto stitch = [&](std::size_t k) {
      pieces.read_once(k);
      const found& s = first[k];
      if (s.r.failed || s.r.first_token != at) {
        mine.wrong = true;
        return handing::stop;
      }
      if (k == 0) {
        const double per_byte = static_cast<double>(s.plan.points) /
                                static_cast<double>(std::max<std::int64_t>(1, file.stop(0) - at));
        mine.guess = std::llround(per_byte * static_cast<double>(before.st_size - at));
        const detail::frame_context frame{values, {},    values.start_time, 0,         settings[f],
                                          s.plan, false, mine.guess,        mine.guess};
        writer.header(frame, out);
      }
      mine.plan = joined(mine.plan, s.plan);
      mine.records += s.r.records;
      if (s.r.end != detail::records_end::stop_offset) {
        mine.ended = true;
        return handing::last;
      }
      at = s.r.next_token;
      return handing::go_on;
    };
    draw_in_order(count, run, out, draw, stitch);
  });

  struct stat after {};
  if (::fstat(fd, &after) != 0 || !(stamp_of(before) == stamp_of(after))) return std::nullopt;
  lone_frame frame;
  for (std::size_t f = 0; f < n; ++f) {
    if (!frames[f].ended || frames[f].wrong || frames[f].records > max_records || !outs[f]->ok()) {
      return std::nullopt;
    }
    const detail::frame_format& writer = detail::frames_of(formats[f]);
    std::string start = start_text(writer, values, frames[f].plan, settings[f], frames[f].plan.points);
    if (start.size() != start_text(writer, values, frames[f].plan, settings[f], frames[f].guess).size()) {
      return std::nullopt;
    }
    frame.starts.push_back(std::move(start));
  }
  frame.header = values;
  frame.header.defect_count = static_cast<std::int32_t>(frames[0].records);
  frame.header.source = stamp_of(after);
  frame.header.source_path = path;
  frame.plan = frames[0].plan;
  return frame;
}

}  // namespace cascade

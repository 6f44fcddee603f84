/*
 * Turns a cascade's records into statistics and the comma-separated text of its view's points. A
 * report_sink passes records to a statistics_builder and writes points up to the view's limit. A
 * file is tried in pieces first, each with a sink and figures of its own, merged afterwards in
 * record order; failing that, one sink reads it whole. The header is applied after the records but
 * before the result is asked for, as the variances need its box.
 */
#include "analysis/report_read.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <cascade/analysis/report.hpp>
#include <cascade/base/number_text.hpp>
#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/convert_file.hpp>
#include <cascade/conversion/defect_class.hpp>
#include <cascade/conversion/record_sink.hpp>
#include <cascade/files/unique_fd.hpp>

#include "files/system_calls.hpp"

namespace cascade::detail {

void append_int(std::string& to, std::int64_t value) {
  char digits[number_text_max];
  to.append(digits, format_int(digits, value));
}

namespace {

// What a piece of a file (or the whole) gives: its statistics, and the
// points of its first view_records records.
struct piece_figures {
  statistics_builder builder;
  view_points points;
};

class report_sink final : public streaming_sink {
 public:
  explicit report_sink(piece_figures& into) noexcept : into_(into) {}
  void end_record(defect_class& d) override { add(d); }
  void add(const defect_class& d) {
    into_.builder.add(d.pos, d.params.data(), d.params.size());
    view_points& p = into_.points;
    // The builder has the record by now: those past the limit still count in the statistics, and
    // only their points are left out.
    if (p.records == view_records) return;
    const std::size_t n = d.params.size();
    std::string& t = p.text;
    if (p.records++ > 0) t += ',';
    for (const std::uint16_t x : d.pos) {
      append_int(t, x);
      t += ',';
    }
    // A missing parameter is written as 0, so that an entry has five numbers whatever the record
    // holds; append_points counts on that.
    append_int(t, n >= 1 ? integer_parameter(d.params[0]) : 0);
    t += ',';
    append_int(t, n >= 2 ? integer_parameter(d.params[1]) : 0);
  }

 private:
  piece_figures& into_;
};

// Appends a piece's points to the whole's, up to view_records (each piece
// kept at most that many of its own).
void append_points(view_points& whole, const view_points& piece) {
  if (whole.records == view_records || piece.records == 0) return;
  const std::int64_t take = std::min(piece.records, view_records - whole.records);
  std::size_t cut = piece.text.size();
  if (take < piece.records) {
    std::int64_t commas = 0;
    for (cut = 0; cut < piece.text.size(); ++cut) {
      // With five numbers an entry, the comma numbered 5 * take follows the last entry wanted. For
      // take = 2 the tenth comma ends the search, and the cut leaves it out.
      if (piece.text[cut] == ',' && ++commas == 5 * take) break;
    }
  }
  if (whole.records > 0) whole.text += ',';
  whole.text.append(piece.text, 0, cut);
  whole.records += take;
}

}  // namespace

result<report_file> read_for_report(const std::string& path, const runtime& run,
                                    const std::optional<axis_units>& unit) {
  const unique_fd fd(system_calls::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return cannot_open(path, errno);
  report_file out;
  std::mutex lock;
  std::map<std::int64_t, piece_figures> pieces;  // by first record; nodes stay where they are
  piece_figures whole;
  if (read_in_pieces(
          fd.get(), path, run, out.header, [](const run_state&) {},
          [&](std::int64_t first) {
            // Guards the map's insertions alone: a sink then fills its own node without the lock.
            const std::scoped_lock hold(lock);
            return std::make_unique<report_sink>(pieces[first]);
          })) {
    for (auto& [first, piece] : pieces) {
      whole.builder.merge(std::move(piece.builder));
      append_points(whole.points, piece.points);
      piece = piece_figures{};
    }
  } else {
    // Read with pread only: the descriptor is still at the start.
    out.header = run_state{};
    report_sink sink(whole);
    if (status read = read_open_file_into(fd.get(), path, out.header, sink, run.jobs()); !read)
      return std::move(read).error();
  }
  // set_header may take a unit from the comment zone, so a unit given by the caller has to be set
  // after it, and both before result().
  whole.builder.set_header(out.header);
  if (unit) whole.builder.set_unit(*unit);
  out.stats = whole.builder.result(run);
  out.unit = whole.builder.unit();
  out.points = std::move(whole.points);
  return out;
}

report_file report_file_of(const run_state& state, const std::optional<axis_units>& unit) {
  report_file file;
  piece_figures whole;
  report_sink sink(whole);
  // A negative count becomes 0 before the cast, which would make it huge; a count of 10 with 4
  // defects held gives 4.
  const auto records = std::min<std::size_t>(
      static_cast<std::size_t>(std::max<std::int64_t>(state.defect_count, 0)), state.defect.size());
  for (std::size_t r = 0; r < records; ++r) sink.add(state.defect[r]);
  file.header.comment = state.comment;  // where the view's names come from
  file.stats.records = static_cast<std::int64_t>(records);
  file.stats.box[0] = state.sx;
  file.stats.box[1] = state.sy;
  file.stats.box[2] = state.sz;
  file.points = std::move(whole.points);
  whole.builder.set_header(state);
  if (unit) whole.builder.set_unit(*unit);
  file.unit = whole.builder.unit();
  return file;
}

}  // namespace cascade::detail

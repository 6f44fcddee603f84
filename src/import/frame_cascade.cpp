/*
 * Turns one defect frame into a cascade: a header made from the frame and the options, then one
 * record for each cluster found, or for each defect when no cutoff is given. The header is checked
 * and the clustering done before the first write, so a refusal by either leaves the output
 * untouched. Records are then formatted in stretches on several threads and written in order. The
 * same records can instead go to a callback in batches, with no header made. A last function reads
 * a cascade back and writes it again under another header, fitting its records to that header's
 * parameter count.
 */
#include <cascade/import/frame_cascade.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cascade/base/parallel.hpp>

#include <cascade/base/number_text.hpp>
#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/lattice_unit.hpp>
#include <cascade/conversion/record_sink.hpp>
#include <cascade/conversion/type_names.hpp>

namespace cascade {

namespace {

// Sizes up to 2^24 are whole numbers a float holds exactly.
constexpr std::int64_t exact_float_count = std::int64_t{1} << 24;

// A comment line the format holds: control characters and bytes that are
// not UTF-8 escaped, and '#', which would end the comments, written \x23.
std::string comment_line(std::string_view text) {
  // Bytes are escaped first, so the backslash put in for '#' does not go through the escaping
  // itself: "run #3" ends as "run \x233".
  std::string shown = shown_bytes(text);
  std::string line;
  for (const char c : shown) {
    if (c == '#') {
      line += "\\x23";
    } else {
      line += c;
    }
  }
  return line;
}

// The index in the message counts from 0, and the error takes the frame's own line, not that of a
// single defect.
error frame_error(const defect_frame& frame, std::string what) {
  error e =
      make_error(error_kind::rejected, frame.file, "frame " + std::to_string(frame.index) + ": " + what);
  e.line = frame.line;
  return e;
}

}  // namespace

result<cascade_header> frame_header(const defect_frame& frame, const frame_cascade_options& options) {
  cascade_header header;
  header.comment.push_back(comment_line("imported by cascade-import from " + frame.file + ", frame " +
                                        std::to_string(frame.index)));
  for (const std::string& line : options.comment) header.comment.push_back(comment_line(line));
  if (options.note_placement && frame.unit[0] > 0) {
    header.comment.push_back(comment_line(placement_line({frame.unit, frame.cell_lo})));
  }
  if (!options.names.empty()) header.comment.push_back(comment_line(type_names_line(options.names)));
  // A time in the frame wins and is shifted: 12.5 with a time_zero of 10 starts at 2.5. The
  // start_time option is taken as it stands, without the shift, and 0 is used when there is
  // neither.
  header.start_time = frame.time ? *frame.time - options.time_zero : options.start_time.value_or(0.0);
  header.box = frame.box;
  // The largest type in a pass the compiler makes wide; where it is one
  // too many, the first defect of it is looked for.
  std::int32_t largest = 1;
  // As the search starts from 1, a frame without defects still gets one type when --ntypes is
  // absent.
  for (const std::int32_t t : frame.type) largest = std::max(largest, t);
  if (options.ntypes) {
    header.ntypes = *options.ntypes;
    const std::optional<std::int64_t> allowed = max_allowed_type(header.ntypes);
    if (!allowed) return frame_error(frame, "--ntypes must be 0 to 64");
    if (largest > *allowed) {
      // A second pass is made only once the frame is known to be refused. The defect is numbered
      // from 1 in the message.
      const auto above =
          std::find_if(frame.type.begin(), frame.type.end(), [&](std::int32_t t) { return t > *allowed; });
      return frame_error(frame, "defect " + std::to_string(above - frame.type.begin() + 1) + " has type " +
                                    std::to_string(*above) + ", larger than ntypes " +
                                    std::to_string(header.ntypes) + " allows (" + std::to_string(*allowed) +
                                    ")");
    }
  } else {
    if (largest > 64) {
      // This names the first defect of the largest type, not the first above 64: types 70 and 90
      // give defect 2, so the message shows how far --ntypes has to reach.
      const auto first = std::find(frame.type.begin(), frame.type.end(), largest);
      return frame_error(frame, "defect " + std::to_string(first - frame.type.begin() + 1) + " has type " +
                                    std::to_string(largest) +
                                    ", more than 64 types: give --ntypes (types up to 3 * 2^(ntypes-3) - 1)");
    }
    header.ntypes = static_cast<std::int32_t>(largest);
  }
  // Two is the least, as the type goes into parameter 0 and the size into parameter 1 of every
  // record; a narrower header would have the writer store past the end of its parameters. Types up
  // to 4 without --ntypes give 4 types and 4 parameters.
  header.nparameters = std::max(2, header.ntypes);
  if (status checked = check_cascade_header(header); !checked)
    return frame_error(frame, checked.error().what);
  return header;
}

namespace {

// The records of a frame, read on any thread: the clusters found, or each
// defect as it is.
class frame_records {
 public:
  explicit frame_records(const defect_frame& frame) noexcept : frame_(&frame) {}
  explicit frame_records(const defect_frame& frame, cluster_table clusters) noexcept
      : frame_(&frame), clusters_(std::move(clusters)) {}

  [[nodiscard]] std::size_t size() const noexcept { return clusters_ ? clusters_->size() : frame_->count(); }
  // k must be below size(), as nothing checks it. A frame without sizes counts each defect as 1,
  // and `first` is the defect's index from 0, which messages raise by one.
  [[nodiscard]] cluster_record operator[](std::size_t k) const noexcept {
    if (clusters_) return (*clusters_)[k];
    return cluster_record{.pos = frame_->pos[k],
                          .type = frame_->type[k],
                          .size = frame_->size.empty() ? 1 : frame_->size[k],
                          .first = static_cast<std::int64_t>(k)};
  }

 private:
  // Not owned: the frame has to outlive the records, which read its arrays at each access when
  // there are no clusters.
  const defect_frame* frame_;
  std::optional<cluster_table> clusters_;
};

result<frame_records> records_of(const defect_frame& frame, const frame_cascade_options& options,
                                 const runtime& run) {
  if (!options.cutoff) return frame_records(frame);
  // Along an axis that is not periodic no cluster reaches across: the box
  // the clustering wraps in is longer there by more than the cutoff.
  const std::array<double, 3> step = options.cutoff_in_angstrom ? frame.unit : std::array<double, 3>{1, 1, 1};
  std::array<std::int32_t, 3> wraps = frame.box;
  for (std::size_t k = 0; k < 3; ++k) {
    if (!frame.periodic[k]) {
      // With a box of 100, a cutoff of 8 and a step of 1.5, ceil(5.33) + 1 = 7 makes the axis 107.
      // The sum is made in double and capped at the largest 32-bit value, so the cast back stays
      // in range.
      wraps[k] = static_cast<std::int32_t>(
          std::min(static_cast<double>(wraps[k]) + std::ceil(*options.cutoff / step[k]) + 1, 2147483647.0));
    }
  }
  const defect_set set{.pos = frame.pos, .type = frame.type, .size = frame.size, .box = wraps, .step = step};
  result<cluster_table> found = find_clusters(set, *options.cutoff, run);
  if (!found) return frame_error(frame, std::move(found).error().what);
  return frame_records(frame, std::move(found).value());
}

// A record whose size its float parameter does not hold exactly.
error too_large(const defect_frame& frame, const cluster_record& r) {
  return frame_error(frame,
                     "the record of defect " + std::to_string(r.first + 1) +
                         " has a size above 16777216, which its float parameter does not hold exactly");
}

}  // namespace

// Batches already handed over are not taken back when a later one holds a size that is refused, so
// the callback's work counts only if the returned status is good.
status for_each_frame_record(const defect_frame& frame, const frame_cascade_options& options,
                             const runtime& run, const std::function<void(record_batch)>& on_records) {
  result<frame_records> records = records_of(frame, options, run);
  if (!records) return std::move(records).error();
  std::vector<cluster_record> batch;
  for (std::size_t from = 0; from < records->size(); from += batch.size()) {
    // The last batch is shorter: 150000 records come as 65536, 65536 and 18928. The buffer is used
    // again, so its records are overwritten once the callback returns.
    batch.resize(std::min<std::size_t>(std::size_t{1} << 16, records->size() - from));
    for (std::size_t r = 0; r < batch.size(); ++r) {
      batch[r] = (*records)[from + r];
      // 16777216 itself passes; 16777217 is the first whole number a float would round.
      if (batch[r].size > exact_float_count) return too_large(frame, batch[r]);
    }
    on_records(batch);
  }
  return {};
}

// A size refused in a later stretch is met after the header and earlier stretches have gone to
// `out`, so an error does not mean that nothing was written.
result<cascade_header> write_frame_cascade(const defect_frame& frame, const frame_cascade_options& options,
                                           const runtime& run, block_writer& out) {
  result<cascade_header> header = frame_header(frame, options);
  if (!header) return std::move(header).error();
  result<frame_records> found = records_of(frame, options, run);
  if (!found) return std::move(found).error();
  const frame_records& records = found.value();
  write_cascade_header(*header, out);
  // Stretches of records formatted on the threads and written in order as
  // they come, a few stretches a thread ahead at most.
  const auto width = static_cast<std::size_t>(header->nparameters);
  // The count of stretches is rounded up: 10000 records make three, of 4096, 4096 and 1808. No
  // records make none, and the header stands alone.
  constexpr std::size_t stretch = 4096;
  struct formatted {
    std::string text;
    std::optional<cluster_record> too_large;  // the first such in the stretch
  };
  status refused;
  const bool all = ordered_parallel<formatted>(
      (records.size() + stretch - 1) / stretch, run, 2 * std::size_t{run.jobs()},
      [&](std::size_t s) -> std::optional<formatted> {
        formatted done;
        string_sink text;
        {
          // The inner scope ends the slice's writer, flushed, before the text is moved out; bytes
          // still in its block would otherwise be missing.
          block_writer slice(text, block_writer::memory_block);
          // Shared by the records of a stretch: only the first two values are ever set, so the
          // rest stay 0.
          std::vector<float> params(width, 0.0F);
          for (std::size_t k = s * stretch; k < std::min(records.size(), (s + 1) * stretch); ++k) {
            const cluster_record r = records[k];
            // The thread only notes the record and formats on. The ordered writer below decides,
            // so the error names the first such record of the frame whichever thread finishes
            // first.
            if (r.size > exact_float_count && !done.too_large) done.too_large = r;
            params[0] = static_cast<float>(r.type);
            params[1] = static_cast<float>(r.size);
            write_cascade_record(r.pos, params.data(), width, slice);
          }
          (void)slice.flush();
        }
        done.text = std::move(text.text);
        return done;
      },
      [&](std::size_t, formatted&& done) {
        if (done.too_large) {
          refused = too_large(frame, *done.too_large);
          return false;
        }
        (void)out.write_piece(done.text);  // a failure shows when the output is finished
        return true;
      });
  // A refusal also stops the run and leaves `all` false, so it is looked at before the stop is put
  // down to a signal.
  if (!refused) return std::move(refused).error();
  if (!all) return make_error(error_kind::failed, frame.file, "interrupted by a signal", EINTR);
  return header;
}

namespace {

// Each record read back, written again with the header's parameters.
class widening_sink final : public streaming_sink {
 public:
  widening_sink(std::size_t width, block_writer& out) : params_(width, 0.0F), out_(&out) {}

  // The values are cleared first, as the buffer still holds the last record's. Under a header of 5
  // parameters a record with 2 gets three zeros; under one of 2, a record with 4 loses its last
  // two.
  void end_record(defect_class& record) override {
    std::fill(params_.begin(), params_.end(), 0.0F);
    const std::size_t held = std::min<std::size_t>(params_.size(), static_cast<std::size_t>(record.n_params));
    for (std::size_t k = 0; k < held; ++k) params_[k] = record.params[k];
    write_cascade_record(record.pos, params_.data(), params_.size(), *out_);
  }

 private:
  std::vector<float> params_;
  // Not owned; it must outlive the sink.
  block_writer* out_;
};

}  // namespace

status rewrite_frame_cascade(int written, const std::string& name, const cascade_header& header,
                             block_writer& out) {
  // The new header goes out before anything is read back, so a cascade that fails to read leaves
  // `out` begun.
  write_cascade_header(header, out);
  widening_sink sink(static_cast<std::size_t>(header.nparameters), out);
  run_state read;
  return read_open_file_into(written, name, read, sink);
}

}  // namespace cascade

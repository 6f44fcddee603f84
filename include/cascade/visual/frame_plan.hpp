// What one frame of a run state shows, found in one pass over its records
// and used by everything that draws or checks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <vector>

#include <cascade/conversion/record_sink.hpp>
#include <cascade/conversion/run_state.hpp>
#include <cascade/visual/cluster_points.hpp>
#include <cascade/visual/movie_format.hpp>

namespace cascade {

// The most atoms the count line of a plain XYZ or .movie frame states.
inline constexpr std::int64_t max_frame_count = std::numeric_limits<std::int32_t>::max();

struct frame_plan {
  std::size_t records = 0;       // the records drawn (records_to_draw)
  std::int64_t points = 0;       // their points in all, saturating at most_count
  std::int64_t clusters = 0;     // the records with at least one point
  std::int64_t last_points = 0;  // the points of the last record that has any
  // The first drawn record (0-based) whose type is below 0, or -1, and its type.
  std::int64_t first_negative = -1;
  std::int64_t negative_type = 0;

  // The particles of a frame in `format`: one per cluster when spheres apply.
  [[nodiscard]] std::int64_t particles(const movie_format_info& format, bool spheres) const noexcept {
    return spheres && format.spheres_apply ? clusters : points;
  }
};

frame_plan plan_frame(const run_state& state) noexcept;

// `plan` grown by one more record, its record number plan.records.
void plan_record(frame_plan& plan, const defect_class& record) noexcept;

// The plan of a frame of `first`'s records, then `next`'s (whose record
// numbers count from 0).
frame_plan joined(const frame_plan& first, const frame_plan& next) noexcept;

// Records as a frame's writers need them: position, number, type and size
// (the first two parameters), so that memory does not grow with npara.
void keep_for_frame(const defect_class& record, std::int32_t record_no, defect_class& kept);

// A reader's records appended to `list`, each kept as a frame needs it.
// Room is made for `expected` records where the caller knows how many
// come, else for as many as the reader guesses, so that the list is not
// copied as it grows.
class frame_records final : public streaming_sink {
 public:
  explicit frame_records(std::vector<defect_class>& list, std::size_t expected = 0)
      : list_(list), known_(expected > 0) {
    if (known_) list_.reserve(expected);
  }
  void end_record(defect_class& d) override { keep_for_frame(d, d.record_no, list_.emplace_back()); }
  void expect_records(std::size_t records) override {
    if (known_) return;
    try {
      list_.reserve(records);
    } catch (const std::exception&) {
      // no room for the guess: the list grows as it goes
    }
  }

 private:
  std::vector<defect_class>& list_;
  bool known_;
};

// The record (0-based) at which the running count of points passes `most`;
// for the message of a frame that holds too many.
std::size_t record_past(const run_state& state, std::int64_t most) noexcept;

}  // namespace cascade

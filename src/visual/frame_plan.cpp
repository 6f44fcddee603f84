/*
 * Reduces a frame's records to running totals, plus the size of the last cluster and the first
 * negative type. plan_record folds in one record, plan_frame runs it over a state's drawable
 * records, and joined merges the plans of two consecutive stretches, the earlier one first.
 */
#include <cascade/visual/frame_plan.hpp>

#include <algorithm>

namespace cascade {

void plan_record(frame_plan& plan, const defect_class& record) noexcept {
  const std::size_t i = plan.records++;
  const cluster_shape shape = shape_of(record);
  // A record without points still takes an index above, so first_negative counts all records, but
  // it changes nothing else.
  if (shape.points <= 0) return;
  plan.points = saturating_add(plan.points, shape.points);
  ++plan.clusters;
  plan.last_points = shape.points;
  if (shape.type < 0 && plan.first_negative < 0) {
    plan.first_negative = static_cast<std::int64_t>(i);
    plan.negative_type = shape.type;
  }
}

frame_plan plan_frame(const run_state& state) noexcept {
  frame_plan plan;
  const std::size_t records = records_to_draw(state);
  for (std::size_t i = 0; i < records; ++i) plan_record(plan, state.defect[i]);
  return plan;
}

frame_plan joined(const frame_plan& first, const frame_plan& next) noexcept {
  frame_plan plan = first;
  plan.points = saturating_add(first.points, next.points);
  plan.clusters = first.clusters + next.clusters;
  // A stretch without clusters has no last size to offer, so the earlier one stands.
  if (next.clusters > 0) plan.last_points = next.last_points;
  if (first.first_negative < 0 && next.first_negative >= 0) {
    // Indexes in next start at its own first record: with 10 records in first, its index 3 becomes
    // 13.
    plan.first_negative = static_cast<std::int64_t>(first.records) + next.first_negative;
    plan.negative_type = next.negative_type;
  }
  plan.records = first.records + next.records;
  return plan;
}

// Values are appended, so kept.params must come in empty for n_params to match; at most two are
// kept.
void keep_for_frame(const defect_class& record, std::int32_t record_no, defect_class& kept) {
  kept.pos = record.pos;
  kept.record_no = record_no;
  kept.n_types = record.n_types;
  const std::size_t n = std::min<std::size_t>(record.params.size(), 2);
  for (std::size_t k = 0; k < n; ++k) kept.params.push_back(record.params[static_cast<std::uint32_t>(k)]);
  kept.n_params = static_cast<std::int16_t>(n);
}

std::int64_t frame_points(const run_state& state) noexcept { return plan_frame(state).points; }

std::size_t record_past(const run_state& state, std::int64_t most) noexcept {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < records_to_draw(state); ++i) {
    const std::int64_t points = shape_of(state.defect[i]).points;
    sum = saturating_add(sum, points);
    if (sum > most) return i;
  }
  return 0;
}

}  // namespace cascade

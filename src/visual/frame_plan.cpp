/*
 * Measures a frame before it is drawn: one pass over the records totals points and clusters and
 * notes the first negative type, while a separate scan finds the record at which a running total
 * passes a limit.
 */
#include <cascade/visual/frame_plan.hpp>

namespace cascade {

frame_plan plan_frame(const run_state& state) noexcept {
  frame_plan plan;
  plan.records = records_to_draw(state);
  for (std::size_t i = 0; i < plan.records; ++i) {
    const cluster_shape shape = shape_of(state.defect[i]);
    if (shape.points <= 0) continue;
    plan.points = saturating_add(plan.points, shape.points);
    ++plan.clusters;
    plan.last_points = shape.points;
    if (shape.type < 0 && plan.first_negative < 0) {
      plan.first_negative = static_cast<std::int64_t>(i);
      plan.negative_type = shape.type;
    }
  }
  return plan;
}

std::int64_t frame_points(const run_state& state) noexcept { return plan_frame(state).points; }

std::size_t record_past(const run_state& state, std::int64_t most) noexcept {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < records_to_draw(state); ++i) {
    const std::int64_t points = shape_of(state.defect[i]).points;
    sum = saturating_add(sum, points);
    // With 3, 4 and 5 points and a limit of 6 the sums run 3, 7, so index 1 is returned.
    if (sum > most) return i;
  }
  return 0;
}

}  // namespace cascade

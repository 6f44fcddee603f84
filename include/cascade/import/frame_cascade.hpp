// A frame of defects as a cascade file: a comment zone naming where it came
// from, the start time (the frame's time less time_zero, else the one
// given, else 0), the
// box, ntypes (given, else the largest type seen, at least 1) and npara 2
// (type, size), or ntypes where that is larger (further parameters 0); then
// one record per cluster, or per defect without a cutoff.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <cascade/base/block_writer.hpp>
#include <cascade/base/error.hpp>
#include <cascade/conversion/cascade_writer.hpp>
#include <cascade/conversion/type_names.hpp>
#include <cascade/import/clustering.hpp>
#include <cascade/import/defect_frame.hpp>

namespace cascade {

struct frame_cascade_options {
  std::optional<double> cutoff;  // lattice units; none: each defect is a record
  // The cutoff is a distance in Angstrom, each axis's steps the frame's
  // unit along it (hcp's differ), not lattice units.
  bool cutoff_in_angstrom = false;
  std::optional<std::int32_t> ntypes;
  std::optional<double> start_time;  // of frames that carry no time
  double time_zero = 0;              // subtracted from the times frames carry
  std::vector<std::string> comment;  // lines after the one naming the source
  // The comment zone notes the unit the coordinates are in (the frame's
  // unit) and the corner they count from (its cell_lo), for the readers
  // that draw the file (placement_line).
  bool note_placement = false;
  // The names of the types, noted in the comment zone (type_names_line)
  // for the readers that label them; none where empty.
  type_names names;
};

// The header of the frame's cascade file, or why it has none (a type that
// ntypes does not allow, ...). Comment lines are made safe for the format.
result<cascade_header> frame_header(const defect_frame& frame, const frame_cascade_options& options);

// The frame's records (its clusters found on the runtime's threads), in
// order, a batch at a time; a size that a float does not hold exactly is
// refused.
status for_each_frame_record(const defect_frame& frame, const frame_cascade_options& options,
                             const runtime& run, const std::function<void(record_batch)>& on_records);

// Both, as the text of a cascade file (the records formatted on the
// runtime's threads too); the header written.
result<cascade_header> write_frame_cascade(const defect_frame& frame, const frame_cascade_options& options,
                                           const runtime& run, block_writer& out);

// A cascade file that write_frame_cascade wrote (read from the descriptor
// `written`, `name` for messages) again under `header`, which has at least
// its types: a run's frames all given the run's ntypes. Parameters the new
// header adds are 0.
status rewrite_frame_cascade(int written, const std::string& name, const cascade_header& header,
                             block_writer& out);

}  // namespace cascade

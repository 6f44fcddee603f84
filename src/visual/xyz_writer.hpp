// Writer of multi-frame XYZ files: one frame per call, each cluster drawn as
// its point cloud, labelled with an element symbol by defect type
// (0 Cu, 1 W, 2 Fe, 3 Ag, 4 Au; other types X, the dummy atom).
//
// Frame: the atom count, "sim_time = TIME lattice constant = 3.17", one
// "SYMBOL X Y Z" line per point (lattice coordinates times 3.17, in "%g"),
// then "H 0.0 0.0 0.0" lines up to the atom count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "conversion/block_writer.hpp"
#include "conversion/run_state.hpp"
#include "visual/frame_file.hpp"

namespace cascade {

// The atom count of every frame, fixed by the first frame with points (0
// until then). A frame with more points raises it for itself and the frames
// after it, so that every frame's count matches its atom lines.
extern std::int32_t total;

// The symbol of a defect type.
std::string_view element_symbol(std::int64_t type) noexcept;

// Writes one frame of `state` with `atom_count` atom lines (at least its
// points; placeholders fill the rest). Returns an "ERROR:" message, having
// written nothing, when the frame cannot be drawn.
std::optional<std::string> write_xyz_frame(const run_state& state, double sim_time,
                                           std::int32_t atom_count, block_writer& out);

// Appends one frame of the process-wide run state to base + ".xyz", whole
// or not at all; the status says which (callers may ignore it).
frame_status save_movie(std::string base, double sim_time);

}  // namespace cascade

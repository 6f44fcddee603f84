// Writer of annotated ".movie" files: one frame per call, each cluster drawn
// as its point cloud, each point with two codes derived from its type.
//
// Frame: "TOTAL 0  \"TIME \" s\" red:vacancy " then per point
// "   " X(8) TAB Y(8) TAB Z(8) TAB type+1 (3) " " type+2 (3), with X, Y, Z
// the lattice coordinates times 1.585 in "%g" right-aligned in 8 columns.
#pragma once

#include <string_view>

#include <cascade/base/block_writer.hpp>
#include <cascade/base/error.hpp>
#include <cascade/conversion/run_state.hpp>

namespace cascade {

// The five header lines, written once at the start of a movie.
extern const std::string_view lumeno_header;

// Writes one frame of `state` (title and point lines). Fails, having
// written nothing, when the frame holds more points than a count can say.
[[nodiscard]] status write_lumeno_frame(const run_state& state, double sim_time, block_writer& out);

}  // namespace cascade

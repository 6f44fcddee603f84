// Writer of annotated ".movie" files: one frame per call, each cluster drawn
// as its point cloud, each point with two codes derived from its type.
//
// Frame: "TOTAL 0  \"TIME \" s\" red:vacancy " then per point
// "   " X(8) TAB Y(8) TAB Z(8) TAB type+1 (3) " " type+2 (3), with X, Y, Z
// the lattice coordinates times 1.585 in "%g" right-aligned in 8 columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conversion/block_writer.hpp"
#include "conversion/run_state.hpp"
#include "visual/frame_file.hpp"

namespace cascade {

// 0 until the first save_lumeno call of the process, 1 from then on: only
// that first call clears old movies and writes the header.
extern std::int32_t cnt;

// The five header lines.
extern const std::string_view lumeno_header;

// Writes one frame of `state` (title and point lines). Returns an "ERROR:"
// message, having written nothing, when the frame cannot be drawn.
std::optional<std::string> write_lumeno_frame(const run_state& state, double sim_time,
                                              block_writer& out);

// The movies of the working folder, as `rm *.movie` would take them: the
// entries named "*.movie" (not starting with ".") that are not folders.
std::vector<std::string> movie_files();

// Removes movie_files(). Silent; failures are ignored.
void remove_movie_files();

// Appends one frame of the process-wide run state to base + ".movie". The
// first call of the process first removes the working folder's movies and
// starts the file with the header. A frame is appended whole or not at all;
// the status says which (callers may ignore it).
frame_status save_lumeno(std::string base, double sim_time);

}  // namespace cascade

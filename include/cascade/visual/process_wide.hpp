// The movies' process-wide surface: the state each movie keeps from one
// frame to the next, and the calls that append a frame of the process-wide
// run state. Everything else of the movie writers takes its state as
// arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <cascade/base/error.hpp>

namespace cascade {

// 0 until the first save_lumeno call of the process, 1 from then on: only
// that first call clears old movies and writes the header.
extern std::int32_t cnt;

// The atom count of every XYZ frame, fixed by the first frame with points (0
// until then). A frame with more points raises it for itself and the frames
// after it, so that every frame's count matches its atom lines.
extern std::int32_t total;

// The movies of the working folder, as `rm *.movie` would take them: the
// entries named "*.movie" (not starting with ".") that are not folders.
std::vector<std::string> movie_files();

// Removes movie_files(). Silent; failures are ignored.
void remove_movie_files();

// Appends one frame of the run state to base + ".movie". The first call of
// the process first removes the working folder's movies and starts the file
// with the header. A frame is appended whole or not at all; the status says
// which (callers may ignore it).
status save_lumeno(std::string base, double sim_time);

// Appends one frame of the run state to base + ".xyz", whole or not at all;
// the status says which (callers may ignore it).
status save_movie(std::string base, double sim_time);

}  // namespace cascade

// Appending a frame to a movie file whole, or not at all.
#pragma once

#include <string>
#include <string_view>

namespace cascade {

// How a frame went. `message` is an "ERROR:" line when it failed.
struct frame_status {
  bool ok = true;
  std::string message;
};

// Appends `frame` to the file at `path`, creating it if missing. If any
// write fails, the file is cut back to its size before the frame.
frame_status append_frame(const std::string& path, std::string_view frame);

}  // namespace cascade

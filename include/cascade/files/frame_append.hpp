// Appending a frame to a movie file whole, or not at all.
#pragma once

#include <string>
#include <string_view>

#include <cascade/base/error.hpp>

namespace cascade {

// Appends `frame` to the file at `path`, creating it if missing. If any
// write fails, the file is cut back to its size before the frame.
[[nodiscard]] status append_frame(const std::string& path, std::string_view frame);

}  // namespace cascade

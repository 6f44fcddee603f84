// Appending a frame to a movie file whole, or not at all.
#pragma once

#include <functional>
#include <string>

#include <cascade/base/block_writer.hpp>
#include <cascade/base/error.hpp>

namespace cascade {

// Appends what `fill` writes to the file at `path`, creating it if missing,
// in blocks as it is written (memory does not grow with the frame). If
// `fill` or any write fails, the file is cut back to its size before the
// frame and the failure is the result.
[[nodiscard]] status append_frame(const std::string& path, const std::function<status(block_writer&)>& fill);

}  // namespace cascade

// Replacing a file whole: the new content goes to a fresh file in the same
// folder, is synced, and takes the old file's place in one rename. Readers
// and crashes see either the old file or the new one, never a mixture.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "conversion/block_writer.hpp"
#include "conversion/run_state.hpp"

namespace cascade {

// Replaces the file at `path` (following symbolic links) with what `fill`
// writes. The new file keeps the old one's permission bits (and owner, where
// the process may set it). With `expected` known, a file whose identity,
// size or modification time no longer match is left alone. A path that does
// not exist yet is created.
//
// Returns an "ERROR:" message on failure; the original is then unchanged and
// no new file remains, except when only the final sync of the folder failed,
// which the message says.
std::optional<std::string> replace_file(const std::string& path, const file_stamp& expected,
                                        const std::function<void(block_writer&)>& fill);

}  // namespace cascade

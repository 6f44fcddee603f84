// Replacing a file whole: the new content goes to a fresh file in the same
// folder, is synced, and takes the old file's place in one rename. Readers
// and crashes see either the old file or the new one, never a mixture.
#pragma once

#include <functional>
#include <string>

#include <cascade/base/block_writer.hpp>
#include <cascade/base/error.hpp>
#include <cascade/files/file_stamp.hpp>

namespace cascade {

// Replaces the file at `path` (following symbolic links) with what `fill`
// writes; a `fill` that fails leaves everything as it was and its error is
// the result. The new file keeps the old one's permission bits (and owner, where
// the process may set it). With `expected` known, a file whose identity,
// size or modification time no longer match is left alone. A path that does
// not exist yet is created.
//
// On failure the original is unchanged and no new file remains, except
// when only the final sync of the folder failed, which the message says.
[[nodiscard]] status replace_file(const std::string& path, const file_stamp& expected,
                    const std::function<status(block_writer&)>& fill);

}  // namespace cascade

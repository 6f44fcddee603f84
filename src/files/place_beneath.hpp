// Resolving an output below a folder without leaving it, for the
// replacement that writes there and for the identity of what it writes.
#pragma once

#include <string>

#include <cascade/base/error.hpp>
#include <cascade/files/unique_fd.hpp>

namespace cascade::detail {

// A folder below the output folder, open, and the name of the file in it.
struct place_beneath {
  unique_fd folder;
  std::string folder_shown;  // the folder's path, for messages
  std::string name;          // in `folder`; never a symbolic link when `missing` is empty
  std::string missing;       // what of the path does not exist yet below `folder`, when
                             // folders are not made; empty otherwise
};

// Resolves `relative` (no "..", not absolute) below the folder open on
// `dir`, shown as `dir_shown`: a symbolic link on the way, the last
// component's included, is followed while it stays below `dir`, and one
// that leads out is an error naming it. With `make_folders`, missing
// folders are made, each below the one before.
result<place_beneath> resolve_beneath(int dir, const std::string& dir_shown, const std::string& relative,
                                      bool make_folders);

// Follows the symbolic links of the last component of `path`, so that a
// new file goes beside the file they lead to and the links stay. The path
// stays as relative as it was (no realpath, which fails beyond PATH_MAX).
// False with errno set on a loop or an unreadable link.
bool follow_links(std::string& path);

}  // namespace cascade::detail

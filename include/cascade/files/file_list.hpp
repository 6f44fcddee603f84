// The files a folder named on a command line stands for: a database of
// cascades kept in folders by energy, direction or material.
#pragma once

#include <string>
#include <vector>

#include <cascade/base/error.hpp>
#include <cascade/files/file_stamp.hpp>

namespace cascade {

// `names` with each folder among them replaced by the regular files below
// it, at any depth: links to files followed, links to folders not (a link
// cannot make a loop), names starting with '.' passed over, each folder's
// entries in the byte order of their names, and their paths spelled
// `folder/sub/name`. Files and folders whose identity is in `outputs` (a
// report and its folder, written among its inputs) are passed over too.
// Other names stay as they are. An unreadable folder is the error, and
// so is one with no files below it.
result<std::vector<std::string>> expand_folders(const std::vector<std::string>& names,
                                                const std::vector<file_stamp>& outputs = {});

}  // namespace cascade

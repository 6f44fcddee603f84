// Where an output will land, found before anything is written: two outputs
// that are one file through a symbolic link are told apart by it, and the
// outputs of a folder (cascade-convert --output-dir) are held beneath it.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include <cascade/base/error.hpp>

namespace cascade {

// What an output path resolves to: an existing file's device and inode
// (`rest` empty), or the deepest existing folder on its way, with what
// remains of the path below that folder. Two outputs with equal identities
// would write one file.
struct output_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string rest;
  friend auto operator<=>(const output_identity&, const output_identity&) = default;
};

// The identity of `path`, its symbolic links followed as a write would
// follow them.
output_identity identity_of(const std::string& path);

// The identity of `relative` (no "..", not absolute) below the folder
// `dir`, every symbolic link on the way followed only while it stays below
// `dir`: one that leads out of `dir` is an error naming it.
result<output_identity> identity_beneath(const std::string& dir, const std::string& relative);

}  // namespace cascade

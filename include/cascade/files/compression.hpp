// Compressed files, told by their first bytes (never by their names).
#pragma once

#include <string_view>

namespace cascade {

// "gzip", "xz", "zstd" or "bzip2" when `head`, the first bytes of a file,
// start as such a file does; empty otherwise. Six bytes are enough.
std::string_view compression_of(std::string_view head) noexcept;

}  // namespace cascade

#include <cascade/files/compression.hpp>

namespace cascade {

std::string_view compression_of(std::string_view head) noexcept {
  using namespace std::string_view_literals;
  struct signature {
    std::string_view magic, name;
  };
  static constexpr signature signatures[] = {
      {"\x1f\x8b"sv, "gzip"},
      {"\xfd"
       "7zXZ\0"sv,
       "xz"},
      {"\x28\xb5\x2f\xfd"sv, "zstd"},
      {"BZh9\x31\x41\x59\x26"sv, "bzip2"},
  };
  // A zstd file may start with a skippable frame (every file pzstd writes
  // does): magic 0x184D2A50 to 0x184D2A5F, little-endian.
  if (head.size() >= 4 && (static_cast<unsigned char>(head[0]) & 0xf0) == 0x50 &&
      head.substr(1, 3) == "\x2a\x4d\x18"sv)
    return "zstd";
  for (const signature& s : signatures) {
    std::string_view got = head.substr(0, s.magic.size());
    if (got.size() != s.magic.size()) continue;
    // bzip2's fourth byte is its block size, '1' to '9'.
    if (s.name == "bzip2" && got[3] >= '1' && got[3] <= '9') {
      if (got.substr(0, 3) == s.magic.substr(0, 3) && got.substr(4) == s.magic.substr(4)) return s.name;
      continue;
    }
    if (got == s.magic) return s.name;
  }
  return {};
}

}  // namespace cascade

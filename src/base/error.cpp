#include <cascade/base/error.hpp>

#include <cstring>

namespace cascade {

std::size_t detail::utf8_length(std::string_view s) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  std::size_t n = 0;
  unsigned lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < n || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return n;
}

std::string shown_bytes(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto c = static_cast<unsigned char>(bytes.front());
    std::size_t n = 1;
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && (n = detail::utf8_length(bytes)) != 0) {
      out.append(bytes.substr(0, n));
    } else {
      n = 1;
      const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
      if (named != nullptr) {
        out += named;
      } else {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::string error_text(std::string_view where, std::string_view what, int system_error,
                       std::string_view consequence) {
  std::string text = "ERROR: ";
  if (!where.empty()) {
    text += shown_bytes(where);
    text += ": ";
  }
  text += what;
  if (system_error != 0) {
    text += ": ";
    text += std::strerror(system_error);
  }
  if (!consequence.empty()) {
    text += "; ";
    text += consequence;
  }
  return text;
}

std::string message_about(const cascade::error& e, std::string_view file) {
  if (e.names_file) return e.message;
  return error_text(file, "this file is rejected:") + "\n" + e.message;
}

cascade::error make_error(error_kind kind, std::string_view where, std::string_view what, int system_error,
                          std::string_view consequence) {
  return {kind, error_text(where, what, system_error, consequence), system_error};
}

}  // namespace cascade

/*
 * Builds error values and turns them into text for the user. A message is one line for the error
 * itself, then its notes in order, each rendered the same way with its own notes. File names and
 * shortened tokens pass through the byte escaping, which leaves valid UTF-8 readable; the other
 * texts are added as they are.
 */
#include <cascade/base/error.hpp>

#include <cstring>
#include <string>

namespace cascade {

// Length of the UTF-8 character that starts s, or 0 if it is malformed or cut short; s must not be
// empty, as its first byte is read unchecked.
std::size_t detail::utf8_length(std::string_view s) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  std::size_t n = 0;
  unsigned lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    // The second byte's range is narrowed to shut out overlong forms (e0, f0), surrogates (ed) and
    // code points above U+10FFFF (f4).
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
      // A malformed sequence has set n to 0; one byte must still be consumed or the loop would
      // never end.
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

std::string message_line(const error& e) {
  if (e.fixed) return e.what;
  std::string text = "ERROR: ";
  if (!e.file.empty() || e.line != 0) {
    if (e.file.empty()) {
      text += "line ";
    } else {
      text += shown_bytes(e.file);
      if (e.line != 0) text += ':';
    }
    if (e.line != 0) text += std::to_string(e.line);
    text += ": ";
  }
  text += e.what;
  if (e.system_error != 0) {
    text += ": ";
    text += std::strerror(e.system_error);
  }
  if (!e.consequence.empty()) {
    text += "; ";
    text += e.consequence;
  }
  return text;
}

std::string message(const error& e) {
  std::string text = message_line(e);
  for (const error& note : e.notes) {
    text += '\n';
    text += message(note);
  }
  return text;
}

std::string message_about(const error& e, std::string_view file) {
  if (e.names_file()) return message(e);
  return message_line(make_error(error_kind::rejected, std::string(file), "this file is rejected:")) + "\n" +
         message(e);
}

error make_error(error_kind kind, std::string file, std::string what, int system_error,
                 std::string consequence) {
  error e;
  e.kind = kind;
  e.file = std::move(file);
  e.what = std::move(what);
  e.system_error = system_error;
  e.consequence = std::move(consequence);
  return e;
}

std::string shown_token(std::string_view token) {
  // Cut by bytes before escaping, so a character split at byte 40 shows as \x escapes.
  std::string text = shown_bytes(token.substr(0, 40));
  if (token.size() > 40) text += "...";
  return text;
}

}  // namespace cascade

// What went wrong, as the tools report it, and "success or an error".
//
// Every reader and writer of the library returns these; none throws or
// ends the process. The message is the text a tool prints, whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cascade {

enum class error_kind {
  cannot_open,  // the input could not be opened (a single-file run says nothing)
  rejected,     // the input is not a cascade file that converts without loss
  failed,       // a system call on the way failed (a read, a write, a rename, ...)
};

struct error {
  error_kind kind = error_kind::rejected;
  // One or more lines starting with "ERROR:", without the final line break.
  std::string message;
  // errno of the system call that failed, or 0.
  int system_error = 0;
  // False for the format's fixed messages, kept word for word, which do
  // not say which file they are about.
  bool names_file = true;
};

// Success, or the error that prevented it.
class status {
 public:
  status() noexcept = default;
  status(cascade::error e) : error_(std::move(e)) {}  // NOLINT: an error is a status

  [[nodiscard]] bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  // Only when !ok().
  [[nodiscard]] const cascade::error& error() const& { return *error_; }
  [[nodiscard]] cascade::error&& error() && { return std::move(*error_); }

 private:
  std::optional<cascade::error> error_;
};

// Bytes from a file or a file name as a message shows them: control
// characters escaped (\r, \t, \n, \x1b, ...) and bytes that are not UTF-8
// as \xNN, so that a message can neither hide a character nor drive the
// terminal. Printable text, UTF-8 included, stays as it is.
std::string shown_bytes(std::string_view bytes);

namespace detail {
// The length of the UTF-8 sequence at the start of `s` (1 to 4), or 0 when
// it is not one (a lone continuation byte, a cut sequence, an overlong form,
// a surrogate, a code point above U+10FFFF).
std::size_t utf8_length(std::string_view s) noexcept;
}  // namespace detail

// The one shape of a message: "ERROR: WHERE: WHAT: REASON; CONSEQUENCE".
// WHERE (a path, or "path:line", shown as shown_bytes shows it) is left
// out when empty, REASON (the
// system's text for `system_error`) when it is 0, CONSEQUENCE when empty.
std::string error_text(std::string_view where, std::string_view what, int system_error = 0,
                       std::string_view consequence = {});

// The message of `e` about `file`, for output that concerns more than one
// file: as it is when it names the file, otherwise after a line that does.
std::string message_about(const cascade::error& e, std::string_view file);

// An error of `kind` whose message error_text forms.
cascade::error make_error(error_kind kind, std::string_view where, std::string_view what,
                          int system_error = 0, std::string_view consequence = {});

}  // namespace cascade

// What went wrong, as the tools report it: `error`, `status` (success or an
// error) and `result<T>` (a value or an error).
//
// Every reader and writer of the library returns these; none throws or
// ends the process. An error holds its parts (which file, which line, what,
// the system's reason, what became of the file) and becomes text in one
// place, `message`, where it is printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cascade {

enum class error_kind {
  cannot_open,  // the input could not be opened (a single-file run says nothing)
  rejected,     // the input is not a cascade file that converts without loss
  failed,       // a system call on the way failed (a read, a write, a rename, ...)
};

struct error {
  error_kind kind = error_kind::rejected;
  std::string file;         // the file it is about, or empty
  std::int64_t line = 0;    // the line of `file` it points at, or 0
  std::string what;         // what went wrong
  int system_error = 0;     // errno of the system call that failed, or 0
  std::string consequence;  // what became of the file ("it was not changed"), or empty
  // One of the format's fixed messages, kept word for word: `what` is its
  // whole text, and it does not say which file it is about.
  bool fixed = false;
  // Lines that follow this one (what the file looks like instead, say).
  std::vector<error> notes;

  [[nodiscard]] bool names_file() const noexcept { return !fixed; }
};

// The one shape of an error's line: "ERROR: WHERE: WHAT: REASON; CONSEQUENCE".
// WHERE is the file (or "FILE:LINE", or "line LINE" for input without a
// name), shown as shown_bytes shows it; REASON is the system's text for
// system_error. Empty parts are left out. A fixed message is its text.
std::string message_line(const error& e);

// The whole message: message_line, then each note's, one per line (no
// final line break).
std::string message(const error& e);

// The message of `e` about `file`, for output that concerns more than one
// file: as it is when it names the file, otherwise after a line that does.
std::string message_about(const error& e, std::string_view file);

// An error of `kind` about `file` (which may be empty).
error make_error(error_kind kind, std::string file, std::string what, int system_error = 0,
                 std::string consequence = {});

// Success, or the error that prevented it. A success holds no error, so
// that it costs nothing to make in the readers' inner loops.
class [[nodiscard]] status {
 public:
  // User-provided, so that `return {};` does not zero the error's room.
  status() noexcept {}                                // NOLINT(modernize-use-equals-default)
  status(cascade::error e) : error_(std::move(e)) {}  // NOLINT: an error is a status

  [[nodiscard]] bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  // Only when !ok().
  [[nodiscard]] const cascade::error& error() const& noexcept { return *error_; }
  [[nodiscard]] cascade::error& error() & noexcept { return *error_; }
  [[nodiscard]] cascade::error&& error() && noexcept { return std::move(*error_); }

 private:
  std::optional<cascade::error> error_;
};

// A value, or the error that prevented it.
template <class T>
class [[nodiscard]] result {
 public:
  result(T value) : held_(std::in_place_index<0>, std::move(value)) {}       // NOLINT: implicit
  result(cascade::error e) : held_(std::in_place_index<1>, std::move(e)) {}  // NOLINT: implicit
  result(status s) : held_(std::in_place_index<1>, std::move(s).error()) {}  // NOLINT: only a failed one

  [[nodiscard]] bool ok() const noexcept { return held_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Only when ok().
  [[nodiscard]] T& value() & noexcept { return *std::get_if<0>(&held_); }
  [[nodiscard]] const T& value() const& noexcept { return *std::get_if<0>(&held_); }
  [[nodiscard]] T&& value() && noexcept { return std::move(*std::get_if<0>(&held_)); }
  T& operator*() & noexcept { return value(); }
  const T& operator*() const& noexcept { return value(); }
  T* operator->() noexcept { return &value(); }
  const T* operator->() const noexcept { return &value(); }

  // Only when !ok().
  [[nodiscard]] const cascade::error& error() const& noexcept { return *std::get_if<1>(&held_); }
  [[nodiscard]] cascade::error& error() & noexcept { return *std::get_if<1>(&held_); }
  [[nodiscard]] cascade::error&& error() && noexcept { return std::move(*std::get_if<1>(&held_)); }

  // Success or the error, without the value.
  [[nodiscard]] cascade::status as_status() const& {
    if (ok()) return {};
    return error();
  }

 private:
  std::variant<T, cascade::error> held_;
};

// Bytes from a file or a file name as a message shows them: control
// characters escaped (\r, \t, \n, \x1b, ...) and bytes that are not UTF-8
// as \xNN, so that a message can neither hide a character nor drive the
// terminal. Printable text, UTF-8 included, stays as it is.
std::string shown_bytes(std::string_view bytes);

// A token of an input as a message shows it: its first 40 bytes as
// shown_bytes shows them, then "..." when there were more.
std::string shown_token(std::string_view token);

namespace detail {
// The length of the UTF-8 sequence at the start of `s` (1 to 4), or 0 when
// it is not one (a lone continuation byte, a cut sequence, an overlong form,
// a surrogate, a code point above U+10FFFF).
std::size_t utf8_length(std::string_view s) noexcept;
}  // namespace detail

}  // namespace cascade

// The tools' command lines, read one argument at a time, in one way:
// options anywhere among the operands, "--name VALUE", "--name=VALUE" and
// "-xVALUE" for options with a value, "--" before operands that look like
// options. A usage error is one line saying what is wrong, then where the
// help is, as coreutils give them, and status 2.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <cascade/base/error.hpp>

namespace cascade_app {

inline constexpr int usage_status = 2;

// "TOOL: WHY\nTry 'TOOL --help' for more information.\n"
std::string usage_error_text(std::string_view tool, std::string_view why);

// The items of a comma-separated list ("a,b,c"), empty ones kept.
std::vector<std::string> comma_separated(std::string_view list);

// Adds the names in `list` (a file, "-" for standard input) to `names`:
// one per line, or NUL-terminated; empty names are skipped, and "-" is the
// file called "-", never standard input.
cascade::status read_name_list(const std::string& list, bool null_separated, std::vector<std::string>& names);

// The options every tool reads alike: --help (-h), --version, -j N
// (--jobs) and, where the tool has it, --progress or --no-progress.
struct common_options {
  bool help = false;
  bool version = false;
  std::uint64_t jobs = 0;  // 0: every core this process may use
  int progress = -1;       // --progress 1, --no-progress 0, else -1 (a terminal decides)
};

// The text that --help (what `help` makes) or --version ("TOOL VERSION")
// asks for, once read.
std::string asked_text(std::string_view tool, const common_options& common, std::string (*help)());

// One option's entry in a help text: the option from column 2, and the
// lines of its description from `column` on (below it when the option
// reaches that far).
std::string help_entry(std::size_t column, std::string_view option,
                       std::initializer_list<std::string_view> description);
std::string help_entry(std::size_t column, std::string_view option,
                       std::span<const std::string_view> description);
// The entries of --progress (with its description), --help and --version.
std::string progress_entry(std::size_t column, std::initializer_list<std::string_view> description);
std::string help_and_version_entries(std::size_t column);

class command_line {
 public:
  command_line(std::string_view tool, int argc, char** argv) noexcept
      : tool_(tool), argc_(argc), argv_(argv) {}

  // Moves to the next argument; false when there is none, or after a
  // usage error.
  bool next();
  [[nodiscard]] std::string_view arg() const noexcept { return arg_; }
  // The argument is an operand: after "--", or not starting with '-' ("-"
  // alone, standard input, is an operand).
  [[nodiscard]] bool operand() const noexcept;

  // The argument is the option `name` (or `short_name`) that takes no value.
  bool flag(std::string_view name, std::string_view short_name = {}) const noexcept;
  // The argument is the option `name` (or `short_name`) with a value, now
  // in `value`. Without one, a usage error "NAME needs WHAT" is recorded.
  bool option(std::string_view name, std::string_view short_name, std::string_view what, std::string& value);
  // The same for a whole number: a value that is not one in [least, most]
  // is the usage error "NAME needs WHAT".
  template <class T>
  bool number_option(std::string_view name, std::string_view short_name, std::string_view what, T least,
                     T most, T& value) {
    std::string text;
    if (!option(name, short_name, what, text)) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < least ||
        value > most) {
      fail(std::string(name) + " needs " + std::string(what));
    }
    return true;
  }

  // The argument is -j N (--jobs N): a whole number of at least 1, where
  // one past what 64 bits hold is that most (lowered later, with a note).
  bool jobs_option(std::uint64_t& value);

  // The argument is one of the common options (--progress and
  // --no-progress only `with_progress`), now read into `common`. --help
  // and --version end the reading: nothing after them counts.
  bool common(common_options& common, bool with_progress = true);

  // Records the usage error `why` (the first one counts) and ends the reading.
  void fail(std::string why);
  // The argument is an option no tool knows: a usage error.
  void unknown() { fail("unknown option " + std::string(arg_)); }
  [[nodiscard]] bool failed() const noexcept { return !why_.empty(); }
  // The recorded usage error's text.
  [[nodiscard]] std::string error_text() const { return usage_error_text(tool_, why_); }

 private:
  std::string_view tool_;
  int argc_;
  char** argv_;
  int i_ = 0;
  bool operands_only_ = false;
  bool after_dashes_ = false;
  bool answered_ = false;  // --help or --version was read
  std::string_view arg_;
  std::string why_;
};

}  // namespace cascade_app

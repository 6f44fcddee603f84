/*
 * Walks argv with a cursor for the tools' option parsing, and builds the matching usage, help and
 * version texts. A caller loops on next() and offers the current argument to the matchers. One
 * that returns true has used the argument up, even when its value was bad. Errors are not returned
 * but kept as a message, and that message or an answered --help or --version makes next() return
 * false, so the caller must look at failed() after the loop.
 */
#include "command_line.hpp"

#include <cerrno>
#include <cstdio>

#include <cascade/version.hpp>

namespace cascade_app {

namespace {

// A name from a list is a file's name, never standard input: "-" is the
// file called "-".
void add_listed(std::vector<std::string>& names, std::string&& name) {
  names.push_back(name == "-" ? "./-" : std::move(name));
}

}  // namespace

// n commas give n + 1 items: "a,,b" gives "a", "" and "b", and an empty list gives one empty item.
std::vector<std::string> comma_separated(std::string_view list) {
  std::vector<std::string> items;
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    items.emplace_back(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

// The names in a list: one per line, or NUL-terminated; empty names are skipped.
cascade::status read_name_list(const std::string& list, bool null_separated,
                               std::vector<std::string>& names) {
  std::FILE* in = list == "-" ? stdin : std::fopen(list.c_str(), "rb");
  if (in == nullptr)
    return cascade::make_error(cascade::error_kind::failed, list, "cannot open the list of files", errno);
  const char end = null_separated ? '\0' : '\n';
  std::string name;
  char buffer[65536];
  std::size_t got = 0;
  // The name is kept across reads, so one that straddles two buffers still comes out whole.
  while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    for (std::size_t i = 0; i < got; ++i) {
      if (buffer[i] != end) {
        name += buffer[i];
      } else if (!name.empty()) {
        add_listed(names, std::move(name));
        // A moved-from string has an unspecified value, so it is emptied before the next name is
        // gathered.
        name.clear();
      }
    }
  }
  const bool failed = std::ferror(in) != 0;
  // Saved before fclose, which may change errno.
  const int err = errno;
  if (in != stdin) std::fclose(in);
  if (failed)
    return cascade::make_error(cascade::error_kind::failed, list, "cannot read the list of files", err);
  // The last name needs no terminator. After a read error it is dropped, as it may be cut short,
  // but names already added stay in the vector.
  if (!name.empty()) add_listed(names, std::move(name));
  return {};
}

std::string usage_error_text(std::string_view tool, std::string_view why) {
  std::string text(tool);
  text.append(": ").append(why).append("\nTry '").append(tool).append(" --help' for more information.\n");
  return text;
}

bool command_line::next() {
  if (failed() || answered_) return false;
  after_dashes_ = false;
  // The increment comes first, which skips the program's name at index 0. Only the first "--" is
  // swallowed: "-- -- -x" gives the operands "--" and "-x".
  while (++i_ < argc_) {
    arg_ = argv_[i_];
    if (!operands_only_ && arg_ == "--") {
      operands_only_ = true;
      continue;
    }
    after_dashes_ = operands_only_;
    return true;
  }
  return false;
}

bool command_line::operand() const noexcept { return after_dashes_ || arg_.size() < 2 || arg_[0] != '-'; }

bool command_line::flag(std::string_view name, std::string_view short_name) const noexcept {
  return !operand() && (arg_ == name || (!short_name.empty() && arg_ == short_name));
}

bool command_line::option(std::string_view name, std::string_view short_name, std::string_view what,
                          std::string& value) {
  if (operand()) return false;
  // Returns true because the option was recognized; the recorded error is what stops the reading.
  const auto missing = [&] {
    fail(std::string(arg_) + " needs " + std::string(what));
    return true;
  };
  if (arg_ == name || (!short_name.empty() && arg_ == short_name)) {
    if (i_ + 1 >= argc_) return missing();
    // The next argument is taken whatever it looks like, even "--" or another option, and next()
    // then goes on after it.
    value = argv_[++i_];
    return true;
  }
  // The '=' must follow the name directly, so "--jobsx=4" does not match "--jobs". "--jobs="
  // matches with an empty value, which is left to the caller to judge.
  if (arg_.size() > name.size() && arg_.starts_with(name) && arg_[name.size()] == '=') {
    value = arg_.substr(name.size() + 1);
    return true;
  }
  if (short_name.size() == 2 && arg_.size() > 2 && arg_.starts_with(short_name)) {  // "-j4"
    value = arg_.substr(2);
    return true;
  }
  return false;
}

void command_line::fail(std::string why) {
  if (why_.empty()) why_ = std::move(why);
}

bool command_line::common(common_options& common, bool with_progress) {
  if (flag("--help", "-h")) {
    common.help = answered_ = true;
  } else if (flag("--version")) {
    common.version = answered_ = true;
  } else if (with_progress && (flag("--progress") || flag("--no-progress"))) {
    common.progress = arg() == "--progress" ? 1 : 0;
  } else {
    return jobs_option(common.jobs);
  }
  return true;
}

std::string asked_text(std::string_view tool, const common_options& common, std::string (*help)()) {
  return common.help ? help() : std::string(tool) + " " + CASCADE_VERSION + "\n";
}

std::string help_entry(std::size_t column, std::string_view option,
                       std::initializer_list<std::string_view> description) {
  return help_entry(column, option,
                    std::span<const std::string_view>(description.begin(), description.size()));
}

std::string help_entry(std::size_t column, std::string_view option,
                       std::span<const std::string_view> description) {
  std::string text = "  " + std::string(option);
  bool first = true;
  for (const std::string_view line : description) {
    // An option that exactly fills the column also goes on a line of its own, or no space would
    // part it from the description. With column 20, "--help" takes 8 characters and gets 12
    // spaces.
    if (first && text.size() < column) {
      text.append(column - text.size(), ' ');
    } else {
      text.append("\n").append(column, ' ');
    }
    text.append(line);
    first = false;
  }
  return text + "\n";
}

std::string progress_entry(std::size_t column, std::initializer_list<std::string_view> description) {
  return help_entry(column, "--progress, --no-progress", description);
}

std::string help_and_version_entries(std::size_t column) {
  return help_entry(column, "--help", {"this text"}) + help_entry(column, "--version", {"the version"});
}

bool command_line::jobs_option(std::uint64_t& value) {
  std::string text;
  constexpr std::string_view what = "a number of at least 1";
  if (!option("--jobs", "-j", what, text)) return false;
  // from_chars stops at the first character that is no digit, so "4x" would pass as 4 without this
  // test.
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (digits && ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unchanged when it is out of range, so the maximum is set here:
    // 18446744073709551616 becomes 18446744073709551615.
    value = ~std::uint64_t{0};
  } else if (!digits || ec != std::errc{} || value < 1) {
    fail("--jobs needs " + std::string(what));
  }
  return true;
}

}  // namespace cascade_app

#include "convert_options.hpp"

#include "usage.hpp"

#include <charconv>
#include <cstdio>
#include <string_view>

#include <cascade/base/error.hpp>
#include <cascade/version.hpp>

namespace cascade_app {

namespace {

constexpr const char* usage_text =
    "usage: cascade-convert [OPTIONS] FILE...\n"
    "\n"
    "Validates each cascade file and replaces it with its configuration input\n"
    "file. A file that is not valid, or cannot be replaced, stays as it was.\n"
    "\n"
    "  --check              validate only; write nothing\n"
    "  -o, --output PATH    write the conversion of the one FILE to PATH (replaced\n"
    "                       whole) and leave FILE as it is; '-' is standard output\n"
    "  --files-from LIST    also convert the files named in LIST, one per line\n"
    "                       ('-': standard input)\n"
    "  -0, --null           names in LIST end with a NUL byte, not a line break\n"
    "  -j, --jobs N         at most N files, or pieces of one large file, read and\n"
    "                       written at once (default: every core this process may\n"
    "                       use); up to 64 more small files wait for their sync\n"
    "  -q, --quiet          no notice lines, no 'ok' lines\n"
    "  --help               this text\n"
    "  --version            the version\n"
    "  --                   the arguments after it are files\n"
    "\n"
    "FILE '-' reads standard input (with --check or -o). With several files, a\n"
    "summary goes to standard error at the end.\n"
    "\n"
    "Exit status: 0 when every file was converted (or, with --check, is valid);\n"
    "1 otherwise; 2 on a usage error.\n";

parsed_command_line usage_error(const std::string& why) {
  return {std::nullopt, usage_status, {}, usage_error_text("cascade-convert", why)};
}

// A name from a list is a file's name, never standard input: "-" is the
// file called "-".
void add_listed(std::vector<std::string>& names, std::string&& name) {
  names.push_back(name == "-" ? "./-" : std::move(name));
}

// The names in a list: one per line, or NUL-terminated; empty names are skipped.
cascade::status read_list(const std::string& list, bool null_separated, std::vector<std::string>& names) {
  std::FILE* in = list == "-" ? stdin : std::fopen(list.c_str(), "rb");
  if (in == nullptr)
    return cascade::make_error(cascade::error_kind::failed, list, "cannot open the list of files", errno);
  const char end = null_separated ? '\0' : '\n';
  std::string name;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    for (std::size_t i = 0; i < got; ++i) {
      if (buffer[i] != end) {
        name += buffer[i];
      } else if (!name.empty()) {
        add_listed(names, std::move(name));
        name.clear();
      }
    }
  }
  const bool failed = std::ferror(in) != 0;
  const int err = errno;
  if (in != stdin) std::fclose(in);
  if (failed)
    return cascade::make_error(cascade::error_kind::failed, list, "cannot read the list of files", err);
  if (!name.empty()) add_listed(names, std::move(name));
  return {};
}

}  // namespace

parsed_command_line parse_command_line(int argc, char** argv) {
  convert_options options;
  std::vector<std::string> lists;
  bool null_separated = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The value of an option: "--name=VALUE", "-xVALUE" or the next
    // argument. True when `arg` is the option; `value` stays empty when the
    // value is missing.
    auto value_of = [&](std::string_view name, std::optional<std::string>& value) {
      if (arg == name) {
        if (i + 1 < argc) value = std::string(argv[++i]);
        return true;
      }
      if (arg.size() <= name.size() || arg.substr(0, name.size()) != name) return false;
      const std::string_view rest = arg.substr(name.size());
      if (name.size() == 2) {
        value = std::string(rest);
        return true;
      }
      if (rest[0] != '=') return false;
      value = std::string(rest.substr(1));
      return true;
    };
    std::optional<std::string> value;
    if (arg == "--") {
      for (++i; i < argc; ++i) options.files.emplace_back(argv[i]);
      break;
    }
    if (arg == "--help" || arg == "-h") return {std::nullopt, 0, usage_text, {}};
    if (arg == "--version") return {std::nullopt, 0, "cascade-convert " CASCADE_VERSION "\n", {}};
    if (arg == "--check") {
      options.check = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "-0" || arg == "--null") {
      null_separated = true;
    } else if (value_of("--output", value) || value_of("-o", value)) {
      if (!value) return usage_error(std::string(arg) + " needs a path");
      options.output = *value;
    } else if (value_of("--files-from", value)) {
      if (!value) return usage_error("--files-from needs a list");
      lists.push_back(*value);
    } else if (value_of("--jobs", value) || value_of("-j", value)) {
      unsigned jobs = 0;
      const std::string text = value.value_or("");
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), jobs);
      if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || jobs == 0) {
        return usage_error("--jobs needs a number of at least 1");
      }
      options.jobs = jobs;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + std::string(arg));
    } else {
      options.files.emplace_back(arg);
    }
  }
  options.several = options.files.size() > 1 || !lists.empty();
  for (const std::string& list : lists) {
    if (const cascade::status read = read_list(list, null_separated, options.files); !read) {
      return {std::nullopt, 1, cascade::message(read.error()) + "\n", {}};
    }
  }
  if (options.files.empty()) {
    if (!lists.empty()) return {std::nullopt, 0, {}, {}};  // an empty list: nothing to do
    return usage_error("no file given");
  }
  if (options.output && (options.files.size() != 1 || options.check)) {
    return usage_error("-o takes exactly one FILE and no --check");
  }
  for (const std::string& file : options.files) {
    if (file == "-" && !options.output && !options.check) {
      return usage_error("standard input ('-') can be read with --check or -o only");
    }
  }
  return {std::move(options), 0, {}, {}};
}

}  // namespace cascade_app

#include <cascade/conversion/process_wide.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/config_writer.hpp>
#include <cascade/files/file_replace.hpp>

namespace cascade {

namespace {

// Standard output is where the format's messages go; each line is flushed.
void print_lines(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void fail(const error& e) {
  if (e.kind != error_kind::cannot_open) print_lines(message(e));
  std::exit(1);
}

}  // namespace

run_state& run = *new run_state;

void clear_run_state() { run = run_state{}; }

void read_ini_cascade(std::string path) {
  read_outcome out = read_cascade_file(path);
  if (!out) fail(out.error());
  run = std::move(out).value();
}

void save_config(std::string path) {
  print_lines(config_notice(path));
  // Only the file the run was read from is guarded, and only against
  // others' changes: once it is replaced, it holds what this process wrote.
  const bool over_source = !run.source_path.empty() && same_file(run.source_path, path);
  const status written = replace_file(path, over_source ? run.source : file_stamp{}, [](block_writer& out) {
    write_config(run, out);
    return status{};
  });
  if (!written) fail(written.error());
  if (over_source) {
    run.source = file_stamp{};
    run.source_path.clear();
  }
}

}  // namespace cascade

// cascade-convert [OPTIONS] FILE...: validates cascade files and rewrites
// each in place (or to -o PATH) as a configuration input file.
//
// One FILE and no option is the classic run: the notice, the messages and
// the statuses of read_ini_cascade and save_config. Several files are
// converted independently on a pool of threads; what each prints appears in
// argument order, and a summary on standard error ends the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cascade/base/io_waiter.hpp>
#include <cascade/base/parallel.hpp>
#include <cascade/base/runtime.hpp>
#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/config_writer.hpp>
#include <cascade/conversion/convert_file.hpp>
#include <cascade/files/fd_sink.hpp>
#include <cascade/files/file_replace.hpp>
#include <cascade/files/unique_fd.hpp>

#include "convert_options.hpp"
#include "progress.hpp"
#include "standard_streams.hpp"

namespace {

using cascade::error_kind;
using cascade_app::convert_options;

// What one file's run printed and how it went.
struct file_report {
  std::string out;  // for standard output, in argument order
  std::string err;  // for standard error (the notice with -o -)
  enum class outcome { done, rejected, not_opened, failed } result = outcome::done;
  std::string first_line;  // the first line of its message, for the summary
  // In a batch: the file's sync and commit, under way on the I/O waiter.
  std::future<cascade::status> committing;
};

void append_line(std::string& to, std::string_view line) {
  to.append(line);
  to += '\n';
}

// With several files, a message that does not name its file follows a
// line that does.
void report_error(file_report& report, const std::string& path, const cascade::error& e, bool print_unopened,
                  const convert_options& options) {
  using outcome = file_report::outcome;
  report.result = e.kind == error_kind::cannot_open ? outcome::not_opened
                  : e.kind == error_kind::rejected  ? outcome::rejected
                                                    : outcome::failed;
  report.first_line = cascade::message_line(e);
  if (e.kind == error_kind::cannot_open && !print_unopened) {
    // A single file that cannot be opened is told by the status alone, as
    // scripts expect; a person at a terminal is told why on standard error.
    if (!options.several && ::isatty(2) == 1) append_line(report.err, cascade::message(e));
    return;
  }
  append_line(report.out, options.several ? cascade::message_about(e, path) : cascade::message(e));
}

// A failure of the run itself (no room for the file, standard output
// gone): its one line goes to `to`.
void report_failure(file_report& report, std::string& to, const cascade::error& e) {
  report.result = file_report::outcome::failed;
  report.first_line = cascade::message_line(e);
  append_line(to, report.first_line);
}

// Standard input, read once into records, as a cascade file named "-".
cascade::read_outcome read_standard_input() { return cascade::read_open_file(0, "-"); }

file_report check_one(const std::string& path, const convert_options& options, const cascade::runtime& run,
                      std::atomic<std::int64_t>* bytes_read) {
  file_report report;
  const cascade::convert_outcome outcome =
      path == "-" ? cascade::check_open_file(0, "-")
                  : cascade::check_file(path, run, {.on_valid = {}, .bytes_read = bytes_read});
  if (!outcome) {
    report_error(report, path, outcome.error(), true, options);
  } else if (!options.quiet) {
    const cascade::file_summary& s = *outcome;
    append_line(report.out, cascade::shown_bytes(path) + ": ok (" + std::to_string(s.records) +
                                " records, ntypes " + std::to_string(s.ntypes) + ", npara " +
                                std::to_string(s.nparameters) + ")");
  }
  return report;
}

// The notice names the file the conversion is written to: FILE itself, or
// what -o or --output-dir gave.
std::string notice(const std::string& written) { return cascade::config_notice(written) + "\n"; }

// -o -: the conversion alone on standard output, the notice on standard
// error; or -o DEVICE (/dev/null, a terminal): written to it as it comes,
// there being no file to replace, the notice as for any -o.
file_report convert_to_stream(const std::string& path, const convert_options& options,
                              const cascade::runtime& run, int fd, const std::string& shown) {
  file_report report;
  cascade::fd_sink sink(fd);
  cascade::block_writer out(sink);
  auto on_valid = [&] {
    if (!options.quiet) (fd == 1 ? report.err : report.out) += notice(*options.output);
  };
  cascade::status outcome;
  if (path == "-") {
    const cascade::read_outcome read = read_standard_input();
    outcome = read.as_status();
    if (read) {
      on_valid();
      cascade::write_config(*read, out);
    }
  } else {
    outcome = cascade::convert_file_to(path, out, run, {.on_valid = on_valid}).as_status();
  }
  if ((outcome && !out.flush()) || out.error_number() != 0) {
    // Standard output is where the conversion went: say so on standard error.
    // Elsewhere, where messages go.
    report_failure(report, fd == 1 ? report.err : report.out,
                   cascade::make_error(error_kind::failed, path, "cannot write its conversion to " + shown,
                                       out.error_number()));
    return report;
  }
  if (!outcome) report_error(report, path, outcome.error(), false, options);
  return report;
}

// -o PATH -: standard input, read once, converted to PATH.
file_report convert_standard_input_to(const std::string& target, const convert_options& options) {
  file_report report;
  const cascade::read_outcome read = read_standard_input();
  cascade::status outcome = read.as_status();
  if (read) {
    if (!options.quiet) report.out += notice(target);
    outcome = cascade::replace_file(target, {}, [&](cascade::block_writer& out) {
      cascade::write_config(*read, out);
      return cascade::status{};
    });
  }
  if (!outcome) report_error(report, "-", outcome.error(), false, options);
  return report;
}

// One file, as the options say. In a batch, its sync and commit, if any,
// go to `waiter`, off the thread that converted it.
file_report convert_one(std::size_t k, const convert_options& options, const cascade::runtime& run,
                        cascade::io_waiter* waiter = nullptr,
                        std::atomic<std::int64_t>* bytes_read = nullptr);

// convert_one, with a file that needs more memory than there is reported
// as its failure (its replacement, if any, discarded): the others go on.
file_report convert_or_report(std::size_t k, const convert_options& options, const cascade::runtime& run,
                              cascade::io_waiter* waiter = nullptr,
                              std::atomic<std::int64_t>* bytes_read = nullptr) {
  const std::string& path = options.files[k];
  try {
    return convert_one(k, options, run, waiter, bytes_read);
  } catch (const std::bad_alloc&) {
    file_report report;
    report_failure(report, report.out,
                   cascade::make_error(error_kind::failed, path, "not enough memory to read it", ENOMEM,
                                       "it was not changed"));
    return report;
  }
}

file_report convert_one(std::size_t k, const convert_options& options, const cascade::runtime& run,
                        cascade::io_waiter* waiter, std::atomic<std::int64_t>* bytes_read) {
  const std::string& path = options.files[k];
  const std::string& target = target_of(options, k);
  if (options.check && options.repeats[k]) {
    file_report report;
    report_error(report, path, cascade::given_twice(path), true, options);
    return report;
  }
  if (options.check) return check_one(path, options, run, bytes_read);
  if (options.output && *options.output == "-")
    return convert_to_stream(path, options, run, 1, "standard output");
  if (struct stat st{}; options.output && ::stat(options.output->c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    const cascade::unique_fd device(::open(options.output->c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!device) {
      file_report report;
      report_failure(report, report.out,
                     cascade::make_error(error_kind::failed, *options.output, "cannot be opened", errno));
      return report;
    }
    return convert_to_stream(path, options, run, device.get(), cascade::shown_bytes(*options.output));
  }
  if (path == "-") return convert_standard_input_to(target, options);

  file_report report;
  cascade::file_replacement pending;
  // With --output-dir, the output is written below it, at its relative path.
  const bool below = options.output_dir.has_value();
  auto on_valid = [&] {
    if (options.quiet) return;
    if (!below) {
      report.out += notice(target);
      return;
    }
    const std::string& dir = *options.output_dir;
    report.out += notice(dir + (dir.ends_with('/') ? "" : "/") + options.below[k]);
  };
  cascade::status outcome =
      cascade::prepare_conversion(path, below ? options.below[k] : target, pending, run,
                                  {.on_valid = on_valid,
                                   .bytes_read = bytes_read,
                                   .output_dir = below ? *options.output_dir : std::string{}})
          .as_status();
  if (outcome && pending.under_way()) {
    if (waiter == nullptr) {
      outcome = pending.commit();
    } else {
      auto held = std::make_shared<cascade::file_replacement>(std::move(pending));
      report.committing = waiter->submit([held] { return held->commit(); });
    }
  }
  if (!outcome) report_error(report, path, outcome.error(), false, options);
  return report;
}

using cascade_app::write_all;

void print(const file_report& report) {
  write_all(1, report.out);
  write_all(2, report.err);
}

int finish(int status) { return cascade_app::finish("cascade-convert", status); }

// Files converted in place (or below --output-dir) wait for the disk on
// the threads of the runtime's I/O waiter, not on those that convert: a
// small file's sync takes far longer than its conversion, and the disk
// confirms many syncs at once. At most this many syncs and commits are in
// flight.
constexpr std::size_t syncs_in_flight = cascade::io_waiter::most_waiting;

// Converts every file on a pool of threads and prints each report in
// argument order as soon as it and those before it are done.
std::vector<file_report::outcome> convert_all(const convert_options& options, const cascade::runtime& run,
                                              std::vector<std::string>& failures) {
  std::optional<cascade_app::progress_line> progress;
  std::vector<std::int64_t> sizes;
  if (cascade_app::progress_wanted(options.progress)) {
    std::int64_t total = 0;
    for (const std::string& file : options.files) {
      struct stat st {};
      sizes.push_back(file != "-" && ::stat(file.c_str(), &st) == 0 ? st.st_size : 0);
      total += sizes.back();
    }
    progress.emplace("cascade-convert", "files", options.files.size(), total);
  }
  const std::vector<std::string>& files = options.files;
  const std::size_t count = files.size();
  // Threads that no file takes help with the pieces of large ones.
  const std::size_t converting = std::min<std::size_t>(run.jobs(), count);
  // In place or below --output-dir: each file has an output of its own, whose syncs overlap.
  cascade::io_waiter* const waiter = !options.check && !options.output ? &run.waiter() : nullptr;

  std::vector<file_report::outcome> outcomes(count);
  auto convert = [&](std::size_t k) -> std::optional<file_report> {
    return convert_or_report(k, options, run, waiter);
  };
  // A file's report, once its commit (if any) is done.
  auto settle = [&](std::size_t k, file_report& r) {
    if (r.committing.valid()) {
      cascade::status committed;
      try {
        committed = r.committing.get();
      } catch (const std::bad_alloc&) {
        committed =
            cascade::make_error(error_kind::failed, files[k], "not enough memory to write it", ENOMEM);
      }
      if (!committed) report_error(r, files[k], committed.error(), false, options);
    }
    if (progress) {
      const auto paused = progress->pause();
      print(r);
      ++progress->done;
      progress->bytes += sizes[k];
    } else {
      print(r);
    }
    outcomes[k] = r.result;
    if (r.result != file_report::outcome::done) {
      failures.push_back(cascade::shown_bytes(files[k]) + ": " +
                         (r.first_line.empty() ? "failed" : r.first_line));
    }
  };
  // The files converted whose commits are under way, in order: reported as
  // their commits end, the first first; the converting waits only where
  // syncs_in_flight are under way.
  std::deque<std::pair<std::size_t, file_report>> committing;
  auto report = [&](std::size_t k, file_report&& r) {
    committing.emplace_back(k, std::move(r));
    while (!committing.empty()) {
      file_report& first = committing.front().second;
      const bool ready = !first.committing.valid() ||
                         first.committing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      if (!ready && committing.size() < syncs_in_flight) break;
      settle(committing.front().first, first);
      committing.pop_front();
    }
    return true;
  };
  cascade::ordered_parallel<file_report>(count, run, converting, convert, report);
  for (auto& [k, r] : committing) settle(k, r);
  return outcomes;
}

std::string summary(const std::vector<file_report::outcome>& outcomes, bool check) {
  std::size_t counts[4] = {};
  for (const auto o : outcomes) ++counts[static_cast<int>(o)];
  std::string text = "cascade-convert: " + std::to_string(outcomes.size()) +
                     " files: " + std::to_string(counts[0]) + (check ? " valid, " : " converted, ") +
                     std::to_string(counts[1]) + " rejected, " + std::to_string(counts[2]) + " not opened";
  if (counts[3] != 0) text += ", " + std::to_string(counts[3]) + " failed";
  return text + "\n";
}

}  // namespace

static int run_tool(int argc, char** argv) {
  cascade_app::open_standard_descriptors();
  cascade::remove_new_files_on_signals();
  cascade::claim_worker_threads();
  cascade_app::parsed_command_line parsed = cascade_app::parse_command_line(argc, argv);
  if (!parsed.options) {
    write_all(1, parsed.out);
    write_all(2, parsed.err);
    return finish(parsed.status);
  }
  const convert_options& options = *parsed.options;
  const cascade::runtime run(options.jobs);

  if (!options.several) {
    // A large file shows its progress, the bytes of its pieces as they are read.
    std::optional<cascade_app::progress_line> progress;
    struct stat st {};
    const std::string& file = options.files.front();
    if (cascade_app::progress_wanted(options.progress) && file != "-" && ::stat(file.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_size >= cascade::parallel_threshold) {
      progress.emplace("cascade-convert: " + cascade::shown_bytes(file), "", 1, st.st_size);
    }
    const file_report report =
        convert_or_report(0, options, run, nullptr, progress ? &progress->bytes : nullptr);
    progress.reset();
    print(report);
    return finish(report.result == file_report::outcome::done ? 0 : 1);
  }
  std::vector<std::string> failures;
  const auto outcomes = convert_all(options, run, failures);
  std::string text = summary(outcomes, options.check);
  for (const std::string& failure : failures) text += "  " + failure + "\n";
  write_all(2, text);
  return finish(failures.empty() ? 0 : 1);
}

int main(int argc, char** argv) { return cascade_app::main_of("cascade-convert", run_tool, argc, argv); }

// Whole conversion (read, validate, write) of large generated cascade files,
// beside the obvious stream-based implementation on the same files.
//
// Time is measured in-process; peak memory is measured by running each
// implementation as a program of its own and reading its maximum resident
// set size, reported as bytes per record.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "baseline_convert.hpp"
#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/config_writer.hpp>
#include <cascade/files/file_replace.hpp>

#include "support/generated_cascade.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path dir = [] {
    const char* env = std::getenv("CASCADE_BENCH_DIR");
    fs::path d = env != nullptr ? fs::path(env) : fs::temp_directory_path() / "cascade-bench";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The pristine generated file for `records`, made once per run.
std::string pristine(std::int64_t records) {
  static std::map<std::int64_t, std::string> made;
  auto& path = made[records];
  if (path.empty()) {
    path = (scratch() / ("cascade-" + std::to_string(records) + ".txt")).string();
    test_support::write_generated_cascade(path, {.records = static_cast<std::uint64_t>(records)});
  }
  return path;
}

// A fresh copy of the pristine file to convert. The disk is synced after
// it, so that writing back the copy does not slow the next timed fsync.
std::string work_copy(std::int64_t records, const char* tag) {
  const std::string work = (scratch() / (std::string("work-") + tag + ".txt")).string();
  fs::copy_file(pristine(records), work, fs::copy_options::overwrite_existing);
  ::sync();
  return work;
}

// The conversion as cascade-convert does it. Returns the run state, which
// the tool never frees (the process ends instead), so that the caller can
// free it outside the timed region.
cascade::read_outcome convert_with_library(const std::string& path) {
  auto read = cascade::read_cascade_file(path);
  if (!read.ok()) std::abort();
  const cascade::status written =
      cascade::replace_file(path, read.state.source, [&](cascade::block_writer& out) {
        cascade::write_config(read.state, out);
        return cascade::status{};
      });
  if (!written) std::abort();
  return read;
}

// Runs `program path` in a fresh process; returns its peak resident bytes.
double peak_bytes(const std::string& program, const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(program.c_str(), program.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void report(benchmark::State& state, const std::string& program, const char* tag) {
  const std::int64_t records = state.range(0);
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(pristine(records))));
  const std::string work = work_copy(records, tag);
  state.counters["peak_B_per_record"] = peak_bytes(program, work) / static_cast<double>(records);
}

void BM_Convert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string work = work_copy(state.range(0), "library");
    state.ResumeTiming();
    cascade::read_outcome done = convert_with_library(work);
    state.PauseTiming();
    done = {};
    ::sync();
    state.ResumeTiming();
  }
  report(state, CASCADE_CONVERT_BIN, "library");
}

void BM_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string work = work_copy(state.range(0), "baseline");
    state.ResumeTiming();
    if (!cascade_bench::baseline_convert(work)) state.SkipWithError("baseline rejected the file");
  }
  // Both must write the same bytes, or the comparison means nothing.
  const std::string ours = work_copy(state.range(0), "check");
  static_cast<void>(convert_with_library(ours));
  if (slurp(ours) != slurp((scratch() / "work-baseline.txt").string())) {
    state.SkipWithError("baseline and library outputs differ");
  }
  report(state, BASELINE_CONVERT_BIN, "baseline");
}

}  // namespace

BENCHMARK(BM_Baseline)->Arg(2000000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Convert)->Arg(2000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();

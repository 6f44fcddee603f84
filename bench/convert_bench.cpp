// Whole conversion (read, validate, write) of large generated cascade files,
// beside the obvious stream-based implementation on the same files.
//
// Time is measured in-process; peak memory is measured by running each
// implementation as a program of its own and reading its maximum resident
// set size, reported as bytes per record.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/config_writer.hpp>
#include <cascade/conversion/convert_file.hpp>
#include <cascade/files/file_replace.hpp>
#include "baseline_convert.hpp"
#include "peak_memory.hpp"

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
  const cascade::status written = cascade::replace_file(path, read->source, [&](cascade::block_writer& out) {
    cascade::write_config(*read, out);
    return cascade::status{};
  });
  if (!written) std::abort();
  return read;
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
  const double peak = cascade_bench::peak_bytes({program, work});
  state.counters["peak_B_per_record"] = peak / static_cast<double>(records);
  state.counters["peak_MB"] = peak / 1e6;
}

// The parallel path, as cascade-convert FILE runs it on every core.
void BM_Convert(benchmark::State& state) {
  const cascade::runtime run(cascade::available_cores());
  for (auto _ : state) {
    state.PauseTiming();
    const std::string work = work_copy(state.range(0), "library");
    state.ResumeTiming();
    if (!cascade::convert_file(work, work, run).ok()) state.SkipWithError("conversion failed");
    state.PauseTiming();
    ::sync();
    state.ResumeTiming();
  }
  report(state, CASCADE_CONVERT_BIN, "library");
}

// The whole file read into a run state first, as read_ini_cascade and
// save_config do.
void BM_ConvertWholeFile(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string work = work_copy(state.range(0), "whole");
    state.ResumeTiming();
    cascade::read_outcome done = convert_with_library(work);
    state.PauseTiming();
    done = cascade::run_state{};
    ::sync();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string work = work_copy(state.range(0), "baseline");
    state.ResumeTiming();
    if (!cascade_bench::baseline_convert(work)) state.SkipWithError("baseline rejected the file");
  }
  // Both paths must write the baseline's bytes, or the comparison means nothing.
  const std::string baseline = slurp((scratch() / "work-baseline.txt").string());
  const std::string ours = work_copy(state.range(0), "check");
  static_cast<void>(cascade::convert_file(ours, ours, cascade::runtime(cascade::available_cores())));
  const std::string whole = work_copy(state.range(0), "check-whole");
  static_cast<void>(convert_with_library(whole));
  if (slurp(ours) != baseline || slurp(whole) != baseline) {
    state.SkipWithError("baseline and library outputs differ");
  }
  report(state, BASELINE_CONVERT_BIN, "baseline");
}

// A database of small files: `count` files of 200 records, and a list of them.
const fs::path& small_database(std::int64_t count) {
  static const fs::path dir = [count] {
    const fs::path d = scratch() / "database";
    fs::remove_all(d);
    fs::create_directories(d / "pristine");
    std::ofstream list(d / "files.txt");
    for (std::int64_t i = 0; i < count; ++i) {
      const std::string name = "run-" + std::to_string(i) + ".txt";
      test_support::write_generated_cascade((d / "pristine" / name).string(),
                                            {.records = 200, .seed = static_cast<std::uint64_t>(i + 1)});
      list << (d / "work" / name).string() << "\n";
    }
    return d;
  }();
  return dir;
}

// Runs `sh -c command` and waits for it; false unless it ends with status 0.
bool shell(const std::string& command) { return cascade_bench::run_quietly({"/bin/sh", "-c", command}); }

// Converts the small database with `command`, timing it and not the copy.
void convert_database(benchmark::State& state, const std::string& command) {
  const fs::path& db = small_database(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(db / "work");
    fs::copy(db / "pristine", db / "work");
    ::sync();
    state.ResumeTiming();
    if (!shell(command)) state.SkipWithError("a conversion failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ManyFilesOneCall(benchmark::State& state) {
  const fs::path& db = small_database(state.range(0));
  convert_database(state,
                   std::string(CASCADE_CONVERT_BIN) + " -q --files-from " + (db / "files.txt").string());
}

void BM_ManyFilesXargs(benchmark::State& state) {
  const fs::path& db = small_database(state.range(0));
  convert_database(state, "xargs -d '\\n' -n 1 -P " + std::to_string(cascade::available_cores()) + " " +
                              CASCADE_CONVERT_BIN + " < " + (db / "files.txt").string());
}

// Runs one of the tools on the pristine file (never changed: the runs
// only read it), timing the whole run; `peak` adds its peak memory.
void tool_run(benchmark::State& state, const std::vector<std::string>& argv, bool peak) {
  for (auto _ : state) {
    if (!cascade_bench::run_quietly(argv)) state.SkipWithError("the tool failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  if (peak) state.counters["peak_MB"] = cascade_bench::peak_bytes(argv) / 1e6;
}

// cascade-stats beside --check on the same file, in the same run.
void BM_Check(benchmark::State& state) {
  tool_run(state, {CASCADE_CONVERT_BIN, "--check", "-q", pristine(state.range(0))}, true);
}
void BM_Stats(benchmark::State& state) {
  tool_run(state, {CASCADE_STATS_BIN, "--json", pristine(state.range(0))}, true);
}

// The pristine file compressed with gzip -1, made once per run.
std::string gzipped(std::int64_t records) {
  const std::string path = pristine(records) + ".gz";
  if (!fs::exists(path) && !shell("gzip -1 -c '" + pristine(records) + "' > '" + path + "'")) std::abort();
  return path;
}

// A gzip-compressed file: --check and --output-dir on it, beside zcat into
// --check of standard input and beside --check of the plain file.
void BM_GzipCheck(benchmark::State& state) {
  tool_run(state, {CASCADE_CONVERT_BIN, "--check", "-q", gzipped(state.range(0))}, true);
}
void BM_GzipZcatCheck(benchmark::State& state) {
  const std::string command =
      "zcat '" + gzipped(state.range(0)) + "' | " + CASCADE_CONVERT_BIN + " --check -q -";
  tool_run(state, {"/bin/sh", "-c", command}, false);
}
void BM_GzipOutputDir(benchmark::State& state) {
  tool_run(
      state,
      {CASCADE_CONVERT_BIN, "-q", "--output-dir", (scratch() / "gzip-out").string(), gzipped(state.range(0))},
      true);
}
void BM_PlainOutputDir(benchmark::State& state) {
  tool_run(state,
           {CASCADE_CONVERT_BIN, "-q", "--output-dir", (scratch() / "plain-out").string(),
            pristine(state.range(0))},
           true);
}

}  // namespace

BENCHMARK(BM_Check)->Arg(2000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Stats)->Arg(2000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Check)
    ->Name("BM_PlainCheck")
    ->Arg(2000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_GzipCheck)->Arg(2000000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GzipZcatCheck)->Arg(2000000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainOutputDir)->Arg(2000000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GzipOutputDir)->Arg(2000000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Baseline)->Arg(2000000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ConvertWholeFile)->Arg(2000000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Convert)->Arg(2000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ManyFilesXargs)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ManyFilesOneCall)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();

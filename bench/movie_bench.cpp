// Both movie writers on one frame of 100,000 clusters of sizes 1 to 20,
// beside the obvious implementation, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/convert_file.hpp>
#include <cascade/conversion/process_wide.hpp>
#include <cascade/files/file_replace.hpp>
#include <cascade/visual/cluster_points.hpp>
#include <cascade/visual/frame_writer.hpp>
#include <cascade/visual/lumeno_writer.hpp>
#include <cascade/visual/process_wide.hpp>
#include "baseline_movie.hpp"
#include "peak_memory.hpp"

#include "support/generated_cascade.hpp"

namespace {

namespace fs = std::filesystem;

// 100,000 clusters of sizes 1..20, as a generated cascade file holds them.
cascade::run_state make_frame(int records) {
  const auto recipe =
      test_support::cascade_recipe{.records = static_cast<std::uint64_t>(records), .seed = 1, .max_size = 20};
  cascade::read_outcome read = cascade::read_cascade(test_support::generated_cascade(recipe));
  if (!read) std::abort();
  return std::move(read).value();
}

// The writers clear the working folder's movies: work in a folder of our own.
void enter_scratch() {
  static const bool entered = [] {
    const fs::path dir = fs::temp_directory_path() / "cascade-movie-bench";
    fs::create_directories(dir);
    fs::current_path(dir);
    return true;
  }();
  static_cast<void>(entered);
}

// Fills the run state with the frame both benchmarks draw; returns its points.
std::int64_t set_up_frame(const benchmark::State& state) {
  enter_scratch();
  cascade::run = make_frame(static_cast<int>(state.range(0)));
  return cascade::frame_points(cascade::run);
}

void remove_outputs() {
  for (const char* name : {"ours.xyz", "ours.movie", "base.xyz", "base.movie"}) fs::remove(name);
}

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_MovieWriters(benchmark::State& state) {
  const std::int64_t points = set_up_frame(state);
  for (auto _ : state) {
    state.PauseTiming();
    remove_outputs();
    cascade::cnt = 0;
    cascade::total = 0;
    state.ResumeTiming();
    if (!cascade::save_movie("ours", 0.5).ok() || !cascade::save_lumeno("ours", 0.5).ok()) {
      state.SkipWithError("a frame could not be written");
    }
  }
  state.SetItemsProcessed(state.iterations() * points);
  state.counters["points"] = static_cast<double>(points);
}

// True when the library's save_movie and save_lumeno, as a fresh process
// would run them, write `xyz` and `movie` for the frame.
bool library_writes(const std::string& xyz, const std::string& movie) {
  cascade::cnt = 0;
  cascade::total = 0;
  for (const char* name : {"ours.xyz", "ours.movie"}) fs::remove(name);
  static_cast<void>(cascade::save_movie("ours", 0.5));
  static_cast<void>(cascade::save_lumeno("ours", 0.5));
  return slurp("ours.xyz") == xyz && slurp("ours.movie") == movie;
}

void BM_MovieBaseline(benchmark::State& state) {
  const std::int64_t points = set_up_frame(state);
  for (auto _ : state) {
    state.PauseTiming();
    remove_outputs();
    state.ResumeTiming();
    cascade_bench::baseline_save_movie(cascade::run, "base", 0.5);
    cascade_bench::baseline_save_lumeno(cascade::run, "base", 0.5, true);
  }
  state.SetItemsProcessed(state.iterations() * points);
  // The comparison holds only if both write the same bytes. (Read the
  // baseline's first: the first .movie frame of a process clears *.movie.)
  const std::string base_xyz = slurp("base.xyz");
  const std::string base_movie = slurp("base.movie");
  if (!library_writes(base_xyz, base_movie)) state.SkipWithError("baseline and library outputs differ");
}

// Both formats as cascade-movie writes them: in pieces on every core,
// straight into the new files.
void BM_MovieTool(benchmark::State& state) {
  const std::int64_t points = set_up_frame(state);
  const cascade::runtime run(cascade::available_cores());
  cascade::frame_settings settings;
  settings.atom_count = points;
  auto write = [&](const char* base) {
    cascade::file_replacement xyz, movie;
    bool ok = xyz.begin(std::string(base) + ".xyz").ok() && movie.begin(std::string(base) + ".movie").ok();
    if (!ok) return false;
    movie.out().put_text(cascade::lumeno_header);
    ok = cascade::write_frame(cascade::movie_format::xyz, cascade::run, 0.5, 0, settings, run, xyz.out())
             .ok() &&
         cascade::write_frame(cascade::movie_format::lumeno, cascade::run, 0.5, 0, settings, run, movie.out())
             .ok();
    if (!ok) return false;
    // Synced together, as cascade-movie syncs its movies.
    bool synced[2] = {};
    {
      std::jthread a([&] { synced[0] = xyz.sync().ok(); });
      std::jthread b([&] { synced[1] = movie.sync().ok(); });
    }
    return synced[0] && synced[1] && xyz.commit().ok() && movie.commit().ok();
  };
  for (auto _ : state) {
    if (!write("tool")) state.SkipWithError("a movie could not be written");
  }
  state.SetItemsProcessed(state.iterations() * points);
  // The same bytes as the library's frame-by-frame writers. (Read the
  // tool's first: the first .movie frame of a process clears *.movie.)
  const std::string tool_xyz = slurp("tool.xyz"), tool_movie = slurp("tool.movie");
  if (!library_writes(tool_xyz, tool_movie))
    state.SkipWithError("the tool's and the library's outputs differ");
}

// The I/O floor of a movie run: what any tool that reads the input and
// replaces the two movies safely must pay, with no parsing and no
// formatting. Reads every byte of `input`, then for each output writes its
// size in bytes to a new file beside it, syncs it, renames it over the
// output and syncs the folder.
bool io_floor(const std::string& input, const std::vector<std::pair<std::string, std::size_t>>& outputs) {
  const std::string text = slurp(input.c_str());
  static const std::string block(std::size_t{1} << 20, '1');
  for (const auto& [path, size] : outputs) {
    const std::string tmp = path + ".floor-tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    for (std::size_t left = size; left > 0;) {
      const ssize_t n = ::write(fd, block.data(), std::min(left, block.size()));
      if (n <= 0) return false;
      left -= static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) return false;
    const int dir = ::open(".", O_RDONLY | O_DIRECTORY);
    if (dir < 0) return false;
    ::fsync(dir);
    ::close(dir);
  }
  return !text.empty();
}

// A generated cascade file of state.range(0) records, for the tool.
std::string tool_input(const benchmark::State& state) {
  enter_scratch();
  const std::string input = "input-" + std::to_string(state.range(0)) + ".txt";
  if (!fs::exists(input)) {
    const auto recipe = test_support::cascade_recipe{
        .records = static_cast<std::uint64_t>(state.range(0)), .seed = 1, .max_size = 20};
    std::ofstream(input, std::ios::binary) << test_support::generated_cascade(recipe);
  }
  return input;
}

// cascade-movie itself writing both movies, then the floor for the same
// input and the same output sizes: the ratio of the two says how far the
// tool is from what the disk allows.
void BM_MovieToolRun(benchmark::State& state) {
  const std::string input = tool_input(state);
  for (auto _ : state) {
    if (!cascade_bench::run_quietly({CASCADE_MOVIE_BIN, "--format", "xyz,movie", "run", input})) {
      state.SkipWithError("cascade-movie failed");
    }
  }
}

void BM_MovieIoFloor(benchmark::State& state) {
  const std::string input = tool_input(state);
  if (!cascade_bench::run_quietly({CASCADE_MOVIE_BIN, "--format", "xyz,movie", "run", input})) {
    state.SkipWithError("cascade-movie failed");
    return;
  }
  const std::vector<std::pair<std::string, std::size_t>> outputs = {
      {"floor.xyz", static_cast<std::size_t>(fs::file_size("run.xyz"))},
      {"floor.movie", static_cast<std::size_t>(fs::file_size("run.movie"))}};
  for (auto _ : state) {
    if (!io_floor(input, outputs)) state.SkipWithError("the floor's files could not be written");
  }
}

// cascade-movie's peak memory on 10,000 clusters of size 20 and one of the
// given size: it must not grow with the largest cluster.
void BM_MovieToolPeak(benchmark::State& state) {
  enter_scratch();
  const std::string input = "largest-" + std::to_string(state.range(0)) + ".txt";
  {
    std::ofstream out(input);
    out << "#\n0.5 65536 65536 65536 4 4\n";
    for (int i = 0; i < 10000; ++i) out << i << " " << i << " " << i << " 2 1 2 2 20\n";
    out << "7 7 7 2 1 1 2 " << state.range(0) << "\n";
  }
  double peak = 0;
  for (auto _ : state) {
    peak = cascade_bench::peak_bytes(
        {CASCADE_MOVIE_BIN, "--format", "xyz,movie", "--max-points", "1000000000", "peak", input});
    if (peak < 0) state.SkipWithError("cascade-movie failed");
  }
  state.counters["peak_MB"] = peak / 1e6;
  for (const char* name : {"peak.xyz", "peak.movie"}) fs::remove(name);
}

}  // namespace

BENCHMARK(BM_MovieBaseline)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MovieWriters)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MovieTool)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// Side by side in one run: both are disk-bound and noisy.
BENCHMARK(BM_MovieToolRun)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_MovieIoFloor)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_MovieToolPeak)
    ->Arg(1000)
    ->Arg(10000000)
    ->Arg(100000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_MAIN();

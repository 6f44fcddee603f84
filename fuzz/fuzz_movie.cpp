// Both movie writers on run states built from the fuzzer's bytes: every XYZ
// frame's count line must equal its atom lines, every ".movie" title total
// its point lines.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <cascade/base/block_writer.hpp>
#include <cascade/visual/cluster_points.hpp>
#include <cascade/visual/lumeno_writer.hpp>
#include <cascade/visual/xyz_writer.hpp>

namespace {

// Aborts instead of returning an error, because libFuzzer records a crash as a finding and keeps
// the input that caused it.
void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

// Mixes small whole numbers, which give plausible types and sizes, with fractions and arbitrary
// floats, so that the writers also convert negative, huge and non-finite values.
float parameter(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return static_cast<float>(in.ConsumeIntegralInRange(-3, 8));  // types
    case 1: return static_cast<float>(in.ConsumeIntegralInRange(0, 60));  // sizes
    case 2: return in.ConsumeFloatingPointInRange(-100.0f, 100.0f);
    default: return in.ConsumeFloatingPoint<float>();  // anything, inf and nan too
  }
}

// Counts line breaks, so a last line without one is not counted and the checks below also require
// every line to be ended.
std::size_t lines_of(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  cascade::run_state state;
  const int records = in.ConsumeIntegralInRange(0, 32);
  for (int i = 0; i < records; ++i) {
    cascade::defect_class d;
    const int count = in.ConsumeIntegralInRange(0, 4);
    // With 0 to 4 parameters, a record may lack its size or even its type.
    for (int k = 0; k < count; ++k) d.params.push_back(parameter(in));
    d.pos = {in.ConsumeIntegral<std::uint16_t>(), in.ConsumeIntegral<std::uint16_t>(),
             in.ConsumeIntegral<std::uint16_t>()};
    state.defect.push_back(d);
  }
  // Drawn apart from the list's length, so the two may disagree: 3 records allow a count from -2
  // to 5.
  state.defect_count = in.ConsumeIntegralInRange(-2, records + 2);
  const std::int64_t points = cascade::frame_points(state);
  if (points > 100) return 0;  // larger frames only cost time
  // The requested atom count may fall on either side of the points: with 7 points it lies between
  // 0 and 17. A request of 3 must then give a count of 7, and one of 12 a count of 12.
  const auto atoms = static_cast<std::int32_t>(in.ConsumeIntegralInRange<std::int64_t>(0, points + 10));
  const double time = in.ConsumeFloatingPoint<double>();

  cascade::string_sink xyz;
  {
    cascade::block_writer out(xyz, 4096);
    check(cascade::write_xyz_frame(state, time, atoms, out).ok(), "the XYZ frame is drawn");
    // Flushed before the text is read below, so that nothing is left in the writer's block.
    out.flush();
  }
  const long count = std::strtol(xyz.text.c_str(), nullptr, 10);
  check(count == std::max<std::int64_t>(atoms, points), "the count is the atoms or the points");
  // Two lines come on top of the atoms, the count line and the comment line of the XYZ format: 12
  // atoms need 14 line breaks.
  check(lines_of(xyz.text) == static_cast<std::size_t>(count) + 2, "count line equals atom lines");

  cascade::string_sink movie;
  {
    cascade::block_writer out(movie, 4096);
    check(cascade::write_lumeno_frame(state, time, out).ok(), "the .movie frame is drawn");
    out.flush();
  }
  const long total = std::strtol(movie.text.c_str(), nullptr, 10);
  check(total == points, "the title total is the frame's points");
  // This writer takes no atom count, so the total is exactly the points, with one title line above
  // them.
  check(lines_of(movie.text) == static_cast<std::size_t>(total) + 1, "total equals point lines");
  return 0;
}

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/process_wide.hpp>
#include <cascade/visual/capture_radius.hpp>
#include <cascade/visual/cluster_points.hpp>
#include <cascade/visual/lumeno_writer.hpp>
#include <cascade/visual/process_wide.hpp>
#include <cascade/visual/xyz_writer.hpp>

#include "support/temp_dir.hpp"

namespace {

using cascade::cluster_points;
using cascade::defect_class;

defect_class record(float type, float size, std::uint16_t x, std::uint16_t y, std::uint16_t z) {
  defect_class d;
  d.params = {type, size};
  d.pos = {x, y, z};
  return d;
}

cascade::run_state state_of(std::vector<defect_class> records) {
  cascade::run_state s;
  s.defect = std::move(records);
  s.defect_count = static_cast<std::int32_t>(s.defect.size());
  return s;
}

std::string lumeno_frame(const cascade::run_state& s, double time) {
  cascade::string_sink sink;
  cascade::block_writer out(sink);
  EXPECT_TRUE(cascade::write_lumeno_frame(s, time, out).ok());
  out.flush();
  return sink.text;
}

std::string xyz_frame(const cascade::run_state& s, double time, std::int32_t atoms) {
  cascade::string_sink sink;
  cascade::block_writer out(sink);
  EXPECT_TRUE(cascade::write_xyz_frame(s, time, atoms, out).ok());
  out.flush();
  return sink.text;
}

TEST(CaptureRadius, Formula) {
  EXPECT_EQ(cascade::calculate_capture_radius(1, 0), 0.8660254037844386);
  EXPECT_EQ(cascade::calculate_capture_radius(1, 1), 0.8660254037844386 * 1.15);
  EXPECT_DOUBLE_EQ(cascade::calculate_capture_radius(8, 2), 0.9847450218426965 + 0.8660254037844386);
  EXPECT_EQ(cascade::calculate_capture_radius(8, 1), cascade::calculate_capture_radius(8, 0) * 1.15);
}

TEST(ClusterPoints, SizeOneSitsAboveTheCentre) {
  const auto points = cluster_points(record(2, 1, 10, 20, 30));
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].x, 10);
  EXPECT_EQ(points[0].y, 20);
  EXPECT_EQ(points[0].z, 30 + 0.8401877171547095 * 0.8660254037844386);
  EXPECT_EQ(cascade::random_fraction(0), 1804289383 / 2147483647.0);
  EXPECT_EQ(cascade::random_fraction(1), 1215069295 / 2147483647.0);
  EXPECT_EQ(cascade::random_fraction(2), 319571911 / 2147483647.0);
}

TEST(ClusterPoints, ShapesAndTruncation) {
  EXPECT_TRUE(cluster_points(record(1, 0, 5, 5, 5)).empty());
  EXPECT_TRUE(cluster_points(record(1, -3, 5, 5, 5)).empty());
  EXPECT_EQ(cluster_points(record(1, 2.9f, 5, 5, 5)).size(), 2u);
  // 1.7 counts as type 1, with the larger radius.
  const auto a = cluster_points(record(1.7f, 1, 0, 0, 0));
  const auto b = cluster_points(record(0, 1, 0, 0, 0));
  EXPECT_DOUBLE_EQ(a[0].z, b[0].z * 1.15);
  // Equal records give equal patterns about their own centres (up to the
  // rounding of adding each centre).
  const auto p = cluster_points(record(3, 7, 100, 100, 100));
  const auto q = cluster_points(record(3, 7, 200, 300, 400));
  for (std::size_t j = 0; j < 7; ++j) {
    EXPECT_NEAR(p[j].x - 100, q[j].x - 200, 1e-12);
    EXPECT_NEAR(p[j].y - 100, q[j].y - 300, 1e-12);
    EXPECT_NEAR(p[j].z - 100, q[j].z - 400, 1e-12);
  }
  // Records short of a size parameter draw nothing.
  defect_class bare;
  EXPECT_TRUE(cluster_points(bare).empty());
  bare.params = {2};
  EXPECT_TRUE(cluster_points(bare).empty());
}

// The order of operations is part of the result: compare with the
// computation written out point by point with the C library.
TEST(ClusterPoints, MatchesPerPointSeeding) {
  for (float size : {1.0f, 3.0f, 8.0f, 20.0f, 57.0f}) {
    const auto d = record(1, size, 7, 8, 9);
    const auto points = cluster_points(d);
    const int n = static_cast<int>(size);
    const double R = cascade::calculate_capture_radius(static_cast<float>(n), 1);
    const double step = 6.283185307179586 / n;
    for (int j = 0; j < n; ++j) {
      std::srand(static_cast<unsigned>(10 * j));
      const double rho = (std::rand() / 2147483647.0) * R;
      double s = 0, c = 0;
      ::sincos(j * step, &s, &c);
      EXPECT_EQ(points[j].x, 7 + (s * rho) * c);
      EXPECT_EQ(points[j].y, 8 + s * (s * rho));
      EXPECT_EQ(points[j].z, 9 + rho * c);
    }
    // The generator is where per-point seeding leaves it.
    const int after_placement = std::rand();
    std::srand(static_cast<unsigned>(10 * (n - 1)));
    std::rand();
    EXPECT_EQ(after_placement, std::rand());
  }
}

TEST(LumenoWriter, FrameLines) {
  EXPECT_EQ(lumeno_frame(state_of({}), 0.5), "0 0  \"0.5 \" s\" red:vacancy \n");
  const std::string frame = lumeno_frame(state_of({record(1, 1, 10, 20, 30)}), 12);
  EXPECT_EQ(frame,
            "1 0  \"12 \" s\" red:vacancy \n   "
            "   15.85\t    31.7\t 48.8763\t  2   3\n");
  // Sizes 3 and 2.5: a total of 5 and five point lines; size 0 adds none.
  const std::string five =
      lumeno_frame(state_of({record(0, 3, 1, 1, 1), record(4, 0, 1, 1, 1), record(2, 2.5f, 9, 9, 9)}), 1e-7);
  EXPECT_EQ(five.substr(0, five.find('\n')), "5 0  \"1e-07 \" s\" red:vacancy ");
  EXPECT_EQ(std::count(five.begin(), five.end(), '\n'), 6);
  EXPECT_NE(five.find("\t  1   2\n"), std::string::npos);
  EXPECT_NE(five.find("\t  3   4\n"), std::string::npos);
}

TEST(XyzWriter, FrameLinesAndPadding) {
  EXPECT_EQ(xyz_frame(state_of({record(2, 1, 1, 2, 3)}), 0.5, 1),
            "1\nsim_time = 0.5 lattice constant = 3.17\nFe 3.17 6.34 11.8166\n");
  EXPECT_EQ(xyz_frame(state_of({}), 2, 2),
            "2\nsim_time = 2 lattice constant = 3.17\nH 0.0 0.0 0.0\nH 0.0 0.0 0.0\n");
  // Types outside the table get the dummy symbol; the count never falls
  // below the points.
  const std::string odd = xyz_frame(state_of({record(7, 1, 0, 0, 0), record(-1, 1, 0, 0, 0)}), 0, 1);
  EXPECT_EQ(odd.substr(0, 2), "2\n");
  EXPECT_NE(odd.find("\nX 0 0 2.30657\nX 0 0 2.30657\n"), std::string::npos) << odd;
  for (int t = 0; t < 5; ++t) {
    const std::string one = xyz_frame(state_of({record(static_cast<float>(t), 1, 0, 0, 0)}), 0, 1);
    const char* expected[] = {"Cu", "W", "Fe", "Ag", "Au"};
    const std::size_t line = one.rfind('\n', one.size() - 2) + 1;
    EXPECT_EQ(one.substr(line, one.find(' ', line) - line), expected[t]);
  }
}

// Found by fuzzing: sizes near the float limit overflowed the frame's sum.
TEST(MovieWriters, AbsurdSizesAreRefusedWithoutOverflow) {
  const auto state =
      state_of({record(1, 3e38f, 0, 0, 0), record(1, 3e38f, 0, 0, 0), record(1, 1e10f, 0, 0, 0)});
  EXPECT_EQ(cascade::frame_points(state), std::int64_t{1} << 62);
  cascade::string_sink sink;
  cascade::block_writer out(sink);
  const cascade::status drawn = cascade::write_xyz_frame(state, 0, 0, out);
  ASSERT_FALSE(drawn.ok());
  EXPECT_EQ(cascade::message(drawn.error()).rfind("ERROR: a frame of ", 0), 0u);
  EXPECT_FALSE(cascade::write_lumeno_frame(state, 0, out).ok());
  out.flush();
  EXPECT_EQ(sink.text, "");
}

// The library's movie writers stream a frame to its file: a cluster of a
// billion points takes no more memory than a small one, and a frame that
// cannot be written whole (here: past the file-size limit) is cut back out.
[[noreturn]] void save_a_billion_points(const std::string& base) {
  const rlimit memory{512u << 20, 512u << 20};
  const rlimit size{8u << 20, 8u << 20};
  ::setrlimit(RLIMIT_AS, &memory);
  ::setrlimit(RLIMIT_FSIZE, &size);
  ::signal(SIGXFSZ, SIG_IGN);  // the program's own choice: a failed write
  cascade::run = state_of({record(1, 1e9f, 10, 20, 30)});
  const cascade::status xyz = cascade::save_movie(base, 0.5);
  const cascade::status movie = cascade::save_lumeno(base, 0.5);
  const bool failed_whole = !xyz && xyz.error().system_error == EFBIG && !movie;
  std::exit(failed_whole && test_support::read_file(base + ".xyz").empty() ? 0 : 1);
}

TEST(ProcessWideMovies, HugeClustersAreStreamed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit leaves no room for the sanitizers' shadow memory";
#endif
  test_support::temp_dir dir;
  EXPECT_EXIT(save_a_billion_points(dir.file("huge")), testing::ExitedWithCode(0), "");
}

}  // namespace

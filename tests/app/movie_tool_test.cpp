// cascade-movie run as a user runs it, on real files in a scratch folder.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run;
using test_support::temp_dir;
using test_support::write_file;

const std::string tool = CASCADE_MOVIE_BIN;

// Keeps each XYZ movie the tests make, for the check with a real XYZ reader.
void keep_for_reader(const std::string& path, const std::string& name) {
  const fs::path dir = XYZ_MOVIES_DIR;
  fs::create_directories(dir);
  fs::copy_file(path, dir / (name + ".xyz"), fs::copy_options::overwrite_existing);
}

// A cascade file of records "x y z type size" (types up to 95).
std::string cascade(const std::string& time, const std::vector<std::vector<int>>& records) {
  std::string text = "#\n" + time + " 100 100 100 8 8\n";
  for (const auto& r : records) {
    text += std::to_string(r[0]) + " " + std::to_string(r[1]) + " " + std::to_string(r[2]) +
            " 2 1 " + std::to_string(r[3]) + " 2 " + std::to_string(r[4]) + "\n";
  }
  return text;
}

struct xyz_frame {
  long count = -1;
  std::string comment;
  std::vector<std::string> lines;
};

// Splits an XYZ movie by its count lines; fails the test on a malformed one.
std::vector<xyz_frame> xyz_frames(const std::string& text) {
  std::vector<xyz_frame> frames;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    xyz_frame f;
    f.count = std::stol(line);
    std::getline(in, f.comment);
    for (long i = 0; i < f.count; ++i) {
      if (!std::getline(in, line)) {
        ADD_FAILURE() << "frame " << frames.size() << " is short of atom lines";
        return frames;
      }
      f.lines.push_back(line);
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(MovieTool, XyzFramesArePaddedAndGrow) {
  temp_dir dir;
  write_file(dir.file("movie.xyz"), "stale content from an earlier run\n");
  write_file(dir.file("t0.txt"), cascade("0.5", {{1, 2, 3, 2, 1}, {10, 10, 10, 0, 3}}));  // 4 points
  write_file(dir.file("t1.txt"), cascade("1.5", {{5, 5, 5, 1, 2}}));                       // 2 points
  write_file(dir.file("t2.txt"), cascade("2.5", {{5, 5, 5, 4, 6}, {6, 6, 6, 9, 1}}));      // 7 points
  write_file(dir.file("t3.txt"), cascade("3.5", {}));
  const auto r = run({tool, "movie", "t0.txt", "t1.txt", "t2.txt", "t3.txt"},
                     {.cwd = dir.path().string(), .in_child = {}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  const std::string text = read_file(dir.file("movie.xyz"));
  keep_for_reader(dir.file("movie.xyz"), "padded_and_growing");
  const auto frames = xyz_frames(text);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].count, 4);
  EXPECT_EQ(frames[0].comment, "sim_time = 0.5 lattice constant = 3.17");
  EXPECT_EQ(frames[0].lines[0], "Fe 3.17 6.34 11.8166");
  EXPECT_EQ(frames[0].lines[1].substr(0, 3), "Cu ");
  EXPECT_EQ(frames[1].count, 4);  // two points and two placeholders
  EXPECT_EQ(frames[1].lines[2], "H 0.0 0.0 0.0");
  EXPECT_EQ(frames[1].lines[3], "H 0.0 0.0 0.0");
  EXPECT_EQ(frames[2].count, 7);  // a larger frame raises the count
  EXPECT_EQ(frames[2].lines[6].substr(0, 2), "X ");
  EXPECT_EQ(frames[3].count, 7);  // and later frames are padded to it
  EXPECT_EQ(frames[3].lines[0], "H 0.0 0.0 0.0");
  EXPECT_EQ(text.find("stale"), std::string::npos);
  // The inputs stay as they were.
  EXPECT_EQ(read_file(dir.file("t3.txt")), cascade("3.5", {}));
}

TEST(MovieTool, AnnotatedMovieClearsOldMoviesOnce) {
  temp_dir dir;
  for (const char* name : {"old.movie", "movie.movie", ".hidden.movie", "notes.txt"}) {
    write_file(dir.file(name), "old");
  }
  fs::create_directory(dir.path() / "kept.movie");
  write_file(dir.file("a.txt"), cascade("0.5", {{10, 20, 30, 1, 1}}));
  write_file(dir.file("b.txt"), cascade("1e-7", {{1, 1, 1, 0, 3}, {2, 2, 2, 3, 0}}));
  const auto r = run({tool, "--format", "movie", "movie", "a.txt", "b.txt"},
                     {.cwd = dir.path().string(), .in_child = {}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(dir.listing(), ".hidden.movie a.txt b.txt kept.movie movie.movie notes.txt");
  EXPECT_FALSE(fs::exists(dir.path() / "movie.xyz"));
  const std::string text = read_file(dir.file("movie.movie"));
  EXPECT_EQ(text,
            "\" 1 keV,1000 K, pka-8\" -0.3, 0.85 \n"
            "\" red: Vacancy \" 0.3, -0.85 \n"
            "1 \n"
            "#================================================= \n"
            "# test movie file\n"
            "1 0  \"0.5 \" s\" red:vacancy \n"
            "      15.85\t    31.7\t 48.8763\t  2   3\n"
            "3 0  \"1e-07 \" s\" red:vacancy \n" +
                text.substr(text.rfind("red:vacancy \n") + 13));
  EXPECT_EQ(count_of(text, "\t  1   2\n"), 3u);
}

TEST(MovieTool, BothFormats) {
  temp_dir dir;
  write_file(dir.file("a.txt"), cascade("2", {{1, 2, 3, 2, 2}}));
  const auto r = run({tool, "--format=both", "out", "a.txt", "a.txt"}, {.cwd = dir.path().string(), .in_child = {}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  keep_for_reader(dir.file("out.xyz"), "both_formats");
  EXPECT_EQ(xyz_frames(read_file(dir.file("out.xyz"))).size(), 2u);
  EXPECT_EQ(count_of(read_file(dir.file("out.movie")), "red:vacancy"), 2u);
}

TEST(MovieTool, RejectedInputStopsWithTheReadersMessage) {
  temp_dir dir;
  write_file(dir.file("good.txt"), cascade("1", {{1, 1, 1, 1, 1}}));
  const std::string bad = "#\n0 1 1 1 2 2\n1 1 1 1 1 3.5\n";
  write_file(dir.file("bad.txt"), bad);
  const auto r = run({tool, "m", "good.txt", "bad.txt", "good.txt"}, {.cwd = dir.path().string(), .in_child = {}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ERROR:paramter type(=3.5) is larger than max allowed 3 in Line 1\n");
  EXPECT_EQ(read_file(dir.file("bad.txt")), bad);
  EXPECT_EQ(xyz_frames(read_file(dir.file("m.xyz"))).size(), 1u);  // the frame before stays

  const auto missing = run({tool, "m", "absent.txt"}, {.cwd = dir.path().string(), .in_child = {}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  // Refused at its first input, a run leaves the earlier movie as it was.
  EXPECT_EQ(xyz_frames(read_file(dir.file("m.xyz"))).size(), 1u);
}

// The movie would replace or remove these inputs before they are read.
TEST(MovieTool, InputsThatAreOutputsAreRefused) {
  temp_dir dir;
  const std::string text = cascade("1", {{1, 1, 1, 1, 1}});
  for (const char* name : {"m.xyz", "m.movie", "other.movie"}) write_file(dir.file(name), text);
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{tool, "m", "m.xyz"}, "m.xyz"},
      {{tool, "--format", "movie", "m", "m.movie"}, "m.movie"},
      {{tool, "--format", "both", "x", "./other.movie"}, "./other.movie"},
  };
  for (const auto& [args, input] : cases) {
    const auto r = run(args, {.cwd = dir.path().string(), .in_child = {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("ERROR: ") + input +
                         " is an input of this run and would be replaced or removed by its movie "
                         "output; nothing was written\n");
  }
  EXPECT_EQ(dir.listing(), "m.movie m.xyz other.movie");
  EXPECT_EQ(read_file(dir.file("m.xyz")), text);
  // A ".movie" input in another folder is neither an output nor cleared.
  fs::create_directory(dir.path() / "sub");
  write_file(dir.file("sub/in.movie"), text);
  fs::remove(dir.path() / "other.movie");
  EXPECT_EQ(run({tool, "--format", "movie", "out", "sub/in.movie"}, {.cwd = dir.path().string(), .in_child = {}}).status, 0);
  EXPECT_EQ(read_file(dir.file("sub/in.movie")), text);
}

TEST(MovieTool, UsageAndHelp) {
  const auto help = run({tool, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: cascade-movie [--format xyz|movie|both] OUTPUT_BASE CASCADE_FILE...", 0), 0u);
  EXPECT_NE(help.out.find("*.movie"), std::string::npos);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{tool}, {tool, "out"}, {tool, "--format", "gif", "o", "a"},
        {tool, "--format"}, {tool, "--bogus", "o", "a"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: cascade-movie"), std::string::npos);
  }
  EXPECT_EQ(run({tool, "--version"}).out, std::string("cascade-movie ") + CASCADE_VERSION + "\n");
}

TEST(MovieTool, FrameThatCannotBeWrittenLeavesOnlyWholeFrames) {
  temp_dir dir;
  std::vector<std::vector<int>> many;
  for (int i = 0; i < 200; ++i) many.push_back({i, i, i, 2, 20});  // 4000 points, ~100 kB a frame
  write_file(dir.file("a.txt"), cascade("1", many));
  const auto r = run({tool, "--format", "both", "m", "a.txt", "a.txt", "a.txt"},
                     {.cwd = dir.path().string(), .in_child = [] {
                        const rlimit limit{250000, 250000};
                        ::setrlimit(RLIMIT_FSIZE, &limit);
                      }});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("ERROR: m.", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("cannot write the frame: File too large; the file keeps its earlier frames"),
            std::string::npos) << r.out;
  const auto frames = xyz_frames(read_file(dir.file("m.xyz")));
  EXPECT_GE(frames.size(), 1u);
  for (const auto& f : frames) EXPECT_EQ(f.lines.size(), 4000u);
  const std::string movie = read_file(dir.file("m.movie"));
  EXPECT_EQ(movie.back(), '\n');
  EXPECT_EQ(std::count(movie.begin(), movie.end(), '\n'),
            static_cast<long>(5 + count_of(movie, "red:vacancy") * 4001));
  keep_for_reader(dir.file("m.xyz"), "cut_back");
}

}  // namespace

// cascade-movie run as a user runs it, on real files in a scratch folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <cascade/base/number_text.hpp>
#include <cascade/version.hpp>
#include <cascade/visual/cluster_points.hpp>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run;
using test_support::temp_dir;
using test_support::write_file;

// The path of the built program comes from a compile definition, so the tests run that binary and
// not one found on the search path.
const std::string tool = CASCADE_MOVIE_BIN;

// A cascade file of records "x y z type size" (types up to 95).
std::string cascade(const std::string& time, const std::vector<std::vector<int>>& records) {
  // The time is inserted as text, so a test decides its exact spelling, such as "1e-7". The box is
  // 100 100 100 unless a test edits the string afterwards.
  std::string text = "#\n" + time + " 100 100 100 8 8\n";
  for (const auto& r : records) {
    // After the position come a count of pairs and the pairs themselves: 1 is followed by the
    // type, 2 by the size. {1, 2, 3, 2, 1} becomes "1 2 3 2 1 2 2 1". Indexing is unchecked, so a
    // record needs five values.
    text += std::to_string(r[0]) + " " + std::to_string(r[1]) + " " + std::to_string(r[2]) + " 2 1 " +
            std::to_string(r[3]) + " 2 " + std::to_string(r[4]) + "\n";
  }
  return text;
}

// One frame as read back. In a frame that xyz_frames returns, lines holds count entries,
// placeholders included, so tests may index up to count - 1.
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
    // std::stol throws when the line does not start with a number, which ends the test as failed.
    // That also catches surplus atom lines, since the line after a frame has to be a count.
    f.count = std::stol(line);
    std::getline(in, f.comment);
    for (long i = 0; i < f.count; ++i) {
      if (!std::getline(in, line)) {
        // ADD_FAILURE does not stop the test, so the frames completed so far are returned and the
        // short one is dropped. A caller that indexes frames should assert their number first.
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
  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Keeps any movie the tests make, for the checks with real readers.
void keep_movie(const std::string& path, const std::string& name) {
  const fs::path dir = XYZ_MOVIES_DIR;
  fs::create_directories(dir);
  // The target lies outside the scratch folder and survives from one test run to the next. Without
  // overwrite_existing, copy_file would throw on the second run.
  fs::copy_file(path, dir / name, fs::copy_options::overwrite_existing);
}

test_support::process_result run_in(const temp_dir& dir, const std::vector<std::string>& args) {
  // The child starts in the scratch folder, so tests pass bare file names, and the messages they
  // compare contain those names and not a path that changes with each run.
  return run(args, {.cwd = dir.path().string(), .in_child = {}});
}

TEST(MovieTool, XyzFramesHaveTheRunsOneCount) {
  temp_dir dir;
  // This file sits at the output's own path. The check for "stale" further down shows that the
  // movie replaces it and is not appended to it.
  write_file(dir.file("movie.xyz"), "stale content from an earlier run\n");
  write_file(dir.file("t0.txt"), cascade("0.5", {{1, 2, 3, 2, 1}, {10, 10, 10, 0, 3}}));  // 4 points
  write_file(dir.file("t1.txt"), cascade("1.5", {{5, 5, 5, 1, 2}}));                      // 2 points
  write_file(dir.file("t2.txt"), cascade("2.5", {{5, 5, 5, 4, 6}, {6, 6, 6, 9, 1}}));     // 7 points
  write_file(dir.file("t3.txt"), cascade("3.5", {}));
  // The three runs write to the same movie.xyz, so the second and third also replace a movie left
  // by the run before.
  for (const char* jobs : {"1", "2", "15"}) {
    const auto r = run_in(dir, {tool, "-j", jobs, "movie", "t0.txt", "t1.txt", "t2.txt", "t3.txt"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    const std::string text = read_file(dir.file("movie.xyz"));
    const auto frames = xyz_frames(text);
    ASSERT_EQ(frames.size(), 4u);
    for (const auto& f : frames) EXPECT_EQ(f.count, 7);  // the largest frame's
    // No lattice constant was passed, so 3.17 is the default.
    EXPECT_EQ(frames[0].comment, "sim_time = 0.5 lattice constant = 3.17");
    // x and y are the record's 1 and 2 times 3.17. z is not 3 * 3.17 = 9.51 but lies 2.3066
    // higher, because a point of a cluster is drawn at an offset from the record's position.
    EXPECT_EQ(frames[0].lines[0], "Fe 3.17 6.34 11.8166");
    EXPECT_EQ(frames[0].lines[1].substr(0, 3), "Cu ");
    // The frame has 1 + 3 = 4 points of its own, so index 4 is the first of the three filler lines
    // that bring it up to 7.
    EXPECT_EQ(frames[0].lines[4], "H 0.0 0.0 0.0");
    EXPECT_EQ(frames[1].lines[2], "H 0.0 0.0 0.0");
    // Index 6 is the single point of the second record, after the six of the first. This frame is
    // the largest and gets no filler.
    EXPECT_EQ(frames[2].lines[6].substr(0, 2), "X ");
    // An input without records still gives a frame, made up of filler lines alone.
    EXPECT_EQ(frames[3].lines[0], "H 0.0 0.0 0.0");
    EXPECT_EQ(text.find("stale"), std::string::npos);
  }
  keep_movie(dir.file("movie.xyz"), "one_count.xyz");
  // The input is compared with the text it was made from, to show that the run did not alter it.
  EXPECT_EQ(read_file(dir.file("t3.txt")), cascade("3.5", {}));
  // Another lattice constant scales the coordinates and shows in the comment.
  ASSERT_EQ(run_in(dir, {tool, "--lattice-constant", "2", "m2", "t0.txt"}).status, 0);
  const auto scaled = xyz_frames(read_file(dir.file("m2.xyz")));
  EXPECT_EQ(scaled[0].comment, "sim_time = 0.5 lattice constant = 2");
  // Only x and y are compared as text: 1 * 2 and 2 * 2. z carries the point's offset.
  EXPECT_EQ(scaled[0].lines[0].substr(0, 7), "Fe 2 4 ");
}

// Frames of many pieces (a cluster larger than a piece among them) come out
// the same at any number of threads, in every format.
TEST(MovieTool, PiecesInParallelGiveTheSameBytes) {
  temp_dir dir;
  std::vector<std::vector<int>> records;
  // Sizes run from 1 to 20, and 3000 records hold that cycle 150 times: 150 * 210 = 31500 points,
  // the number added to 70000 below.
  for (int i = 0; i < 3000; ++i) records.push_back({i % 100, i % 97, i % 89, i % 5, 1 + i % 20});
  records.push_back({50, 50, 50, 1, 70000});  // more than a piece, placed point by point
  write_file(dir.file("big.txt"), cascade("1e-9", records));
  // Reference bytes, one entry for points and one for spheres. The run with one thread fills them
  // and the runs with 2 and 15 are compared with them.
  std::string first[2];
  for (const char* jobs : {"1", "2", "15"}) {
    for (int spheres = 0; spheres < 2; ++spheres) {
      const std::string base = std::string("m") + jobs + (spheres ? "s" : "p");
      const auto r = run_in(dir, {tool, "-j", jobs, "--format", "extxyz,lammps,movie", "--clusters",
                                  spheres ? "spheres" : "points", base, "big.txt"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      const std::string all = read_file(dir.file(base + ".xyz")) + read_file(dir.file(base + ".lammpstrj")) +
                              read_file(dir.file(base + ".movie"));
      if (first[spheres].empty()) first[spheres] = all;
      // Comparing inside EXPECT_TRUE keeps a failure from printing two movies of many thousand
      // lines, as EXPECT_EQ would.
      EXPECT_TRUE(all == first[spheres]) << "jobs " << jobs;
    }
  }
  const auto frames = xyz_frames(read_file(dir.file("m15p.xyz")));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].count, 70000 + 31500);
  keep_movie(dir.file("m15p.lammpstrj"), "pieces.lammpstrj");
}

// An input large enough to be read in pieces on the threads draws the
// bytes that reading it whole gives (from standard input, read whole
// always), at any number of threads.
// The formats that number nothing (plain XYZ, .movie) are drawn from a
// lone input in the pass that reads it, their count guessed: files whose
// first piece misleads the guess, or holds too many points to draw at once,
// come out the same too.
TEST(MovieTool, AnInputReadInPiecesDrawsAsOneReadWhole) {
  temp_dir dir;
  std::vector<std::vector<int>> small, sizeless_first, huge_first;
  for (int i = 0; i < 40000; ++i) small.push_back({i % 100, i % 97, i % 89, i % 3, 1 + i % 7});
  sizeless_first = small;
  for (int i = 0; i < 12000; ++i) sizeless_first[i][4] = 0;  // the first pieces draw no point
  huge_first = small;
  huge_first[10][4] = 60000;
  write_file(dir.file("small.txt"), cascade("2.5", small));
  write_file(dir.file("sizeless.txt"), cascade("2.5", sizeless_first));
  write_file(dir.file("huge.txt"), cascade("2.5", huge_first));
  // The test means nothing if the input is too small to be split, so its size is asserted to be
  // over 524288 bytes. The other two inputs are no smaller: the size 0 is one digit like those it
  // replaces, and 60000 is longer.
  ASSERT_GT(fs::file_size(dir.file("small.txt")), 512u << 10);
  // Joins whichever movies exist for a base name, since not every format list below writes all
  // three. A movie left from an earlier round would be joined too, hence the removals in the
  // loops.
  const auto drawn = [&](const std::string& base) {
    std::string all;
    for (const char* ext : {".xyz", ".lammpstrj", ".movie"}) {
      if (fs::exists(dir.file(base + ext))) all += read_file(dir.file(base + ext));
    }
    return all;
  };
  for (const char* input : {"small.txt", "sizeless.txt", "huge.txt"}) {
    for (const char* formats : {"extxyz,lammps,movie", "xyz,movie", "movie"}) {
      // The round with "movie" alone does not write these two, and leftovers would enter the
      // comparison. The .movie file needs no removal because all three format lists write it.
      fs::remove(dir.file("whole.xyz"));
      fs::remove(dir.file("whole.lammpstrj"));
      // A shell supplies the redirection: "-" makes the tool read standard input. The quotes keep
      // spaces in the two paths from splitting them.
      const auto whole = run(
          {"/bin/sh", "-c",
           "cd '" + dir.path().string() + "' && '" + tool + "' --format " + formats + " whole - < " + input});
      ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
      for (const char* jobs : {"1", "2", "15"}) {
        fs::remove(dir.file("pieces.xyz"));
        fs::remove(dir.file("pieces.lammpstrj"));
        const auto r = run_in(dir, {tool, "-j", jobs, "--format", formats, "pieces", input});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(drawn("pieces") == drawn("whole")) << input << " " << formats << " jobs " << jobs;
      }
    }
  }
  // A record not valid far into the file: the same message, nothing written.
  std::string text = cascade("2.5", small);
  // Finds the first line end past three quarters of the text and overwrites the five characters
  // after it, the start of a record, so that its x is not a number.
  text.replace(text.find('\n', text.size() * 3 / 4) + 1, 5, "x 1 2");
  write_file(dir.file("bad.txt"), text);
  const auto bad = run_in(dir, {tool, "--format", "xyz,movie", "failed", "bad.txt"});
  EXPECT_EQ(bad.status, 1);
  // rfind with position 0 can match only at the start, so this tests for a prefix without
  // searching the rest of the output.
  EXPECT_EQ(bad.out.rfind("ERROR: bad.txt", 0), 0u) << bad.out;
  // Both formats are drawn in the pass that reads the input, so by the time the bad record is met,
  // frames may already have been produced. Even so, neither movie may appear.
  EXPECT_FALSE(fs::exists(dir.file("failed.xyz")));
  EXPECT_FALSE(fs::exists(dir.file("failed.movie")));
}

TEST(MovieTool, AnnotatedMovieTouchesNoOtherFile) {
  temp_dir dir;
  // movie.movie is the run's own output and gets replaced. The other two are bystanders, one of
  // them with the same extension, and must keep their place.
  for (const char* name : {"old.movie", "movie.movie", "notes.txt"}) write_file(dir.file(name), "old");
  write_file(dir.file("a.txt"), cascade("0.5", {{10, 20, 30, 1, 1}}));
  write_file(dir.file("b.txt"), cascade("1e-7", {{1, 1, 1, 0, 3}, {2, 2, 2, 3, 0}}));
  const auto r = run_in(dir, {tool, "--format", "movie", "movie", "a.txt", "b.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(dir.listing(), "a.txt b.txt movie.movie notes.txt old.movie");
  EXPECT_EQ(read_file(dir.file("old.movie")), "old");
  const std::string text = read_file(dir.file("movie.movie"));
  // The expected text is literal up to the second frame's points, whose bytes are taken from the
  // movie itself. 13 is the length of "red:vacancy " with its line end. Those points are checked
  // only by the count that follows.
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
  // A point of type 1 ends in "2   3" above, and one of type 0 ends in "1   2". Three such lines
  // are the first record's three points; the second record has size 0 and adds none.
  EXPECT_EQ(count_of(text, "\t  1   2\n"), 3u);
  // In another folder, an existing movie is replaced, not appended to.
  fs::create_directory(dir.path() / "out");
  write_file(dir.file("out/m.movie"), "an older movie\n");
  ASSERT_EQ(run_in(dir, {tool, "--format", "movie", "out/m", "a.txt"}).status, 0);
  // The header line occurs once per file, so a second occurrence would mean that the movie had
  // been appended to.
  EXPECT_EQ(count_of(read_file(dir.file("out/m.movie")), "test movie file"), 1u);
  EXPECT_EQ(read_file(dir.file("out/m.movie")).find("older"), std::string::npos);
}

TEST(MovieTool, ExtendedXyzAndLammpsDump) {
  temp_dir dir;
  write_file(dir.file("a.txt"), cascade("0.5", {{1, 2, 3, 2, 2}, {5, 5, 5, 1, 1}}));  // 3 points
  write_file(dir.file("b.txt"), cascade("0.75", {{1, 1, 1, 0, 1}}));                  // 1 point
  const auto r = run_in(dir, {tool, "--format", "extxyz,lammps", "m", "a.txt", "b.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto frames = xyz_frames(read_file(dir.file("m.xyz")));
  ASSERT_EQ(frames.size(), 2u);
  // The box is 100 steps of 3.17, hence 317. The Properties list fixes the column order of the
  // atom lines checked next: after the position come cluster, type, size, radius and transparency.
  EXPECT_EQ(frames[0].comment,
            "Lattice=\"317 0 0 0 317 0 0 0 317\" "
            "Properties=species:S:1:pos:R:3:cluster:I:1:type:I:1:size:I:1:radius:R:1:transparency:R:1 "
            "Time=0.5 lattice_unit=3.17 pbc=\"T T T\"");
  // Cluster 1, type 2, size 2, then the radius and transparency 0. Positions are written with
  // enough digits to recover the double, unlike in the plain XYZ movie.
  EXPECT_EQ(frames[0].lines[0], "Fe 3.17 6.34 12.498279625391401 1 2 2 3.556680923057518 0");
  EXPECT_EQ(frames[0].lines[2], "W 15.85 15.85 18.502552952981745 2 1 1 3.157095609496171 0");
  EXPECT_EQ(frames[1].count, 3);
  // A placeholder sits in the middle of the box, 50 * 3.17 = 158.5, with cluster 0, type -1, size
  // 0, radius 0 and transparency 1. The second frame has one point, so two of these bring it up to
  // 3.
  EXPECT_EQ(frames[1].lines[1], "X 158.5 158.5 158.5 0 -1 0 0 1");  // placeholders, hidden
  const std::string dump = read_file(dir.file("m.lammpstrj"));
  // Cuts the dump before the first atom line, the one with id 1. The timestep is the frame's
  // index, not its time: the frame at 0.5 has step 0 and the one at 0.75 has step 1.
  EXPECT_EQ(dump.substr(0, dump.find("\n1 ")),
            "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n3\nITEM: BOX BOUNDS pp pp pp\n0 317\n0 317\n"
            "0 317\nITEM: ATOMS id type x y z cluster size radius transparency");
  // The second column is the defect type plus 2, so type 2 appears as 4. Type 1 is left for
  // placeholders, as the last line of the second frame shows below.
  EXPECT_NE(dump.find("\n1 4 3.17 6.34 12.498279625391401 1 2 3.556680923057518 0\n"), std::string::npos);
  EXPECT_NE(dump.find("ITEM: TIMESTEP\n1\n"), std::string::npos);
  EXPECT_NE(dump.find("\n3 1 158.5 158.5 158.5 0 0 0 1\n"), std::string::npos);
  keep_movie(dir.file("m.xyz"), "extended.extxyz");
  keep_movie(dir.file("m.lammpstrj"), "dump.lammpstrj");

  // One particle per cluster, with its capture radius.
  ASSERT_EQ(run_in(dir, {tool, "--format=extxyz,lammps", "--clusters", "spheres", "s", "a.txt"}).status, 0);
  const auto spheres = xyz_frames(read_file(dir.file("s.xyz")));
  ASSERT_EQ(spheres[0].count, 2);
  // The sphere is drawn at the record's own position: z is 3 * 3.17 = 9.51 without the offset that
  // a point has. The radius equals the one on this cluster's points above.
  EXPECT_EQ(spheres[0].lines[0], "Fe 3.17 6.34 9.51 1 2 2 3.556680923057518 0");
  keep_movie(dir.file("s.xyz"), "spheres.extxyz");
  keep_movie(dir.file("s.lammpstrj"), "spheres.lammpstrj");
}

// hcp's units, one per axis: the extended XYZ and LAMMPS movies draw each
// axis at its own, the spheres' radii at the cube root of a step's volume;
// the extended XYZ notes the three units; --type-names names species.
TEST(MovieTool, UnitsPerAxisAndTypeNames) {
  temp_dir dir;
  write_file(dir.file("a.txt"), cascade("0.5", {{1, 3, 2, 1, 1}, {4, 6, 1, 2, 1}}));
  const auto r = run_in(
      dir, {tool, "--format", "extxyz,lammps", "--clusters", "spheres", "--lattice", "hcp",
            "--lattice-constant", "3.2", "--c-over-a", "1.5", "--type-names", "1=V,2=I", "s", "a.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One step along each axis for a constant of 3.2 and a ratio of 1.5: 1.6, about 0.924 and 2.4.
  // The expected texts are built from these doubles with to_shortest, so they must be computed to
  // the same last bit as the tool's.
  const double ux = 1.6, uy = std::sqrt(3.0) * 3.2 / 6, uz = 1.5 * 3.2 / 2;
  const auto frames = xyz_frames(read_file(dir.file("s.xyz")));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].comment.find("Lattice=\"160 0 0 0 " + cascade::to_shortest(100 * uy) + " 0 0 0 " +
                                   cascade::to_shortest(100 * uz) + "\""),
            std::string::npos)
      << frames[0].comment;
  EXPECT_NE(frames[0].comment.find(" lattice_unit=\"1.6 " + cascade::to_shortest(uy) + " " +
                                   cascade::to_shortest(uz) + "\" "),
            std::string::npos)
      << frames[0].comment;
  const std::string& line = frames[0].lines[0];
  // The line ends in the radius and a one-digit transparency. Searching back from size - 3 skips
  // the space before that digit and finds the one before the radius, so the text up to there ends
  // with cluster, type and size.
  EXPECT_EQ(line.substr(0, line.rfind(' ', line.size() - 3)), "V " + cascade::to_shortest(1 * ux) + " " +
                                                                  cascade::to_shortest(3 * uy) + " " +
                                                                  cascade::to_shortest(2 * uz) + " 1 1 1");
  // The substring starts with the space before the radius. stod skips it and stops at the next
  // one, leaving the transparency unread.
  const double radius = std::stod(line.substr(line.rfind(' ', line.size() - 3)));
  // The volume of a step is 1.6 * 0.924 * 2.4, about 3.55, so the radius is scaled by about 1.525.
  // The tolerance allows for a different order of rounding.
  EXPECT_NEAR(radius, cascade::capture_radius_of({.type = 1, .points = 1}) * std::cbrt(ux * uy * uz), 1e-12);
  EXPECT_EQ(frames[0].lines[1].substr(0, 2), "I ");
  EXPECT_NE(read_file(dir.file("s.lammpstrj")).find("\n0 " + cascade::to_shortest(100 * uy) + "\n"),
            std::string::npos);
  // Read back in the units it notes: the records it was drawn from.
  const auto again = test_support::run({CASCADE_IMPORT_BIN, dir.file("s.xyz"), "-o", dir.file("again.txt")});
  ASSERT_EQ(again.status, 0) << again.err;
  const std::string back = read_file(dir.file("again.txt"));
  EXPECT_NE(back.find("#\n0.5 100 100 100 "), std::string::npos) << back;
  // Whole-number positions come back although the three axes have different units, so the units
  // noted in the comment are enough to undo the scaling. Types also return as numbers, although
  // the movie names them V and I.
  EXPECT_NE(back.find("\n1 3 2 2 1 1 2 1\n4 6 1 2 1 2 2 1\n"), std::string::npos) << back;
}

// Extended XYZ and LAMMPS numbers read back to the doubles they were made
// from, and placeholders are the only particles with their species and type.
TEST(MovieTool, ExactNumbersAndPlaceholdersOfTheirOwn) {
  temp_dir dir;
  std::string far =
      cascade("1.23456789e-11", {{60000, 60001, 60002, 7, 1}, {3, 3, 3, -1, 1}, {4, 4, 4, 5, 1}});
  // Replaces the 13 characters of the box in the header with a larger one, so that the record near
  // 60000 lies inside it.
  far.replace(far.find(" 100 100 100 "), 13, " 65535 65535 65535 ");
  write_file(dir.file("far.txt"), far);
  // This time and the one in far.txt both round to 1.23457e-11 at six digits. Only longer output
  // keeps them apart in the movie and in the warning.
  write_file(dir.file("near.txt"), cascade("1.23456711e-11", {{1, 1, 1, 1, 1}}));
  write_file(dir.file("big.txt"), cascade("0", {{1, 1, 1, 1, 6}}));
  const auto r = run_in(dir, {tool, "--format", "extxyz", "--clusters", "spheres", "--lattice-constant",
                              "3.1652", "m", "far.txt", "near.txt", "big.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("(time 1.23456711e-11) comes after far.txt (time 1.23456789e-11)"), std::string::npos)
      << r.err;
  const auto frames = xyz_frames(read_file(dir.file("m.xyz")));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_NE(frames[0].comment.find(" Time=1.23456789e-11 "), std::string::npos);
  EXPECT_NE(frames[1].comment.find(" Time=1.23456711e-11 "), std::string::npos);
  std::istringstream first(frames[0].lines[0]);
  std::string species, x, y, z;
  first >> species >> x >> y >> z;
  EXPECT_EQ(species, "Be");  // type 7
  // Exact equality is intended: the text must read back to the very double that the product gives,
  // so a tolerance would hide a lost digit.
  EXPECT_EQ(std::strtod(x.c_str(), nullptr), 60000 * 3.1652) << x;
  EXPECT_EQ(std::strtod(y.c_str(), nullptr), 60001 * 3.1652) << y;
  EXPECT_EQ(std::strtod(z.c_str(), nullptr), 60002 * 3.1652) << z;
  EXPECT_EQ(frames[0].lines[1].substr(0, 3), "Og ");  // type -1
  EXPECT_EQ(frames[0].lines[2].substr(0, 3), "He ");  // type 5
  for (const auto& f : frames) {
    for (const auto& line : f.lines) {
      // Compares two truths, so it fails in either direction: a particle of species X that is not
      // hidden, or a hidden one of another species. The largest frame has three particles, so the
      // other two frames hold two placeholders each.
      EXPECT_EQ(line[0] == 'X', line.substr(line.size() - 2) == " 1") << "placeholder or real: " << line;
    }
  }
  keep_movie(dir.file("m.xyz"), "exact.extxyz");

  // LAMMPS type 1 is the placeholders': a real type -1 cannot be drawn there.
  const auto refused = run_in(dir, {tool, "--format", "lammps", "d", "far.txt"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out,
            "ERROR: far.txt: record 2 has type -1, which no LAMMPS type stands for (defect "
            "types 0 and up are LAMMPS types 2 and up; type 1 is the placeholders'); nothing "
            "was written\n");
  EXPECT_FALSE(fs::exists(dir.path() / "d.lammpstrj"));
}

TEST(MovieTool, FramesInTimeOrder) {
  temp_dir dir;
  // The last file is the only one out of place: 2e-12 belongs between 1e-12 and 1e-11.
  const char* times[] = {"0", "1e-12", "1e-11", "1.1e-11", "2e-12"};
  std::vector<std::string> args = {tool, "m"};
  for (int k = 0; k < 5; ++k) {
    const std::string name = "step-" + std::to_string(k) + ".txt";
    write_file(dir.file(name), cascade(times[k], {{k, k, k, 1, 1}}));
    args.push_back(name);
  }
  const auto warned = run_in(dir, args);
  // Frames out of order are still drawn as given, so this is a warning with status 0.
  EXPECT_EQ(warned.status, 0);
  EXPECT_EQ(warned.err,
            "cascade-movie: warning: step-4.txt (time 2e-12) comes after step-3.txt "
            "(time 1.1e-11) but is earlier; --sort-by-time puts the frames in time order\n");
  // Many out of order: one warning, with their count.
  std::vector<std::string> shuffled = {tool,         "s",          "step-2.txt", "step-1.txt",
                                       "step-4.txt", "step-0.txt", "step-3.txt", "step-1.txt"};
  const auto many = run_in(dir, shuffled);
  EXPECT_EQ(many.status, 0);
  EXPECT_EQ(many.err,
            "cascade-movie: warning: step-1.txt (time 1e-12) comes after step-2.txt (time 1e-11) but is "
            "earlier (as are 2 more files); --sort-by-time puts the frames in time order\n");
  // The option goes in right after the program name, ahead of the output base. The file arguments
  // keep their order, so the sorting is the tool's work.
  args.insert(args.begin() + 1, "--sort-by-time");
  const auto sorted = run_in(dir, args);
  EXPECT_EQ(sorted.err, "");
  std::vector<std::string> comments;
  for (const auto& f : xyz_frames(read_file(dir.file("m.xyz")))) comments.push_back(f.comment);
  EXPECT_EQ(comments,
            (std::vector<std::string>{
                "sim_time = 0 lattice constant = 3.17", "sim_time = 1e-12 lattice constant = 3.17",
                "sim_time = 2e-12 lattice constant = 3.17", "sim_time = 1e-11 lattice constant = 3.17",
                "sim_time = 1.1e-11 lattice constant = 3.17"}));
}

TEST(MovieTool, HugeClustersAreRefusedBeforeAnythingIsWritten) {
  temp_dir dir;
  write_file(dir.file("szm.xyz"), "an earlier movie\n");
  write_file(dir.file("small.txt"), cascade("1", {{1, 1, 1, 1, 1}}));
  // The first record has three pairs and size 7, the second has size 1e9. The default limit thus
  // trips on record 2, and a limit of 5 trips on record 1.
  write_file(dir.file("sz9.txt"), "#\n0 100 100 100 8 8\n1 1 1 3 1 1 2 7 3 0\n2 2 2 2 1 1 2 1e9\n");
  // 3e38 does not fit a 64-bit integer. The message expected below shows the size held at
  // 4611686018427387904, which is 2 to the 62nd.
  write_file(dir.file("sz38.txt"), "#\n0 100 100 100 8 8\n1 1 1 2 1 1 2 3e38\n");
  const std::pair<const char*, const char*> cases[] = {
      {"sz9.txt",
       "ERROR: sz9.txt: record 2: a cluster of size 1000000000 takes the frame past the "
       "100000000 points that --max-points allows; nothing was written\n"},
      {"sz38.txt",
       "ERROR: sz38.txt: record 1: a cluster of size 4611686018427387904 takes the frame "
       "past the 100000000 points that --max-points allows; nothing was written\n"},
  };
  for (const auto& [input, message] : cases) {
    // The small valid input comes first, so the refusal has to happen before its frame reaches the
    // existing movie.
    const auto r = run_in(dir, {tool, "--format", "xyz,movie", "szm", "small.txt", input});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, message);
    EXPECT_EQ(read_file(dir.file("szm.xyz")), "an earlier movie\n");
    EXPECT_FALSE(fs::exists(dir.path() / "szm.movie"));
  }
  const auto limited = run_in(dir, {tool, "--max-points", "5", "szm", "sz9.txt"});
  EXPECT_EQ(limited.status, 1);
  EXPECT_NE(limited.out.find("record 1: a cluster of size 7 takes the frame past the 5 points"),
            std::string::npos)
      << limited.out;
  // A file large enough to be planned in pieces names the record as well.
  std::vector<std::vector<int>> records(30000, {5, 5, 5, 1, 2});
  // Records before this one take 20000 * 2 = 40000 points. With its 9 the frame reaches 40009,
  // past the limit of 40005, while a size of 2 would still fit. Index 20000 is record 20001, as
  // messages count from 1.
  records[20000][4] = 9;
  write_file(dir.file("large.txt"), cascade("3", records));
  const auto large = run_in(dir, {tool, "--max-points", "40005", "szm", "large.txt"});
  EXPECT_EQ(large.status, 1);
  EXPECT_NE(large.out.find("large.txt: record 20001: a cluster of size 9 takes the frame past the 40005"),
            std::string::npos)
      << large.out;
  // With spheres, a huge cluster is one particle.
  EXPECT_EQ(run_in(dir, {tool, "--format", "extxyz", "--clusters", "spheres", "sp", "sz9.txt"}).status, 0);
  EXPECT_EQ(xyz_frames(read_file(dir.file("sp.xyz")))[0].count, 2);
}

TEST(MovieTool, BothFormats) {
  temp_dir dir;
  write_file(dir.file("a.txt"), cascade("2", {{1, 2, 3, 2, 2}}));
  // Naming one input twice is allowed and gives two frames.
  const auto r = run_in(dir, {tool, "--format=both", "out", "a.txt", "a.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  keep_movie(dir.file("out.xyz"), "both_formats.xyz");
  EXPECT_EQ(xyz_frames(read_file(dir.file("out.xyz"))).size(), 2u);
  // Each frame's header line holds this text once. The movie's own header spells it "red:
  // Vacancy", which does not match.
  EXPECT_EQ(count_of(read_file(dir.file("out.movie")), "red:vacancy"), 2u);
}

TEST(MovieTool, RejectedInputLeavesTheMoviesAsTheyWere) {
  temp_dir dir;
  write_file(dir.file("good.txt"), cascade("1", {{1, 1, 1, 1, 1}}));
  const std::string bad = "#\n0 1 1 1 2 2\n1 1 1 1 1 3.5\n";
  write_file(dir.file("bad.txt"), bad);
  ASSERT_EQ(run_in(dir, {tool, "--format", "both", "m", "good.txt"}).status, 0);
  // Both movies exist before the failing run, and their bytes are kept to compare with afterwards.
  const std::string xyz = read_file(dir.file("m.xyz")), movie = read_file(dir.file("m.movie"));
  // Every input is checked, each failure named, and a summary ends the run.
  const auto r =
      run_in(dir, {tool, "--format", "both", "m", "good.txt", "bad.txt", "absent.txt", "good.txt"});
  EXPECT_EQ(r.status, 1);
  // Standard output carries each input's error in argument order; standard error carries the
  // summary. good.txt is given twice and counts twice, which makes 4 files with 2 valid.
  EXPECT_EQ(r.out,
            "ERROR: bad.txt: this file is rejected:\n"
            "ERROR:paramter type(=3.5) is larger than max allowed 3 in Line 1\n"
            "ERROR: absent.txt: cannot open the file: No such file or directory\n");
  EXPECT_EQ(r.err,
            "cascade-movie: 4 files: 2 valid, 1 rejected, 1 not opened; nothing was written\n"
            "  bad.txt: ERROR:paramter type(=3.5) is larger than max allowed 3 in Line 1\n"
            "  absent.txt: ERROR: absent.txt: cannot open the file: No such file or directory\n");
  EXPECT_EQ(read_file(dir.file("bad.txt")), bad);
  EXPECT_EQ(read_file(dir.file("m.xyz")), xyz);
  EXPECT_EQ(read_file(dir.file("m.movie")), movie);
  const auto missing = run_in(dir, {tool, "m", "absent.txt"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "ERROR: absent.txt: cannot open the file: No such file or directory\n");
  EXPECT_EQ(read_file(dir.file("m.xyz")), xyz);
  // The exact listing also shows that no partly written or temporary file stays behind.
  EXPECT_EQ(dir.listing(), "bad.txt good.txt m.movie m.xyz");
}

// The movie would replace these inputs.
TEST(MovieTool, InputsThatAreOutputsAreRefused) {
  temp_dir dir;
  const std::string text = cascade("1", {{1, 1, 1, 1, 1}});
  for (const char* name : {"m.xyz", "m.movie", "m.lammpstrj", "other.movie"})
    write_file(dir.file(name), text);
  // The last case spells the path with "./" while the output is plain m.lammpstrj, so comparing
  // names as text would not find the clash. The message repeats the spelling that the user gave.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{tool, "m", "m.xyz"}, "m.xyz"},
      {{tool, "--format", "movie", "m", "m.movie"}, "m.movie"},
      {{tool, "--format", "lammps", "m", "./m.lammpstrj"}, "./m.lammpstrj"},
  };
  for (const auto& [args, input] : cases) {
    const auto r = run_in(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("ERROR: ") + input +
                         ": it is an input of this run and would be replaced by its movie output; "
                         "nothing was written\n");
  }
  EXPECT_EQ(read_file(dir.file("m.xyz")), text);
  // Other ".movie" files are inputs like any other.
  EXPECT_EQ(run_in(dir, {tool, "--format", "movie", "out", "other.movie"}).status, 0);
  EXPECT_EQ(dir.listing(), "m.lammpstrj m.movie m.xyz other.movie out.movie");
}

// Two movies of one run that are one file through a link would keep only
// the last written: refused before anything is written.
TEST(MovieTool, MoviesThatAreOneFileAreRefused) {
  temp_dir dir;
  write_file(dir.file("in.txt"), cascade("1", {{1, 1, 1, 1, 1}}));
  write_file(dir.file("mv.xyz"), "old\n");
  // The link's target is relative and resolves within the link's own folder, so both outputs lead
  // to the file mv.xyz.
  std::filesystem::create_symlink("mv.xyz", dir.file("mv.lammpstrj"));
  const auto r = run_in(dir, {tool, "--format", "extxyz,lammps", "mv", "in.txt"});
  // A clash between outputs is reported as a usage error with status 2, unlike the status 1 of a
  // rejected or unreadable input.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "cascade-movie: mv.xyz and mv.lammpstrj are one file: the movies would overwrite each "
            "other\nTry 'cascade-movie --help' for more information.\n");
  EXPECT_EQ(read_file(dir.file("mv.xyz")), "old\n");
}

TEST(MovieTool, UsageAndHelp) {
  const auto help = run({tool, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: cascade-movie [OPTIONS] OUTPUT_BASE CASCADE_FILE...", 0), 0u);
  // Each entry is a complete command line that has to be refused for its arguments alone. The
  // status is 2 and not the 1 given for an input that cannot be opened, so the refusal comes
  // before "a" is looked at.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{tool},
        {tool, "out"},
        {tool, "--format", "gif", "o", "a"},
        {tool, "--format"},
        {tool, "--bogus", "o", "a"},
        {tool, "--format", "xyz,extxyz", "o", "a"},
        {tool, "--clusters", "cubes", "o", "a"},
        {tool, "--lattice-constant", "-1", "o", "a"},
        {tool, "--lattice-constant", "1e308", "o", "a"},  // coordinates would be inf
        {tool, "--max-points", "many", "o", "a"},
        {tool, "--lattice", "hcp", "--lattice-constant", "3.2", "--format", "xyz", "o", "a"},  // one factor
        {tool, "--c-over-a", "1.6", "o", "a"},                                                 // not hcp
        {tool, "--lattice-unit", "1,2", "o", "a"},
        {tool, "--type-names", "1=X", "o", "a"}}) {  // the placeholders' species
    const auto r = run(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.out, "");
    // The line end in front of the hint requires a message line before it, so a bare hint would
    // fail.
    EXPECT_NE(r.err.find("\nTry 'cascade-movie --help' for more information.\n"), std::string::npos) << r.err;
  }
  EXPECT_EQ(run({tool, "--version"}).out, std::string("cascade-movie ") + CASCADE_VERSION + "\n");
}

TEST(MovieTool, MovieThatCannotBeWrittenLeavesTheOldOne) {
  temp_dir dir;
  std::vector<std::vector<int>> many;
  for (int i = 0; i < 200; ++i) many.push_back({i, i, i, 2, 20});  // 4000 points, ~100 kB a frame
  write_file(dir.file("a.txt"), cascade("1", many));
  write_file(dir.file("m.xyz"), "the earlier movie\n");
  const auto r = run(std::vector<std::string>{tool, "--format", "both", "m", "a.txt", "a.txt", "a.txt"},
                     {.cwd = dir.path().string(), .in_child = [] {
                        // The limit is set in the child, so the test process can still write its
                        // own files. Three frames of about 100 kB exceed 250000 bytes. Passing the
                        // limit raises SIGXFSZ, which kills a process by default, yet the test
                        // expects an ordinary exit with status 1.
                        const rlimit limit{250000, 250000};
                        ::setrlimit(RLIMIT_FSIZE, &limit);
                      }});
  EXPECT_EQ(r.status, 1);
  // The prefix stops at "m." and so leaves open which of the two movies the error names.
  EXPECT_EQ(r.out.rfind("ERROR: m.", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("cannot write the new content: File too large; the file is left as it was"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(dir.file("m.xyz")), "the earlier movie\n");
  // m.movie did not exist before and must not exist now, and no temporary file may remain.
  EXPECT_EQ(dir.listing(), "a.txt m.xyz");
}

// The XYZ movie (~315 kB) fits the limit, the annotated one (~456 kB) does
// not: neither replaces its old file.
TEST(MovieTool, MoviesReplaceTheirOldFilesAllOrNone) {
  temp_dir dir;
  std::vector<std::vector<int>> many;
  for (int i = 0; i < 200; ++i) many.push_back({i, i, i, 0, 20});
  write_file(dir.file("a.txt"), cascade("1", many));
  write_file(dir.file("m.xyz"), "the earlier movie\n");
  write_file(dir.file("m.movie"), "the earlier movie\n");
  const std::vector<std::string> argv{tool, "--format", "both", "m", "a.txt", "a.txt", "a.txt"};
  const auto r = run(argv, {.cwd = dir.path().string(), .in_child = [] {
                              // The limit lies between the two sizes, so only the second format
                              // fails. That makes the case where one movie is complete and must
                              // still be held back.
                              const rlimit limit{400000, 400000};
                              ::setrlimit(RLIMIT_FSIZE, &limit);
                            }});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("ERROR: m.movie: cannot write the new content: File too large", 0), 0u) << r.out;
  EXPECT_EQ(read_file(dir.file("m.xyz")), "the earlier movie\n");
  EXPECT_EQ(read_file(dir.file("m.movie")), "the earlier movie\n");
  EXPECT_EQ(dir.listing(), "a.txt m.movie m.xyz");
  // The same command without the limit succeeds, and the size checks then confirm that the XYZ
  // movie alone would have fitted. If the format's line length changes, adjust the limit and these
  // bounds together.
  ASSERT_EQ(run(argv, {.cwd = dir.path().string(), .in_child = {}}).status, 0);
  EXPECT_GT(read_file(dir.file("m.xyz")).size(), 300000u);
  EXPECT_LT(read_file(dir.file("m.xyz")).size(), 400000u);
}

// Signalled at any moment, a run of three formats leaves the three old
// movies or the three new ones, never a mixture, and no new file behind.
TEST(MovieTool, SignalsLeaveAllOldMoviesOrAllNewOnes) {
  temp_dir dir;
  std::vector<std::vector<int>> many;
  for (int i = 0; i < 300; ++i) many.push_back({i, i, i, 0, 20});
  write_file(dir.file("a.txt"), cascade("1", many));
  const std::vector<std::string> argv{tool, "--format", "xyz,movie,lammps", "m", "a.txt"};
  ASSERT_EQ(run(argv, {.cwd = dir.path().string(), .in_child = {}}).status, 0);
  const std::string names[] = {"m.xyz", "m.movie", "m.lammpstrj"};
  std::vector<std::string> fresh;
  // These bytes are what a finished run leaves. Comparing them later relies on equal input giving
  // equal output.
  for (const auto& name : names) fresh.push_back(read_file(dir.file(name)));
  const auto started = std::chrono::steady_clock::now();
  // The second run is the one timed. It replaces existing movies, as the signalled runs below do.
  ASSERT_EQ(run(argv, {.cwd = dir.path().string(), .in_child = {}}).status, 0);
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  int mixed = 0, killed = 0;
  for (int trial = 0; trial < 120; ++trial) {
    // Old content is put back before each trial, so afterwards each file shows whether this trial
    // replaced it.
    for (const auto& name : names) write_file(dir.file(name), "old\n");
    std::vector<std::string> in_dir = argv;
    // No working folder is passed to run_while, so input and output get full paths. The indexes 3
    // and 4 follow the order of argv and must change with it.
    in_dir[4] = dir.file("a.txt");
    in_dir[3] = dir.file("m");
    const auto r =
        test_support::run_while(in_dir, took * trial / 100, [](pid_t pid) { ::kill(pid, SIGTERM); });
    killed += r.signal != 0;
    int fresh_count = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      const std::string now = read_file(dir.file(names[k]));
      // Stops at the first file that is neither old nor complete, such as one cut short. Passing
      // it means that each file counted below is one or the other.
      ASSERT_TRUE(now == "old\n" || now == fresh[k]) << names[k] << " is neither movie";
      fresh_count += now == fresh[k];
    }
    // One or two new movies out of three is a mixture; none or all three is allowed.
    mixed += fresh_count != 0 && fresh_count != 3;
    ASSERT_EQ(dir.listing(), "a.txt m.lammpstrj m.movie m.xyz") << "trial " << trial;
  }
  EXPECT_EQ(mixed, 0);
  // How many runs the signal ended depends on the machine's timing, so the number is recorded with
  // the results and not asserted.
  RecordProperty("killed", killed);
}

}  // namespace

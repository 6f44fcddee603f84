// cascade-import run on real files: movies cascade-movie drew import back
// to the cascades they were drawn from, compressed or not; every refusal
// names the file, the frame and the line, and leaves no file written.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <cascade/base/number_text.hpp>
#include <cascade/conversion/cascade_reader.hpp>

#include "support/generated_cascade.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::run;
using test_support::temp_dir;
using test_support::write_file;

// The tools run as separate processes by these paths, which the build passes in as macros. The
// checks therefore see what a user would: exit status, error text and the files left on disk.
const std::string import_bin = CASCADE_IMPORT_BIN;
const std::string movie = CASCADE_MOVIE_BIN;
const std::string convert = CASCADE_CONVERT_BIN;

// The part of a record that a trip through a movie has to bring back. The defaulted equality lets
// whole vectors be compared at once, so the order of the records counts as well as their contents.
struct drawn {
  std::array<std::uint16_t, 3> pos;
  std::int64_t type, size;
  bool operator==(const drawn&) const = default;
};

// Position, type and size of each record of the cascade file at `path`.
std::vector<drawn> records_of(const std::string& path) {
  const cascade::read_outcome read = cascade::read_cascade_file(path);
  // The function returns a value, so a failed read cannot stop the test with an ASSERT. It is
  // recorded here and an empty vector goes back, which means that two unreadable files compare
  // equal but the test still fails.
  EXPECT_TRUE(read.ok()) << (read.ok() ? "" : cascade::message(read.error()));
  std::vector<drawn> records;
  if (!read.ok()) return records;
  for (const cascade::defect_class& d : read->defect) {
    // Parameter 1 is the type and parameter 2 the size, at indexes 0 and 1. Neither index is
    // checked, so the file must have at least two parameters per record.
    records.push_back(
        {d.pos, static_cast<std::int64_t>(d.params[0]), static_cast<std::int64_t>(d.params[1])});
  }
  return records;
}

// Each sphere stands for a whole cluster, so no cutoff is needed and every record must come back
// exactly. Three cascades drawn into one movie give three frames, in the order of the arguments.
TEST(ImportTool, MoviesOfSpheresImportBackToTheirCascades) {
  const temp_dir dir;
  std::vector<std::string> cascades;
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    cascades.push_back(dir.file(std::string("c").append(std::to_string(seed)).append(".txt")));
    // The record counts are 300, 600 and 900, and the seeds differ, so a frame written under
    // another frame's number would not match its cascade.
    test_support::write_generated_cascade(cascades.back(),
                                          {.records = 300 * seed, .seed = seed, .max_size = 60});
  }
  for (const std::string format : {"extxyz", "lammps"}) {
    SCOPED_TRACE(format);
    std::vector<std::string> movie_args{movie, "--format", format, "--clusters", "spheres", dir.file("m")};
    movie_args.insert(movie_args.end(), cascades.begin(), cascades.end());
    ASSERT_EQ(run(movie_args).status, 0);
    const std::string drawn_movie = dir.file(format == "lammps" ? "m.lammpstrj" : "m.xyz");
    // The shell is needed only for the redirection. The single quotes keep the path one word, and
    // -c leaves the plain movie in place to be imported first.
    ASSERT_EQ(run({"/bin/sh", "-c", "gzip -c '" + drawn_movie + "' > '" + drawn_movie + ".gz'"}).status, 0);
    for (const std::string& input : {drawn_movie, drawn_movie + ".gz"}) {
      // Both inputs write to the same names, so the run on the .gz file replaces the results of
      // the plain one. The comparison below happens inside this loop, so each set is checked
      // before it is replaced.
      const auto r = run({import_bin, input, "-o", dir.file(format + "-%02d.txt")});
      ASSERT_EQ(r.status, 0) << r.err;
      for (std::size_t k = 0; k < cascades.size(); ++k) {
        // The leading zero is put in by hand to match %02d, which holds for frame numbers below
        // 10: frame 2 of the extxyz movie is extxyz-02.txt.
        const std::string back = dir.file(format + "-0" + std::to_string(k) + ".txt");
        EXPECT_EQ(records_of(back), records_of(cascades[k])) << back;
        EXPECT_EQ(run({convert, "--check", back}).status, 0);
      }
    }
  }
  // extxyz keeps the start time, and the comments say where they came from.
  const std::string text = read_file(dir.file("extxyz-01.txt"));
  // The comment names the .gz file because that import ran last over the same output names.
  EXPECT_NE(text.find("imported by cascade-import from " + dir.file("m.xyz.gz") + ", frame 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("#\n1e-07 65536 65536 65536 3 3\n"), std::string::npos) << text.substr(0, 200);
}

// Without spheres each cluster is drawn as a cloud of points, so the importer has to group them
// again. The cutoff counts in lattice units: 6 bridges the points of one cloud, while the nearest
// centres, 20 20 20 and 199 199 199 across the boundary, are about 36 apart.
TEST(ImportTool, PointCloudsJoinBackIntoTheirClustersWithACutoff) {
  const temp_dir dir;
  // Clusters far apart: each cloud joins into one record of its type and size.
  write_file(dir.file("c.txt"),
             "clouds\n#\n2.5 200 200 200 2 2\n"
             "20 20 20 2 1 1 2 1\n60 20 20 2 1 2 2 9\n100 100 20 2 1 1 2 30\n"
             "199 199 199 2 1 2 2 4\n150 20 150 2 1 0 2 12\n");
  for (const std::string format : {"extxyz", "lammps"}) {
    SCOPED_TRACE(format);
    ASSERT_EQ(run({movie, "--format", format, dir.file("p"), dir.file("c.txt")}).status, 0);
    const std::string input = dir.file(format == "lammps" ? "p.lammpstrj" : "p.xyz");
    const auto r = run({import_bin, "--cluster-cutoff", "6", input, "-o", dir.file("back.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<drawn> back = records_of(dir.file("back.txt"));
    const std::vector<drawn> original = records_of(dir.file("c.txt"));
    ASSERT_EQ(back.size(), original.size());
    for (std::size_t k = 0; k < back.size(); ++k) {
      // Records are paired by index, so the joined clusters must also come out in the order they
      // were drawn. Type 0 is among them and must survive as a type of its own.
      EXPECT_EQ(back[k].type, original[k].type);
      EXPECT_EQ(back[k].size, original[k].size);
      for (int a = 0; a < 3; ++a) {
        const int apart = std::abs(int{back[k].pos[a]} - int{original[k].pos[a]});
        // The distance is taken the short way round the box of 200. The cluster at 199 may come
        // back at site 1: apart is 198, and 200 - 198 = 2 is within the limit of 4.
        EXPECT_LE(std::min(apart, 200 - apart), 4) << "record " << k;  // a point of its cloud
      }
    }
  }
}

TEST(ImportTool, LargeFramesReadInPiecesGiveTheSameBytes) {
  // Point clouds (a cloud's size counts once, also when a piece's end cuts
  // it) and placeholders in frames long enough to be read on threads; a
  // refusal and a cut are found where one thread finds them.
  const temp_dir dir;
  // The small cascade is drawn first and the big one second, so frame 0 is small.txt and frame 1
  // is big.txt. The file names ending in 1-1.txt below are therefore the big frame as read with
  // -j15.
  test_support::write_generated_cascade(dir.file("big.txt"), {.records = 4000, .seed = 5, .max_size = 30});
  test_support::write_generated_cascade(dir.file("small.txt"), {.records = 10, .seed = 6, .max_size = 30});
  for (const std::string format : {"extxyz", "lammps"}) {
    SCOPED_TRACE(format);
    ASSERT_EQ(
        run({movie, "--format", format, dir.file("p"), dir.file("small.txt"), dir.file("big.txt")}).status,
        0);
    const std::string input = dir.file(format == "lammps" ? "p.lammpstrj" : "p.xyz");
    std::string outputs[2];
    for (int k = 0; k < 2; ++k) {
      const auto r = run({import_bin, k == 0 ? "-j1" : "-j15", "--cluster-cutoff", "20", input, "-o",
                          dir.file(format + std::to_string(k) + "-%d.txt")});
      ASSERT_EQ(r.status, 0) << r.err;
      outputs[k] = read_file(dir.file(format + std::to_string(k) + "-0.txt")) +
                   read_file(dir.file(format + std::to_string(k) + "-1.txt"));
    }
    // The comparison takes in the comment lines too, so nothing written there may depend on the
    // number of threads.
    EXPECT_EQ(outputs[0], outputs[1]);
    // The sizes of the big frame's clouds add up to the cascade's.
    std::int64_t sizes = 0, expected = 0;
    // Only the sums are compared, not the records: clusters closer than the cutoff of 20 may join
    // into one, which changes the number of records but not the total size.
    for (const drawn& d : records_of(dir.file(format + "1-1.txt"))) sizes += d.size;
    for (const drawn& d : records_of(dir.file("big.txt"))) expected += d.size;
    EXPECT_EQ(sizes, expected);
    // A bad line deep in the first frame's placeholders, and a cut short file.
    std::string text = read_file(input);
    // The search for a line end starts a quarter of the way in, and the text goes in just after
    // it. The extra line is therefore a line of its own and does not damage its neighbours.
    const std::size_t bad = text.find('\n', text.size() / 4);
    std::string broken = text;
    broken.insert(bad + 1, "x\n");
    write_file(dir.file("broken"), broken);
    // The cut falls just after the last line break at or before three quarters of the text. The
    // file ends with a whole line, so what is refused is the missing atoms and not a broken last
    // line.
    write_file(dir.file("cut"), text.substr(0, text.rfind('\n', text.size() * 3 / 4) + 1));
    for (const char* name : {"broken", "cut"}) {
      const auto one = run({import_bin, "-j1", dir.file(name), "-o", dir.file("x-%d.txt")});
      const auto many = run({import_bin, "-j15", dir.file(name), "-o", dir.file("x-%d.txt")});
      EXPECT_EQ(one.status, 1);
      // Both runs read the same path, so the messages can be compared whole, including the line
      // number. A thread that counted lines only from the start of its own piece would show up
      // here.
      EXPECT_EQ(one.err, many.err);
      EXPECT_NE(one.err.find(std::string(name) == "cut" ? "it is cut short" : " fields, and "),
                std::string::npos)
          << one.err;
    }
  }
}

// A particle line is read in one pass where it is plain; one with a sign,
// a number past a double's range, a field too few or too many, or a value
// that is not what its column holds is read again field by field, which
// takes it as before or says what is wrong with it.
TEST(ImportTool, ParticleLinesOutOfTheOrdinaryAreReadOrRefusedByTheirFields) {
  const std::string head =
      "2\nLattice=\"31.7 0 0 0 31.7 0 0 0 31.7\" "
      "Properties=species:S:1:pos:R:3:type:I:1:size:I:1:cluster:I:1\n";
  const std::string second = "V 6.34 0 0 2 5 2\n";
  // The first record is what 3.17 0 0 1 2 gives (site 1, type 1, size 2), the second what the line
  // after it gives (6.34 / 3.17 = site 2, type 2, size 5). That second line also shows that
  // reading goes on correctly after the odd one.
  const std::vector<drawn> plain{{{1, 0, 0}, 1, 2}, {{2, 0, 0}, 2, 5}};
  struct line_case {
    std::string line;
    std::string refusal;  // empty: read as `plain` (a placeholder: its second record alone)
  };
  // The two ends of a double's range differ: 1e-400 is too small and reads as zero, while 1e400 is
  // too large and is refused. A cluster of 0 marks a placeholder, which is dropped before its
  // position matters, so even junk passes there.
  const line_case cases[] = {
      {"V 3.17 0 0 1 2 1", ""},
      {"V\t+3.17  0 0 +1 +2 +1 ", ""},
      {"V 3.17 1e-400 -0 1 2 1", ""},
      {"V junk 0 0 1 2 0", ""},
      {"V 3.17 0 0 1 2", ":3: frame 0: particle 1 has 6 fields, and Properties names 7"},
      {"V 3.17 0 0 1 2 1 9", ":3: frame 0: particle 1 has 8 fields, and Properties names 7"},
      {"V 3.17x 0 0 1 2 1", ":3: frame 0: particle 1: its position is not three numbers"},
      {"V inf 0 0 1 2 1", ":3: frame 0: particle 1: its position is not three numbers"},
      {"V 3.17 0 1e400 1 2 1", ":3: frame 0: particle 1: its position is not three numbers"},
      {"V 3.17 0 0 1.5 2 1", ":3: frame 0: particle 1: its type is not an integer"},
      {"V 3.17 0 0 99999999999 2 1", ":3: frame 0: particle 1: its type is not an integer"},
      {"V 3.17 0 0 1 -2 1", ":3: frame 0: particle 1: its size is not a count"},
      {"V 3.17 0 0 1 2 -1", ":3: frame 0: particle 1: its cluster is not a record number"},
  };
  const temp_dir dir;
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.line);
    write_file(dir.file("in.xyz"), head + c.line + "\n" + second);
    const auto r = run({import_bin, dir.file("in.xyz"), "-o", dir.file("out.txt")});
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.find("ERROR: " + dir.file("in.xyz") + c.refusal), 0u) << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    // The last character tells a placeholder apart, which works because no other accepted line
    // here ends in 0. An accepted case whose cluster number ends in 0, such as 10, would be taken
    // for one.
    const bool placeholder = c.line.back() == '0';
    EXPECT_EQ(records_of(dir.file("out.txt")), placeholder ? std::vector<drawn>{plain[1]} : plain);
  }
}

// The pieces of a large frame cover the bytes its first lines' length
// foretells; where its later lines are longer, they grow to hold them all,
// and the frames after it are read as they stand.
TEST(ImportTool, AFrameWhoseLinesGrowLongerIsReadWholeInPieces) {
  const temp_dir dir;
  std::string text;
  for (const int atoms : {30000, 40}) {
    text += "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n" + std::to_string(atoms) +
            "\nITEM: BOX BOUNDS pp pp pp\n0 317\n0 317\n0 317\nITEM: ATOMS id type x y z\n";
    for (int i = 0; i < atoms; ++i) {
      // The first 3000 lines are short, and later ones carry 60 more zeros. std::to_string always
      // prints six decimals, so the zeros fall behind the decimal point and change the length of
      // the line but not its value.
      const std::string x = std::to_string(3.17 * (i % 97)), pad = i < 3000 ? "" : std::string(60, '0');
      // Each atom gets a site of its own, up to 96 along x and y in a box of 100. Neighbours one
      // site apart are 1, 97 or 9409 atoms apart in the list, all odd numbers, so their types
      // differ and a cutoff of 1 joins none of them.
      text += std::to_string(i + 1) + " " + std::to_string(1 + i % 2) + " " + x + pad + " " +
              std::to_string(3.17 * (i / 97 % 97)) + " " + std::to_string(3.17 * (i / 9409)) + "\n";
    }
  }
  write_file(dir.file("in.dump"), text);
  std::string outputs[2];
  for (int k = 0; k < 2; ++k) {
    const auto r = run({import_bin, k == 0 ? "-j1" : "-j15", "--cluster-cutoff", "1", dir.file("in.dump"),
                        "-o", dir.file(std::to_string(k) + "-%d.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    outputs[k] =
        read_file(dir.file(std::to_string(k) + "-0.txt")) + read_file(dir.file(std::to_string(k) + "-1.txt"));
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  // The short second frame starts where the long one really ends. If the pieces stopped early or
  // ran on, its 40 atoms would not come back as 40 separate records.
  EXPECT_EQ(records_of(dir.file("1-1.txt")).size(), 40u);
}

TEST(ImportTool, EveryFrameOfARunHasTheRunsNtypes) {
  // An empty frame, one of type 1, then (in a second input) types up to 5:
  // the earlier frames are written again with ntypes 5 and their records
  // given parameters 3 to 5 (0); --ntypes keeps what is given.
  const temp_dir dir;
  const auto frame = [](const std::string& time, const std::string& atoms) {
    // The atom count is the number of line breaks, so each atom line passed in must end with one.
    // An empty string gives a valid frame of 0 atoms.
    const std::size_t n = static_cast<std::size_t>(std::count(atoms.begin(), atoms.end(), '\n'));
    return "ITEM: TIMESTEP\n0\nITEM: TIME\n" + time + "\nITEM: NUMBER OF ATOMS\n" + std::to_string(n) +
           "\nITEM: BOX BOUNDS pp pp pp\n0 31.7\n0 31.7\n0 31.7\nITEM: ATOMS id type x y z\n" + atoms;
  };
  write_file(dir.file("a.dump"), frame("0", "") + frame("1", "1 1 3.17 0 0\n"));
  write_file(dir.file("b.dump"), frame("2", "1 5 0 3.17 0\n2 2 0 0 3.17\n"));
  const auto r = run({import_bin, dir.file("a.dump"), dir.file("b.dump"), "-o", dir.file("f%d.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto data_of = [&](const std::string& name) {
    const std::string text = read_file(dir.file(name));
    // The comment lines hold paths and options that differ from run to run. The cut is made after
    // the hash line that ends them, leaving the header and the records.
    return text.substr(text.find("#\n") + 2);
  };
  EXPECT_EQ(data_of("f0.txt"), "0 10 10 10 5 5\n");
  // After the position and the pair count 5 come index and value pairs: parameter 1 is the type 1,
  // parameter 2 the size 1, and 3 to 5 are filled with 0. The 5 comes from the type 5 that appears
  // only in the second input.
  EXPECT_EQ(data_of("f1.txt"), "1 10 10 10 5 5\n1 0 0 5 1 1 2 1 3 0 4 0 5 0\n");
  EXPECT_EQ(data_of("f2.txt"), "2 10 10 10 5 5\n0 1 0 5 1 5 2 1 3 0 4 0 5 0\n0 0 1 5 1 2 2 1 3 0 4 0 5 0\n");
  for (const std::string name : {"f0.txt", "f1.txt", "f2.txt"})
    EXPECT_EQ(run({convert, "--check", dir.file(name)}).status, 0) << name;
  // The run succeeds although b.dump holds a type 5: a given ntypes allows types up to one above
  // itself, as the refusals further down show with 3 for ntypes 2.
  ASSERT_EQ(
      run({import_bin, dir.file("a.dump"), dir.file("b.dump"), "--ntypes", "4", "-o", dir.file("g%d.txt")})
          .status,
      0);
  EXPECT_EQ(data_of("g1.txt"), "1 10 10 10 4 4\n1 0 0 4 1 1 2 1 3 0 4 0\n");
}

TEST(ImportTool, TypeMapsAndPlainDumpsOfOtherPrograms) {
  const temp_dir dir;
  // A LAMMPS dump of a defect analysis, scaled coordinates, origin off zero.
  write_file(dir.file("ws.dump"),
             "ITEM: TIMESTEP\n500\nITEM: TIME\n0.25\nITEM: NUMBER OF ATOMS\n3\n"
             "ITEM: BOX BOUNDS pp pp pp\n-15.85 15.85\n-15.85 15.85\n0 31.7\n"
             "ITEM: ATOMS id type xs ys zs c_occ\n1 1 0.5 0.5 0.1 0\n2 2 0.6 0.5 0.1 2\n3 2 0.9999 0 0 2\n");
  // Scaled coordinates are fractions of the box counted from its low edge: 0.5 * 31.7 / 3.17 is
  // site 5, whatever the origin. The third atom's 0.9999 gives 9.999, which rounds to site 10 and
  // wraps to 0.
  auto r = run({import_bin, dir.file("ws.dump"), "--type-map", "1=1,2=2", "-o", dir.file("ws.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole file is compared here, so the wording of the comments is fixed too. The lattice
  // constant 3.17 is listed although it was not given, and without a size column each record has
  // size 1.
  EXPECT_EQ(read_file(dir.file("ws.txt")),
            "imported by cascade-import from " + dir.file("ws.dump") +
                ", frame 0\noptions: --lattice-constant 3.17 --type-map 1=1,2=2\n"
                "lattice unit 3.17 Angstrom, counted from -15.85 -15.85 0\n#\n"
                "0.25 10 10 10 2 2\n5 5 1 2 1 1 2 1\n6 5 1 2 1 2 2 1\n0 0 0 2 1 2 2 1\n");
  // Species mapped in extended XYZ, without a type column; Time and ntypes.
  write_file(dir.file("ws.xyz"),
             "2\nLattice=\"31.7 0 0 0 31.7 0 0 0 31.7\" Properties=species:S:1:pos:R:3 Time=3\n"
             "V 0 0 0\nI 3.17 -3.17 0\n");
  // The coordinate -3.17 is site -1, which wraps to 9 in a box of 10. The start time 3 comes from
  // the Time key of the comment line.
  r = run(
      {import_bin, dir.file("ws.xyz"), "--type-map", "V=1,I=2", "--ntypes", "4", "-o", dir.file("x.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(dir.file("x.txt"))
                .find("#\n3 10 10 10 4 4\n0 0 0 4 1 1 2 1 3 0 4 0\n1 9 0 4 1 2 2 1 3 0 4 0\n"),
            std::string::npos)
      << read_file(dir.file("x.txt"));
  // --position-columns: the sites a fix store/state kept, not where the atoms went.
  write_file(
      dir.file("ref.dump"),
      "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n1\nITEM: BOX BOUNDS pp pp pp\n0 31.7\n0 31.7\n0 31.7\n"
      "ITEM: ATOMS id type x y z f_ref[1] f_ref[2] f_ref[3]\n1 1 4.9 1.2 0.4 6.34 3.17 0\n");
  write_file(dir.file("ref.xyz"),
             "1\nLattice=\"31.7 0 0 0 31.7 0 0 0 31.7\" Properties=species:S:1:pos:R:3:ref:R:3:type:I:1\n"
             "Fe 4.9 1.2 0.4 6.34 3.17 0 1\n");
  for (const auto& [input, names] :
       {std::pair{"ref.dump", "f_ref[1],f_ref[2],f_ref[3]"}, std::pair{"ref.xyz", "ref[1],ref[2],ref[3]"}}) {
    // The plain coordinates 4.9 1.2 0.4 would round to site 2 0 0, while the named columns 6.34
    // 3.17 0 give 2 1 0. The expected record can only come from the named columns.
    r = run({import_bin, dir.file(input), "--position-columns", names, "-o", dir.file("ref.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(dir.file("ref.txt")).find("\n2 1 0 2 1 1 2 1\n"), std::string::npos)
        << read_file(dir.file("ref.txt"));
  }
  // Three well-formed names, one of which the file lacks, can be judged only after reading the
  // input and give status 1. The list of two names below is wrong whatever the file holds and
  // gives status 2.
  r = run({import_bin, dir.file("ref.xyz"), "--position-columns", "ref[1],ref[2],ref[4]", "-o",
           dir.file("no.txt")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(":2: frame 0: its Properties hold no ref[4] column, which --position-columns names"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(
      run({import_bin, dir.file("ref.xyz"), "--position-columns", "a,b", "-o", dir.file("no.txt")}).status,
      2);
  // --type-column and --size-column: a LAMMPS analysis's variables, or
  // extended XYZ properties of other names; a column not there is named.
  write_file(
      dir.file("kinds.dump"),
      "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n2\nITEM: BOX BOUNDS pp pp pp\n0 31.7\n0 31.7\n0 31.7\n"
      "ITEM: ATOMS id type v_kind x y z v_count\n1 1 1 0 0 0 1\n2 1 2 3.17 0 0 2\n");
  write_file(dir.file("kinds.xyz"),
             "2\nLattice=\"31.7 0 0 0 31.7 0 0 0 31.7\" Properties=species:S:1:pos:R:3:kind:I:1:n:I:1\n"
             "Fe 0 0 0 1 1\nFe 3.17 0 0 2 2\n");
  for (const auto& [input, type, size] :
       {std::tuple{"kinds.dump", "v_kind", "v_count"}, std::tuple{"kinds.xyz", "kind", "n"}}) {
    // The second atom tells the columns apart: its ordinary type is 1 in the dump, and the named
    // columns give it type 2 and size 2.
    r = run(
        {import_bin, dir.file(input), "--type-column", type, "--size-column", size, "-o", dir.file("k.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(dir.file("k.txt")).find("#\n0 10 10 10 2 2\n0 0 0 2 1 1 2 1\n1 0 0 2 1 2 2 2\n"),
              std::string::npos)
        << read_file(dir.file("k.txt"));
    r = run({import_bin, dir.file(input), "--type-column", "v_other", "-o", dir.file("k.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("hold no v_other"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("which --type-column names"), std::string::npos) << r.err;
  }
  // --time-zero takes the time LAMMPS counted on from, every digit kept.
  write_file(dir.file("late.dump"),
             "ITEM: TIMESTEP\n9\nITEM: TIME\n1234567.123456789\nITEM: NUMBER OF ATOMS\n1\n"
             "ITEM: BOX BOUNDS pp pp pp\n0 31.7\n0 31.7\n0 31.7\nITEM: ATOMS id type x y z\n1 1 0 0 0\n");
  r = run({import_bin, dir.file("late.dump"), "--time-zero", "1234000", "-o", dir.file("late.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected time is calculated with the same subtraction in doubles. A literal 567.123456789
  // could differ in its last digits, because the difference carries the rounding of the larger
  // number.
  EXPECT_NE(read_file(dir.file("late.txt"))
                .find("\n#\n" + cascade::to_shortest(1234567.123456789 - 1234000) + " 10 10 10 1 2\n"),
            std::string::npos)
      << read_file(dir.file("late.txt"));
  // Far outside the cell but within a double's exact sites: wrapped exactly
  // (3.17e12 + 9.51 Angstrom is site 1e12 + 3, which is 3 in a box of 10).
  write_file(dir.file("far.xyz"),
             "1\nLattice=\"31.7 0 0 0 31.7 0 0 0 31.7\" Properties=species:S:1:pos:R:3\n"
             "V 3170000000009.51 -31.7 0\n");
  // The y coordinate is wrapped as well: -31.7 is site -10, a whole box below zero, and so becomes
  // 0.
  r = run({import_bin, dir.file("far.xyz"), "--type-map", "V=1", "-o", dir.file("far.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(dir.file("far.txt")).find("#\n0 10 10 10 1 2\n3 0 0 2 1 1 2 1\n"), std::string::npos)
      << read_file(dir.file("far.txt"));
}

// A dump frame of `atoms` atoms whose particle line `at` (1-based) is `odd`.
std::string many_atoms(int atoms, int at, const std::string& odd) {
  std::string dump = "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n" + std::to_string(atoms) +
                     "\nITEM: BOX BOUNDS pp pp pp\n0 317\n0 317\n0 317\nITEM: ATOMS id type x y z\n";
  for (int k = 1; k <= atoms; ++k) {
    dump += k == at ? odd : std::to_string(k) + " 1 " + std::to_string(3.17 * (k % 100)) + " 0 0";
    dump += '\n';
  }
  return dump;
}

// An extended XYZ frame of one particle of species `species`.
std::string xyz_of_species(const std::string& species) {
  // There is no type column, so the species must be mapped by --type-map. The text is put in as it
  // stands, so it may hold control bytes, but a space in it would split it into two fields.
  return "1\nLattice=\"31.7 0 0 0 31.7 0 0 0 31.7\" Properties=species:S:1:pos:R:3\n" + species + " 0 0 0\n";
}

TEST(ImportTool, RefusalsNameTheFileFrameAndLineAndWriteNothing) {
  // The frame is ten lines long and its last line is 10 bytes, which the line numbers below rely
  // on. Two frames less 10 bytes leave 19 lines and no atom in frame 1, hence ":19:" and "0 of its
  // 1 atoms".
  const std::string good_frame =
      "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n1\nITEM: BOX BOUNDS pp pp pp\n0 31.7\n0 31.7\n0 31.7\n"
      "ITEM: ATOMS id type x y z\n1 1 0 0 0\n";
  struct refusal {
    const char* name;
    std::string content;
    std::vector<std::string> options;
    // The part of the error that is looked for. Where it starts with a colon and a number, that is
    // the line in the input; 1 is used for faults of the frame as a whole, such as a cluster or a
    // cutoff.
    std::string says;
  };
  // Some inputs sit just past a limit. In "outside" 220000 / 3.17 is about site 69400, and the box
  // is wide enough that it does not wrap back. In "ring" three atoms fill a box of 9.51 / 3.17 = 3
  // sites, so the last links to the first. In "size past a float" the last two defects are one
  // site apart and join to 20000000, above 16777216, beyond which a float cannot hold every whole
  // number.
  const refusal cases[] = {
      {"triclinic",
       "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n1\nITEM: BOX BOUNDS xy xz yz pp pp pp\n0 10 1\n",
       {},
       ":5: frame 0: the box is triclinic (xy xz yz pp pp pp)"},
      {"oblique",
       "1\nLattice=\"10 1 0 0 10 0 0 0 10\" Properties=species:S:1:pos:R:3:type:I:1\nFe 0 0 0 1\n",
       {},
       ":2: frame 0: its cell is not orthogonal"},
      {"no positions",
       "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n1\nITEM: BOX BOUNDS pp pp pp\n0 31.7\n0 31.7\n0 31.7\n"
       "ITEM: ATOMS id type q\n1 1 0\n",
       {},
       ":9: frame 0: the ATOMS columns hold no positions"},
      {"cut short",
       good_frame + good_frame.substr(0, good_frame.size() - 10),
       {},
       ":19: frame 1: the file ends after 0 of its 1 atoms: it is cut short"},
      // The cutoff as it was given, not in 300 digits.
      {"cutoff past the box",
       good_frame,
       {"--cluster-cutoff", "1e300"},
       ":1: frame 0: the cluster cutoff 1e+300 is not less than half the box (10 10 10)"},
      // Once hung: the item passed over was put back at the end of the input.
      {"ends in an item passed over",
       "ITEM: TIMESTEP\n0\nITEM: UNITS\nmetal\n",
       {},
       ":4: frame 0: the file ends before ITEM: ATOMS: it is cut short"},
      {"outside",
       "1\nLattice=\"300000 0 0 0 31.7 0 0 0 31.7\" Properties=species:S:1:pos:R:3:type:I:1\n"
       "Fe 220000 0 0 1\n",
       {},
       ":3: frame 0: particle 1 lies at a lattice coordinate outside 0..65535"},
      {"far outside",
       "1\nLattice=\"31.7 0 0 0 31.7 0 0 0 31.7\" Properties=species:S:1:pos:R:3:type:I:1\nFe 1e19 0 0 1\n",
       {},
       ":3: frame 0: particle 1 lies at a lattice coordinate outside 0..65535"},
      {"unknown", "x y z\n1 2 3\n", {}, ": it is neither a LAMMPS text dump"},
      {"unmapped",
       good_frame,
       {"--type-map", "2=1"},
       ":10: frame 0: atom 1 has LAMMPS type 1, which --type-map"},
      {"two frames", good_frame + good_frame, {}, "frame 1: a second frame, and -o names one file"},
      {"ring",
       "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n3\nITEM: BOX BOUNDS pp pp pp\n0 9.51\n0 31.7\n0 31.7\n"
       "ITEM: ATOMS id type x y z\n1 1 0 0 0\n2 1 3.17 0 0\n3 1 6.34 0 0\n",
       {"--cluster-cutoff", "1"},
       ":1: frame 0: the cluster of defect 1 links to itself across the periodic box"},
      {"size past a float",
       "3\nLattice=\"31.7 0 0 0 31.7 0 0 0 31.7\" Properties=species:S:1:pos:R:3:type:I:1:size:I:1\n"
       "V 0 0 0 1 1\nV 15.85 0 0 1 10000000\nV 19.02 0 0 1 10000000\n",
       {"--cluster-cutoff", "1"},
       "frame 0: the record of defect 2 has a size above 16777216"},
      {"ntypes",
       good_frame,
       {"--type-map", "1=3", "--ntypes", "1"},
       "frame 0: defect 1 has type 3, larger than ntypes 1 allows (2)"},
      {"above ntypes, the first of them",
       "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n4\nITEM: BOX BOUNDS pp pp pp\n0 31.7\n0 31.7\n0 31.7\n"
       "ITEM: ATOMS id type x y z\n1 1 0 0 0\n2 7 3.17 0 0\n3 72 6.34 0 0\n4 72 9.51 0 0\n",
       {"--ntypes", "2"},
       ":1: frame 0: defect 2 has type 7, larger than ntypes 2 allows (3)"},
      {"too many types, the first of the largest",
       "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n4\nITEM: BOX BOUNDS pp pp pp\n0 31.7\n0 31.7\n0 31.7\n"
       "ITEM: ATOMS id type x y z\n1 1 0 0 0\n2 70 3.17 0 0\n3 72 6.34 0 0\n4 72 9.51 0 0\n",
       {},
       ":1: frame 0: defect 3 has type 72, more than 64 types"},
      {"long header line",
       good_frame + "ITEM: TIMESTEP\n" + std::string(100000, '7') + "\n",
       {},
       ":12: frame 1: the line is longer than 65536 bytes, which no line of a snapshot is"},
      {"no line breaks", std::string(3 << 20, '\0'), {}, ":1: frame 0: the line is longer than 65536 bytes"},
      {"long particle line in pieces",
       many_atoms(30000, 20000, std::string(70000, '1')),
       {"-j", "4"},
       ":20009: frame 0: the line is longer than 65536 bytes"},
      {"terminal escapes",
       xyz_of_species("\x1b]0;TITLE\x07\x1b[2J"),
       {"--type-map", "V=1"},
       ":3: frame 0: particle 1 is \\x1b]0;TITLE\\x07\\x1b[2J, which --type-map does not name"},
      {"a long species",
       xyz_of_species(std::string(50000, 'W')),
       {"--type-map", "V=1"},
       "particle 1 is " + std::string(40, 'W') + "..., which --type-map does not name"},
      {"timestep", "ITEM: TIMESTEP\nnan\n", {}, ":2: frame 0: the TIMESTEP is not a whole number"},
      {"box flags",
       "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n1\nITEM: BOX BOUNDS pp pp pp junk\n",
       {},
       ":5: frame 0: the BOX BOUNDS line is \"ITEM: BOX BOUNDS pp pp pp junk\", not three boundary flags"},
      {"item name run on",
       "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMSX\n1\n",
       {},
       ":4: frame 0: the file ends before ITEM: ATOMS: it is cut short"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const temp_dir dir;
    write_file(dir.file("in"), c.content);
    // This is the name the pattern used below gives to frame 0. It shows whether an earlier frame
    // of a refused run was written over an existing file.
    write_file(dir.file("out-0.txt"), "kept\n");
    std::vector<std::string> argv{import_bin, dir.file("in"), "-o", dir.file("out.txt")};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("ERROR: " + dir.file("in")), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cascade-import: nothing was written\n"), std::string::npos);
    // With a pattern, the frames read before the refusal are not written either.
    argv[3] = dir.file("out-%d.txt");
    r = run(argv);
    // Two frames are refused only because -o named a single file, so with a pattern that case
    // succeeds. Its out-0.txt is then rightly replaced, and the check for the old content is left
    // to the refused runs.
    EXPECT_EQ(r.status, std::string(c.name) == "two frames" ? 0 : 1);
    if (r.status == 1) {
      EXPECT_EQ(read_file(dir.file("out-0.txt")), "kept\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.txt")));
  }
}

// A dump of `frames` frames of one defect each.
std::string dump_of_frames(int frames) {
  // Frames differ in their TIMESTEP and in the atom's site, which runs through 0 to 9 and starts
  // again. Frame 1499 therefore has its atom on site 9.
  std::string dump;
  for (int k = 0; k < frames; ++k) {
    dump += "ITEM: TIMESTEP\n" + std::to_string(k) +
            "\nITEM: NUMBER OF ATOMS\n1\nITEM: BOX BOUNDS pp pp pp\n0 31.7\n0 31.7\n0 31.7\n"
            "ITEM: ATOMS id type x y z\n1 1 " +
            std::to_string(3.17 * (k % 10)) + " 0 0\n";
  }
  return dump;
}

TEST(ImportTool, ALongRunsFramesAllWaitToBeCommittedTogether) {
  // 1,500 frames under a limit of 256 open files, soft and hard: each
  // output waits, synced, for the others, and no finished frame may keep a
  // descriptor of its own beyond what the limit allows.
  const temp_dir dir;
  write_file(dir.file("long.dump"), dump_of_frames(1500));
  test_support::process_options low;
  // The limit is set in the child process, so the test itself can still open as many files as it
  // needs.
  low.in_child = [] {
    const struct rlimit files { 256, 256 };
    ::setrlimit(RLIMIT_NOFILE, &files);
  };
  const auto r = run({import_bin, dir.file("long.dump"), "-o", dir.file("f-%04d.txt")}, low);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(records_of(dir.file("f-1499.txt")), (std::vector<drawn>{{{9, 0, 0}, 1, 1}}));
  std::size_t outputs = 0;
  // Every name starting with "f-" is counted, so an output that is missing and a leftover under a
  // similar name both change the total.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    outputs += entry.path().filename().string().starts_with("f-");
  }
  EXPECT_EQ(outputs, 1500u);
}

TEST(ImportTool, AKilledImportLeavesNoNewFiles) {
  // The frames wait for their commit as files without a name, and a new
  // output is given its own name directly: a SIGKILL at any moment leaves
  // no temporary name.
  const temp_dir dir;
  write_file(dir.file("run.dump"), dump_of_frames(200));
  for (const int delay_us : {2000, 5000, 10000, 20000, 40000}) {
    // The directory is made afresh for each delay, so a leftover can only come from the run that
    // was just killed.
    std::filesystem::remove_all(dir.file("out"));
    std::filesystem::create_directory(dir.file("out"));
    // The result is not looked at, since a fast import may finish before the signal arrives. The
    // spread of delays is meant to hit different stages: reading, waiting and committing.
    test_support::run_while({import_bin, dir.file("run.dump"), "-o", dir.file("out/f-%03d.txt")},
                            std::chrono::microseconds(delay_us), [](pid_t pid) { ::kill(pid, SIGKILL); });
    std::size_t named = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("out"))) {
      // Only temporary names count as a failure. Outputs that already have their final names may
      // remain, since the signal can arrive in the middle of the commit.
      named += entry.path().filename().string().ends_with(".tmp");
    }
    EXPECT_EQ(named, 0u) << "killed after " << delay_us << " us";
  }
}

TEST(ImportTool, UsageErrorsAndAnInputNotWrittenOver) {
  const temp_dir dir;
  write_file(
      dir.file("in.xyz"),
      "1\nLattice=\"31.7 0 0 0 31.7 0 0 0 31.7\" Properties=species:S:1:pos:R:3:type:I:1\nFe 0 0 0 1\n");
  // Each command line is wrong by itself: no output, a pattern that is not a frame number, two
  // numbers in one pattern, a negative cutoff, and a map entry without a type. Such errors end
  // with status 2 and point to the help.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {import_bin, dir.file("in.xyz")},
           {import_bin, "-o", "x%s.txt", dir.file("in.xyz")},
           {import_bin, "-o", "x%d%d.txt", dir.file("in.xyz")},
           {import_bin, "-o", "x.txt", "--cluster-cutoff", "-1", dir.file("in.xyz")},
           {import_bin, "-o", "x.txt", "--type-map", "V", dir.file("in.xyz")}}) {
    const auto r = run(argv);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("Try 'cascade-import --help' for more information."), std::string::npos) << r.err;
  }
  const auto r = run({import_bin, dir.file("in.xyz"), "-o", dir.file("in.xyz")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("it is an input of this run, which is not written over"), std::string::npos) << r.err;
  // The input starts with its particle count, and a converted file would start with a comment, so
  // two bytes are enough to tell which one is there.
  EXPECT_EQ(read_file(dir.file("in.xyz")).substr(0, 2), "1\n");
  EXPECT_EQ(run({import_bin, "--help"}).status, 0);

  // Two frames' outputs that are one file through a link: refused, nothing written.
  write_file(dir.file("two.dump"), dump_of_frames(2));
  // The link's target does not exist yet, so the two names must be recognised as one file before
  // either has been created. Otherwise frame 1 would replace frame 0.
  std::filesystem::create_symlink("o-0.txt", dir.file("o-1.txt"));
  const auto meet = run({import_bin, dir.file("two.dump"), "-o", dir.file("o-%d.txt")});
  EXPECT_EQ(meet.status, 2);
  EXPECT_NE(meet.err.find("o-0.txt and " + dir.file("o-1.txt") + " are one file"), std::string::npos)
      << meet.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("o-0.txt")));
}

}  // namespace

namespace {

// An sc crystal of Cu (type 1) and Ni (type 2) layers as a LAMMPS data
// file, and the same atoms as a dump with an element column.
void write_alloy(const temp_dir& dir) {
  std::string data =
      "alloy\n\n64 atoms\n2 atom types\n\n0 4 xlo xhi\n0 4 ylo yhi\n0 4 zlo zhi\n\nAtoms # atomic\n\n";
  std::string dump =
      "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n64\nITEM: BOX BOUNDS pp pp pp\n0 4\n0 4\n0 4\n"
      "ITEM: ATOMS id type element x y z\n";
  int id = 0;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 4; ++k) {
        // Layers alternate along x: even i is type 1 (Cu) and odd i is type 2 (Ni).
        const int type = 1 + i % 2;
        const std::string at = std::to_string(i) + " " + std::to_string(j) + " " + std::to_string(k);
        // The id is raised here, before the dump line below uses it, so both files give the same
        // number to the same atom. Id 1 is the atom at 0 0 0.
        data += std::to_string(++id) + " " + std::to_string(type) + " " + at + "\n";
        // The first Cu atom is a Ni: an antisite.
        dump += std::to_string(id) + " " + std::to_string(id == 1 ? 2 : type) + " " +
                (id == 1 || type == 2 ? "Ni " : "Cu ") + at + "\n";
      }
    }
  }
  write_file(dir.file("ref.data"), data);
  write_file(dir.file("frame.dump"), dump);
}

}  // namespace

TEST(ImportTool, DefectsBySpeciesAndTheOptionsThatCannotHold) {
  const temp_dir dir;
  write_alloy(dir);
  const std::vector<std::string> head = {import_bin,
                                         dir.file("frame.dump"),
                                         "--reference",
                                         dir.file("ref.data"),
                                         "--lattice",
                                         "sc",
                                         "--lattice-constant",
                                         "1",
                                         "-o",
                                         dir.file("o.txt")};
  // Each run gets a copy of the common arguments with its own added, so no case sees the options
  // of an earlier one.
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> argv = head;
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  };
  // The antisite named from the element column against the data file's
  // types, named by --species; the comment counts it.
  const auto ok = run(with({"--by-species", "--species", "1=Cu,2=Ni", "--type-map", "A_Ni_Cu=3"}));
  ASSERT_EQ(ok.status, 0) << ok.err;
  const std::string text = read_file(dir.file("o.txt"));
  EXPECT_NE(text.find("by species 1 A_Ni_Cu=3\n"), std::string::npos) << text;
  // The record reads site 0 0 0, three pairs, type 3, size 1 and a third parameter filled with 0,
  // since type 3 raises the number of parameters to 3.
  EXPECT_NE(text.find("\n0 0 0 3 1 3 2 1 3 0\n"), std::string::npos) << text;
  struct refusal {
    std::vector<std::string> more;
    int status;
    std::string says;
  };
  // Status 2 marks options that are wrong on their own, such as a name given twice. Status 1 marks
  // those that fail only against the files: without --species the site is called 1, so the defect
  // is A_Ni_1 and a map that says Cu matches no site.
  const refusal refusals[] = {
      {{"--by-species", "--type-map", "V_1=1"},
       1,
       "it holds A_Ni_1 defects, which --type-map does not name: give each name that occurs a type, or none "
       "to "
       "leave it out (A_Ni_1=none); a number is a LAMMPS type, which --species 1=Cu,2=Ni names"},
      {{"--by-species", "--type-map", "A_Ni_Cu=3"},
       1,
       "no site is Cu (the sites' species: 1, 2): it would never match; a number is a LAMMPS type"},
      {{"--by-species", "--species", "1=Cu,2=Ni", "--type-map", "A_Ni_Zr=3"},
       1,
       "--type-map names A_Ni_Zr, but no site is Zr (the sites' species: Cu, Ni): it would never match"},
      {{"--by-species", "--type-map", "Cu=3"},
       2,
       "--type-map: 'Cu=3' is not NAME=TYPE of a defect by species"},
      {{"--by-species", "--type-map", "V_Cu=x"}, 2, "is not NAME=TYPE"},
      {{"--by-species", "--type-map", "V_Cu=1,V_Cu=none"}, 2, "--type-map names V_Cu twice"},
      {{"--species", "1=Cu"}, 2, "--species names the species of --by-species"},
      {{"--by-species", "--species", "Cu=1"}, 2, "--species: 'Cu=1' is not TYPE=NAME"},
      {{"--type-map", "A_Ni_Cu=3"}, 2, "--type-map: A_Ni_Cu is not a defect the analysis finds (V, I)"},
  };
  for (const refusal& r : refusals) {
    const auto got = run(with(r.more));
    EXPECT_EQ(got.status, r.status) << r.says << "\n" << got.err;
    EXPECT_NE(got.err.find(r.says), std::string::npos) << got.err;
  }
  // A generated lattice has sites but no atoms with species, so a defect cannot be named by the
  // species its site should hold. This is refused as a usage error, although the dump itself has
  // an element column.
  const auto generated = run({import_bin, dir.file("frame.dump"), "--reference-lattice", "--lattice", "sc",
                              "--lattice-constant", "1", "--by-species", "-o", dir.file("g.txt")});
  EXPECT_EQ(generated.status, 2);
  EXPECT_NE(generated.err.find("the generated lattice has none"), std::string::npos) << generated.err;
}

// A large file's frame drawn from its pieces as they are read again: the
// bytes of the same frame drawn from its records held whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/files/unique_fd.hpp>
#include <cascade/visual/frame_plan.hpp>
#include <cascade/visual/frame_writer.hpp>

#include "support/temp_dir.hpp"

namespace {

using test_support::temp_dir;
using test_support::write_file;

// Records "x y z type size" over a 200-site box: small clusters of every
// type, negative types among them, records without points, and clusters of
// many points (one far larger than a part of a frame).
std::string cascade_text(int records) {
  std::string text = "#\n2.5 200 200 200 8 8\n";
  for (int i = 0; i < records; ++i) {
    int size = 1 + i % 7;
    if (i % 4099 == 17) size = 9000;
    if (i == records / 2) size = 70000;
    if (i % 13 == 5) size = 0;
    const int type = i % 11 == 3 ? -(1 + i % 2) : i % 4;
    text += std::to_string(i % 200) + " " + std::to_string(i * 7 % 199) + " " + std::to_string(i * 13 % 197) +
            " 2 1 " + std::to_string(type) + " 2 " + std::to_string(size) + "\n";
  }
  return text;
}

// A text in memory for each of `formats`, each begun with its movie's
// header where `headed`.
struct movie_texts {
  std::vector<cascade::string_sink> sinks;
  std::vector<std::unique_ptr<cascade::block_writer>> writers;
  std::vector<cascade::block_writer*> outs;
  movie_texts(const std::vector<cascade::movie_format>& formats, bool headed) : sinks(formats.size()) {
    for (std::size_t f = 0; f < formats.size(); ++f) {
      writers.push_back(std::make_unique<cascade::block_writer>(sinks[f]));
      outs.push_back(writers.back().get());
      if (headed) outs.back()->put_text(cascade::info_of(formats[f]).header);
    }
  }
  movie_texts(const movie_texts&) = delete;
  movie_texts& operator=(const movie_texts&) = delete;
  // Format f's text so far.
  const std::string& text(std::size_t f) {
    outs[f]->flush();
    return sinks[f].text;
  }
};

std::string frame_held(cascade::movie_format format, const cascade::run_state& state,
                       const cascade::frame_settings& settings, const cascade::runtime& run) {
  cascade::string_sink sink;
  cascade::block_writer out(sink);
  EXPECT_TRUE(cascade::write_frame(format, state, 2.5, 3, settings, run, out).ok());
  out.flush();
  return sink.text;
}

TEST(FrameInPieces, DrawsTheBytesOfTheRecordsHeldWhole) {
  temp_dir dir;
  const std::string path = dir.file("big.txt");
  write_file(path, cascade_text(30000));
  const cascade::read_outcome whole = cascade::read_cascade_file(path);
  ASSERT_TRUE(whole.ok());
  const cascade::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  for (const unsigned jobs : {1u, 2u, 8u}) {
    const cascade::runtime run(jobs);
    const std::optional<cascade::frame_in_pieces> frame = cascade::plan_frame_in_pieces(fd.get(), path, run);
    ASSERT_TRUE(frame) << jobs;
    ASSERT_GT(frame->pieces.size(), 3u);
    const cascade::frame_plan plan = cascade::plan_frame(*whole);
    EXPECT_EQ(frame->plan.records, plan.records);
    EXPECT_EQ(frame->plan.points, plan.points);
    EXPECT_EQ(frame->plan.clusters, plan.clusters);
    EXPECT_EQ(frame->plan.last_points, plan.last_points);
    EXPECT_EQ(frame->plan.first_negative, plan.first_negative);
    EXPECT_EQ(frame->plan.negative_type, plan.negative_type);

    // Each format alone and all that may go together at once, points and
    // spheres, padded past the frame's particles or not.
    const std::vector<std::vector<cascade::movie_format>> runs = {
        {cascade::movie_format::xyz},
        {cascade::movie_format::extxyz, cascade::movie_format::lumeno},
        {cascade::movie_format::xyz, cascade::movie_format::lumeno},
    };
    for (const auto& formats : runs) {
      for (const bool spheres : {false, true}) {
        for (const std::int64_t atoms : {std::int64_t{0}, plan.points + 5}) {
          std::vector<cascade::frame_settings> settings(formats.size());
          for (cascade::frame_settings& one : settings) {
            one.spheres = spheres;
            one.atom_count = atoms;
          }
          movie_texts texts(formats, false);
          const std::vector<cascade::status> written =
              cascade::write_frames(formats, *frame, fd.get(), 2.5, 3, settings, run, texts.outs);
          for (std::size_t f = 0; f < formats.size(); ++f) {
            ASSERT_TRUE(written[f].ok()) << written[f].error().what;
            EXPECT_TRUE(texts.text(f) == frame_held(formats[f], *whole, settings[f], run))
                << cascade::info_of(formats[f]).name << " jobs " << jobs << " spheres " << spheres;
          }
        }
      }
    }
    // LAMMPS has no type for a negative one: refused before a byte is written.
    cascade::string_sink sink;
    cascade::block_writer out(sink);
    const std::vector<cascade::movie_format> lammps = {cascade::movie_format::lammps};
    const std::vector<cascade::frame_settings> settings(1);
    const std::vector<cascade::block_writer*> outs = {&out};
    EXPECT_FALSE(cascade::write_frames(lammps, *frame, fd.get(), 2.5, 3, settings, run, outs)[0].ok());
    out.flush();
    EXPECT_EQ(sink.text, "");
  }
}

// A piece that no longer reads as it was planned fails the frame, however
// it changed: fewer records, or as many of other sizes.
TEST(FrameInPieces, AFileChangedSincePlanningFailsItsFrame) {
  temp_dir dir;
  const std::string path = dir.file("big.txt");
  const std::string text = cascade_text(30000);
  const cascade::runtime run(4);
  const std::vector<cascade::movie_format> formats = {cascade::movie_format::xyz};
  const std::vector<cascade::frame_settings> settings(1);
  for (const char* change : {"sizes", "records"}) {
    write_file(path, text);
    const cascade::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const std::optional<cascade::frame_in_pieces> frame = cascade::plan_frame_in_pieces(fd.get(), path, run);
    ASSERT_TRUE(frame);
    std::string changed = text;
    const std::size_t at = changed.find("\n", changed.size() / 3) + 1;
    const std::size_t line_end = changed.find('\n', at);
    if (std::string(change) == "sizes") {
      // The last field of a record, one digit for another.
      changed[line_end - 1] = changed[line_end - 1] == '9' ? '8' : '9';
    } else {
      changed.erase(at, line_end + 1 - at);  // a record less
      changed.insert(changed.size(), changed.substr(at, line_end + 1 - at).size(), '\n');
    }
    const cascade::unique_fd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(writer.get(), changed.data(), changed.size(), 0),
              static_cast<ssize_t>(changed.size()));
    cascade::string_sink sink;
    cascade::block_writer out(sink);
    const std::vector<cascade::block_writer*> outs = {&out};
    const std::vector<cascade::status> written =
        cascade::write_frames(formats, *frame, fd.get(), 2.5, 0, settings, run, outs);
    ASSERT_FALSE(written[0].ok()) << change;
    EXPECT_EQ(written[0].error().what, "the file changed while the movie was made");
  }
}

// A lone frame drawn in one pass, its count guessed then written over:
// the bytes of the frame drawn from its records, the movie's header before
// it; none where a format numbers its lines, or a piece holds too many
// points to draw at once.
TEST(FrameInPieces, ALoneFrameDrawnInOnePassIsTheFrameOfItsRecords) {
  temp_dir dir;
  const std::string path = dir.file("small.txt");
  std::string text = "#\n2.5 200 200 200 8 8\n";
  for (int i = 0; i < 30000; ++i) {
    text += std::to_string(i % 200) + " " + std::to_string(i * 7 % 199) + " " + std::to_string(i * 13 % 197) +
            " 2 1 " + std::to_string(i % 11 == 3 ? -1 : i % 4) + " 2 " +
            std::to_string(i % 13 == 5 ? 0 : 1 + i % 7) + "\n";
  }
  write_file(path, text);
  const cascade::read_outcome whole = cascade::read_cascade_file(path);
  ASSERT_TRUE(whole.ok());
  const cascade::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const std::vector<std::vector<cascade::movie_format>> runs = {
      {cascade::movie_format::xyz, cascade::movie_format::lumeno}, {cascade::movie_format::lumeno}};
  for (const unsigned jobs : {1u, 2u, 8u}) {
    const cascade::runtime run(jobs);
    for (const auto& formats : runs) {
      movie_texts texts(formats, true);
      cascade::frame_settings settings;
      settings.lattice_constant = 2.87;
      const std::optional<cascade::lone_frame> frame = cascade::write_lone_frame(
          formats, fd.get(), path, run,
          [&](const cascade::run_state&) {
            return std::vector<cascade::frame_settings>(formats.size(), settings);
          },
          texts.outs);
      ASSERT_TRUE(frame) << jobs;
      EXPECT_EQ(frame->plan.points, cascade::plan_frame(*whole).points);
      EXPECT_EQ(frame->plan.records, whole->defect.size());
      EXPECT_EQ(frame->header.defect_count, static_cast<std::int32_t>(whole->defect.size()));
      for (std::size_t f = 0; f < formats.size(); ++f) {
        std::string got = texts.text(f);
        ASSERT_GE(got.size(), frame->starts[f].size());
        got.replace(0, frame->starts[f].size(), frame->starts[f]);
        cascade::string_sink held;
        cascade::block_writer out(held);
        out.put_text(cascade::info_of(formats[f]).header);
        ASSERT_TRUE(cascade::write_frame(formats[f], *whole, 2.5, 0, settings, run, out).ok());
        out.flush();
        EXPECT_TRUE(got == held.text) << cascade::info_of(formats[f]).name << " jobs " << jobs;
      }
    }
  }
  const cascade::runtime run(4);
  const auto refused = [&](const std::vector<cascade::movie_format>& formats) {
    movie_texts texts(formats, false);
    return !cascade::write_lone_frame(
        formats, fd.get(), path, run,
        [&](const cascade::run_state&) { return std::vector<cascade::frame_settings>(formats.size()); },
        texts.outs);
  };
  EXPECT_TRUE(refused({cascade::movie_format::extxyz}));
  EXPECT_TRUE(refused({cascade::movie_format::xyz, cascade::movie_format::lammps}));
  EXPECT_FALSE(refused({cascade::movie_format::xyz}));
  // Most of a piece's records in one cluster: drawn from a plan instead.
  std::string huge = text;
  const std::size_t line = huge.find('\n', 2000) + 1;
  huge.replace(line, huge.find('\n', line) - line, "5 5 5 2 1 1 2 90000");
  write_file(path, huge);
  EXPECT_TRUE(refused({cascade::movie_format::xyz}));
}

// On one thread the formats draw one after the other: the pieces the
// first keeps are bounded, and the second reads the others again.
TEST(FrameInPieces, FormatsFarApartReadTheirPiecesAgain) {
  temp_dir dir;
  const std::string path = dir.file("many.txt");
  std::string text = "#\n2.5 200 200 200 8 8\n";
  for (int i = 0; i < 200000; ++i) {
    text += std::to_string(i % 200) + " " + std::to_string(i * 7 % 199) + " " + std::to_string(i * 13 % 197) +
            " 2 1 " + std::to_string(i % 4) + " 2 " + std::to_string(1 + i % 5) + "\n";
  }
  write_file(path, text);
  const cascade::read_outcome whole = cascade::read_cascade_file(path);
  ASSERT_TRUE(whole.ok());
  const cascade::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const cascade::runtime run(1);
  const auto held = [&](cascade::movie_format format) {
    cascade::string_sink sink;
    cascade::block_writer out(sink);
    out.put_text(cascade::info_of(format).header);
    EXPECT_TRUE(cascade::write_frame(format, *whole, 2.5, 0, {}, run, out).ok());
    out.flush();
    return sink.text;
  };
  for (const bool lone : {false, true}) {
    const std::vector<cascade::movie_format> formats = {
        lone ? cascade::movie_format::xyz : cascade::movie_format::extxyz, cascade::movie_format::lumeno};
    movie_texts texts(formats, true);
    const std::vector<cascade::frame_settings> settings(2);
    std::vector<std::string> starts(2);
    if (lone) {
      const std::optional<cascade::lone_frame> frame = cascade::write_lone_frame(
          formats, fd.get(), path, run, [&](const cascade::run_state&) { return settings; }, texts.outs);
      ASSERT_TRUE(frame);
      starts = frame->starts;
    } else {
      const std::optional<cascade::frame_in_pieces> frame =
          cascade::plan_frame_in_pieces(fd.get(), path, run);
      ASSERT_TRUE(frame);
      ASSERT_GT(frame->pieces.size(), 24u);  // more than one thread keeps for two formats
      for (const cascade::status& s :
           cascade::write_frames(formats, *frame, fd.get(), 2.5, 0, settings, run, texts.outs))
        ASSERT_TRUE(s.ok());
    }
    for (std::size_t f = 0; f < 2; ++f) {
      std::string got = texts.text(f);
      got.replace(0, starts[f].size(), starts[f]);
      EXPECT_TRUE(got == held(formats[f])) << cascade::info_of(formats[f]).name << " lone " << lone;
    }
  }
}

TEST(FrameInPieces, SmallAndCompressedFilesAreReadWhole) {
  temp_dir dir;
  write_file(dir.file("small.txt"), cascade_text(100));
  write_file(dir.file("packed.gz"), std::string("\x1f\x8b\x08\x00", 4) + std::string(300000, 'x'));
  const cascade::runtime run(4);
  for (const char* name : {"small.txt", "packed.gz"}) {
    const cascade::unique_fd fd(::open(dir.file(name).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(cascade::plan_frame_in_pieces(fd.get(), dir.file(name), run)) << name;
  }
}

}  // namespace

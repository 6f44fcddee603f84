// The importer's reads of a large frame in pieces, on threads, with each
// of their system calls failing in turn: every read gives the frames a
// clean read gives, or "cannot be read" naming the file, never a frame
// with lines left out or read twice.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <cascade/base/error.hpp>
#include <cascade/import/defect_frame.hpp>

#include "files/system_calls.hpp"
#include "support/temp_dir.hpp"

namespace {

using calls = cascade::detail::system_calls;

// Each frame's positions, or the message of the error that ended the read.
struct read_outcome {
  std::vector<std::vector<std::array<std::uint16_t, 3>>> frames;
  std::string error;
};

read_outcome read_all(const std::string& path, unsigned jobs) {
  cascade::import_settings settings;
  settings.lattice_unit = cascade::same_units(1);
  read_outcome out;
  const cascade::runtime run(jobs);
  cascade::result<cascade::frame_reader> reader = cascade::frame_reader::open(path, settings, run);
  if (!reader) {
    out.error = cascade::message(reader.error());
    return out;
  }
  cascade::defect_frame frame;
  for (;;) {
    cascade::result<bool> got = reader->next(frame);
    if (!got) {
      out.error = cascade::message(got.error());
      return out;
    }
    if (!got.value()) return out;
    out.frames.emplace_back(frame.pos.begin(), frame.pos.end());
  }
}

TEST(ReadFaults, AFailedReadOfAPieceEndsTheReadNamingTheFile) {
  const test_support::temp_dir dir;
  // Two frames of 30,000 defects each: both read in pieces.
  std::string text;
  for (int frame = 0; frame < 2; ++frame) {
    text += "ITEM: TIMESTEP\n" + std::to_string(frame) +
            "\nITEM: NUMBER OF ATOMS\n30000\nITEM: BOX BOUNDS pp pp pp\n0 200\n0 200\n0 200\n"
            "ITEM: ATOMS id type x y z\n";
    for (int i = 0; i < 30000; ++i) {
      text += std::to_string(i + 1) + " 1 " + std::to_string(i % 200) + " " + std::to_string(i / 200 % 150) +
              " " + std::to_string(frame) + "\n";
    }
  }
  const std::string path = dir.file("big.dump");
  test_support::write_file(path, text);
  for (const unsigned jobs : {2u, 15u}) {
    SCOPED_TRACE(jobs);
    calls::inject_fault(0, 0);
    const read_outcome clean = read_all(path, jobs);
    ASSERT_EQ(clean.error, "");
    ASSERT_EQ(clean.frames.size(), 2u);
    const int made = calls::calls_made();
    ASSERT_GT(made, 4);  // the pieces were read with the calls counted
    for (int call = 1; call <= made; ++call) {
      calls::inject_fault(call, EIO);
      const read_outcome faulty = read_all(path, jobs);
      calls::inject_fault(0, 0);
      if (faulty.error.empty()) {
        EXPECT_EQ(faulty.frames, clean.frames) << "call " << call;  // a probe failed: read on one thread
      } else {
        const std::string opening = "ERROR: " + path + ": cannot open the file: Input/output error";
        const std::string reading = "ERROR: " + path + ": cannot be read: Input/output error";
        EXPECT_TRUE(faulty.error == (call == 1 ? opening : reading))
            << "call " << call << ": " << faulty.error;
      }
    }
  }
}

}  // namespace

// The snapshot formats are told apart by one table: each file's first
// lines are claimed by one format or none, never two, and the frame reader
// and the reference reader tell them alike.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <cascade/base/runtime.hpp>
#include <cascade/import/wigner_seitz.hpp>

#include "import/snapshot_format.hpp"
#include "support/temp_dir.hpp"

namespace {

using cascade::detail::format_of;
using cascade::detail::snapshot_format;

TEST(SnapshotFormats, EachHeadIsClaimedByOneFormatOrNone) {
  struct head_case {
    std::string_view first, second, format;  // empty: none
  };
  const head_case cases[] = {
      {"ITEM: TIMESTEP", "0", "lammps"},
      {"12", "Lattice=\"10 0 0 0 10 0 0 0 10\" Properties=species:S:1:pos:R:3", "extxyz"},
      {"12", "Properties=species:S:1:pos:R:3", "extxyz"},
      {"LAMMPS data file via write_data", "", ""},
      {"12", "a comment", ""},
  };
  for (const head_case& c : cases) {
    const auto found = format_of(c.first, c.second);
    ASSERT_TRUE(found.ok()) << c.first;
    EXPECT_EQ(found.value() == nullptr ? std::string_view{} : found.value()->name, c.format) << c.first;
  }
  // Two formats that claim one file: refused, naming both.
  constexpr auto anything = [](std::string_view, std::string_view) { return true; };
  const snapshot_format one{.name = "one", .recognises = anything, .read_frame = nullptr};
  const snapshot_format two{.name = "two", .recognises = anything, .read_frame = nullptr};
  const snapshot_format* both[] = {&one, &two};
  const auto refused = format_of("x", "y", both);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().what.find("one and as two"), std::string::npos) << refused.error().what;
}

// A reference in extended XYZ whose comment line has Properties= and no
// Lattice= is read as the frame reader reads it, not as a data file.
TEST(SnapshotFormats, TheReferenceReaderTellsThemAsTheFrameReaderDoes) {
  const test_support::temp_dir dir;
  const std::string path = dir.file("ref.xyz");
  test_support::write_file(path,
                           "2\nProperties=species:S:1:pos:R:3 pbc=\"T T T\"\nFe 0 0 0\nFe 1.5 1.5 1.5\n");
  const auto read = cascade::read_reference_sites(path, cascade::runtime());
  // Extended XYZ with no cell: refused for its missing Lattice, as a frame.
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().what.find("its comment line has no Lattice= cell"), std::string::npos)
      << read.error().what;
}

}  // namespace

// What each tool makes gets the permission bits its user's umask leaves:
// every new file 0666 and every new folder 0777 less the umask, at any -j.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::temp_dir;

// Runs the convert, movie, import and stats tools as child processes under several umasks and
// compares the permission bits of what they make with 0666 or 0777 less the umask. Each case is a
// row holding a command line and the relative paths it must leave behind. For every pair of umask
// and row the test builds a fresh scratch folder with the same inputs, runs the command there, and
// then stats each listed path. The paths are relative, so the child's working folder has to be
// that scratch folder.
const std::string example = std::string(CASCADE_EXAMPLES_DIR) + "/cascade.txt";

// Returns a value, so it can't use ASSERT; when stat fails, the expectation is recorded and the
// zeroed struct yields mode 0, which fails the caller's comparison too. The mask 07777 keeps the
// set-id and sticky bits, so a stray one also shows up as a difference.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A simple cubic crystal of side 2 in a box of 6, one atom moved off its
// site onto another's: one vacancy and one interstitial.
std::string crystal_dump() {
  std::string atoms;
  int id = 0;
  for (int x = 0; x < 3; ++x) {
    for (int y = 0; y < 3; ++y) {
      for (int z = 0; z < 3; ++z) {
        // Only x = y = z = 0 satisfies this, so atom 1 leaves the corner for 2.2 2.1 2. That is
        // beside the site at 2 2 2, which atom 14 (9 + 3 + 1 + 1) already holds.
        const bool moved = x + y + z == 0;
        atoms += std::to_string(++id) + " 1 " +
                 (moved ? "2.2 2.1 2"
                        : std::to_string(2 * x) + " " + std::to_string(2 * y) + " " + std::to_string(2 * z)) +
                 "\n";
      }
    }
  }
  return "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n27\nITEM: BOX BOUNDS pp pp pp\n0 6\n0 6\n0 6\n"
         "ITEM: ATOMS id type x y z\n" +
         atoms;
}

struct tool_case {
  const char* name;
  std::vector<std::string> argv;   // run in the scratch folder; relative paths are below it
  std::vector<std::string> files;  // what it makes
  std::vector<std::string> folders;
};

// The flat run puts 150 outputs in one shared folder, while the nested run needs two new folders
// for each output, so eight jobs both compete for a folder and make many separate ones.
TEST(OutputModes, EveryToolMakesFilesAndFoldersAsTheUmaskSays) {
  std::vector<std::string> flat{CASCADE_CONVERT_BIN, "-q", "-j", "8", "--output-dir", "flat"};
  std::vector<std::string> nested{CASCADE_CONVERT_BIN, "-q", "-j", "8", "--output-dir", "nested"};
  std::vector<std::string> inputs, flat_out, nested_out, nested_folders{"nested"};
  for (int i = 0; i < 150; ++i) {
    const std::string folder = std::string("in/d").append(std::to_string(i));
    const std::string name = std::string("in/f").append(std::to_string(i)).append(".txt");
    const std::string deep = folder + "/e/g.txt";
    inputs.insert(inputs.end(), {name, deep});
    flat.push_back(name);
    flat_out.push_back("flat/" + name);
    nested.push_back(deep);
    nested_out.push_back("nested/" + deep);
    nested_folders.insert(nested_folders.end(), {"nested/" + folder, "nested/" + folder + "/e"});
  }
  // Shared by all 150 nested outputs, so it is listed once, outside the loop.
  nested_folders.push_back("nested/in");
  const std::vector<tool_case> cases = {
      {"convert --output-dir, flat", flat, flat_out, {"flat", "flat/in"}},
      {"convert --output-dir, nested", nested, nested_out, nested_folders},
      {"convert -o", {CASCADE_CONVERT_BIN, "-o", "one.txt", "in/f0.txt"}, {"one.txt"}, {}},
      {"movie xyz, movie, lammps",
       {CASCADE_MOVIE_BIN, "--format", "xyz,movie,lammps", "m", "in/f0.txt", "in/f1.txt"},
       {"m.xyz", "m.movie", "m.lammpstrj"},
       {}},
      {"movie extxyz", {CASCADE_MOVIE_BIN, "--format", "extxyz", "e", "in/f0.txt"}, {"e.xyz"}, {}},
      {"import, frames and defects",
       {CASCADE_IMPORT_BIN, "--reference-lattice", "--lattice", "sc", "--lattice-constant", "2", "-j", "4",
        "-o", "frame%d.txt", "--defects", "defects.xyz", "crystal.dump"},
       {"frame0.txt", "defects.xyz"},
       {}},
      {"stats --html",
       {CASCADE_STATS_BIN, "-j", "8", "--html", "page.html", "in"},
       {"page.html", "page_files/table.js", "page_files/views-0.js", "page_files/plotly.js"},
       {"page_files"}},
  };
  // For files and folders these give 0644 and 0755, 0640 and 0750, 0660 and 0770. The last keeps
  // group write, which a tool with a fixed mode of 0644 would lose.
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{007}}) {
    for (const tool_case& c : cases) {
      // The trace prints the mask in decimal: 022 appears as 18, 027 as 23 and 007 as 7.
      SCOPED_TRACE(std::string(c.name) + ", umask " + std::to_string(mask));
      // A new folder for each run matters because opening an existing file for writing leaves its
      // mode alone, so leftovers from another umask would be measured instead.
      temp_dir dir;
      for (const std::string& input : inputs) {
        fs::create_directories((dir.path() / input).parent_path());
        fs::copy_file(example, dir.path() / input);
      }
      test_support::write_file(dir.file("crystal.dump"), crystal_dump());
      // The umask belongs to the process, so it is set in the child; the test's own umask, and the
      // inputs it writes for later cases, stay unaffected.
      const auto r =
          test_support::run(c.argv, {.cwd = dir.path().string(), .in_child = [mask] { ::umask(mask); }});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      for (const std::string& file : c.files) EXPECT_EQ(mode_of(dir.path() / file), 0666u & ~mask) << file;
      for (const std::string& folder : c.folders) {
        EXPECT_EQ(mode_of(dir.path() / folder), 0777u & ~mask) << folder;
      }
    }
  }
}

}  // namespace

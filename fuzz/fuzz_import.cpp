// The importers (LAMMPS dumps, extended XYZ, compressed or not) on arbitrary
// bytes, each frame then clustered and written as a cascade file, which the
// cascade reader must accept with every record written. The bytes go to a
// memory file that the reader opens by name, as cascade-import opens its
// inputs. The last byte picks the settings.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <cascade/base/block_writer.hpp>
#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/import/defect_frame.hpp>
#include <cascade/import/frame_cascade.hpp>

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

// One memory file for the whole run, rewritten for each input.
int memory_file() {
  static const int fd = ::memfd_create("fuzz-import", 0);
  check(fd >= 0, "a memory file");
  return fd;
}

// Checks an error as the tools show it.
void check_message(const cascade::error& e, const std::string& path) {
  const std::string text = cascade::message(e);
  check(text.rfind("ERROR: ", 0) == 0, "a rejection says ERROR:");
  check(text.find(path) != std::string::npos, "a rejection names the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memory_file();
  const std::uint8_t choice = size == 0 ? 0 : data[size - 1];
  check(::ftruncate(fd, 0) == 0, "the memory file emptied");
  check(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "the memory file written");
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  cascade::import_settings settings;
  // One unit, or one per axis (hcp's), whose cutoff is in Angstrom.
  const bool per_axis = (choice & 64) != 0;
  settings.lattice_unit = per_axis ? cascade::axis_units{1.616, 0.933, 2.574}
                                   : cascade::same_units((choice & 1) != 0 ? 1.0 : 3.17);
  settings.unit_chosen = (choice & 2) != 0;
  if ((choice & 4) != 0) settings.types = {{"V", 1}, {"I", 2}, {"1", 1}, {"2", 2}};
  cascade::frame_cascade_options options;
  if ((choice & 16) != 0) options.cutoff = (choice & 32) != 0 ? 2.0 : 1.0;
  options.cutoff_in_angstrom = per_axis;

  const cascade::runtime run((choice & 8) != 0 ? 3 : 1);
  cascade::result<cascade::frame_reader> reader = cascade::frame_reader::open(path, settings, run);
  if (!reader) {
    check_message(reader.error(), path);
    return 0;
  }
  cascade::defect_frame frame;
  for (int frames = 0; frames < 16; ++frames) {
    const cascade::result<bool> got = reader->next(frame);
    if (!got) {
      check_message(got.error(), path);
      return 0;
    }
    if (!got.value()) return 0;
    check(frame.type.size() == frame.count() && (frame.size.empty() || frame.size.size() == frame.count()),
          "a type for every defect, and a size for every one or none (1 each)");
    for (std::size_t i = 0; i < frame.count(); ++i) {
      for (int k = 0; k < 3; ++k) check(frame.pos[i][k] < frame.box[k], "every defect inside the box");
    }
    cascade::string_sink text;
    std::int64_t records = 0;
    {
      cascade::block_writer out(text, cascade::block_writer::memory_block);
      const cascade::result<cascade::cascade_header> header =
          cascade::write_frame_cascade(frame, options, run, out);
      if (!header) {
        check(cascade::message(header.error()).rfind("ERROR: ", 0) == 0, "a refused frame says ERROR:");
        continue;
      }
      check(out.flush(), "the text written");
      const cascade::status counted = cascade::for_each_frame_record(
          frame, options, run,
          [&](cascade::record_batch batch) { records += static_cast<std::int64_t>(batch.size()); });
      check(counted.ok(), "the records counted as they were written");
    }
    const cascade::read_outcome back = cascade::read_cascade(text.text);
    if (!back.ok()) std::fprintf(stderr, "%s\n", cascade::message(back.error()).c_str());
    check(back.ok(), "the cascade file written reads back");
    check(static_cast<std::int64_t>(back->defect.size()) == records, "every record written reads back");
  }
  return 0;
}

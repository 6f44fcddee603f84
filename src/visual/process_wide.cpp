#include <cascade/visual/process_wide.hpp>

#include <filesystem>
#include <system_error>

#include <cascade/conversion/process_wide.hpp>
#include <cascade/files/frame_append.hpp>
#include <cascade/visual/cluster_points.hpp>
#include <cascade/visual/lumeno_writer.hpp>
#include <cascade/visual/xyz_writer.hpp>

namespace cascade {

std::int32_t cnt = 0;
std::int32_t total = 0;

std::vector<std::string> movie_files() {
  std::vector<std::string> files;
  std::error_code error;
  std::filesystem::directory_iterator it(".", error);
  if (error) return files;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.size() <= 6 || name.front() == '.' || name.compare(name.size() - 6, 6, ".movie") != 0) {
      continue;
    }
    std::error_code ignored;
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) continue;
    files.push_back(std::move(name));
  }
  return files;
}

void remove_movie_files() {
  for (const std::string& name : movie_files()) {
    std::error_code ignored;
    std::filesystem::remove(name, ignored);
  }
}

// Both build the frame in memory and append it in one piece, so that a
// failed write can be taken out again.

status save_lumeno(std::string base, double sim_time) {
  const bool first = cnt == 0;
  if (first) remove_movie_files();
  cnt = 1;
  string_sink frame;
  const std::int64_t points = frame_points(run);
  if (points <= 2147483647) {
    frame.text.reserve(static_cast<std::size_t>(points) * 48 + 4096);  // a typical line is shorter
  }
  {
    block_writer out(frame, block_writer::memory_block);
    if (first) out.put_text(lumeno_header);
    if (status drawn = write_lumeno_frame(run, sim_time, out); !drawn) return drawn;
    out.flush();
  }
  return append_frame(base + ".movie", frame.text);
}

status save_movie(std::string base, double sim_time) {
  const std::int64_t points = frame_points(run);
  if (points <= 2147483647 && (total == 0 || points > total)) {
    total = static_cast<std::int32_t>(points);
  }
  string_sink frame;
  frame.text.reserve(static_cast<std::size_t>(total) * 40 + 4096);  // a typical line is shorter
  {
    block_writer out(frame, block_writer::memory_block);
    if (status drawn = write_xyz_frame(run, sim_time, total, out); !drawn) return drawn;
    out.flush();
  }
  return append_frame(base + ".xyz", frame.text);
}

}  // namespace cascade

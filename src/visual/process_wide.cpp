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

// Both stream their frame to the file, which is cut back if it fails.

status save_lumeno(std::string base, double sim_time) {
  const bool first = cnt == 0;
  if (first) remove_movie_files();
  cnt = 1;
  return append_frame(base + ".movie", [&](block_writer& out) {
    if (first) out.put_text(lumeno_header);
    return write_lumeno_frame(run, sim_time, out);
  });
}

status save_movie(std::string base, double sim_time) {
  const std::int64_t points = frame_points(run);
  if (points <= 2147483647 && (total == 0 || points > total)) {
    total = static_cast<std::int32_t>(points);
  }
  return append_frame(base + ".xyz",
                      [&](block_writer& out) { return write_xyz_frame(run, sim_time, total, out); });
}

}  // namespace cascade

/*
 * Appends frames of the process-wide run state to movie and XYZ files, keeping `cnt` and `total`
 * between calls. Both save functions plan the frame, then give append_frame() a callback that
 * writes it and settles the random generator. The two globals have no lock, so calls that use them
 * must not overlap.
 */
#include <cascade/visual/process_wide.hpp>

#include <filesystem>
#include <system_error>

#include <cascade/conversion/process_wide.hpp>
#include <cascade/files/frame_append.hpp>
#include <cascade/visual/cluster_points.hpp>
#include <cascade/visual/frame_plan.hpp>
#include <cascade/visual/frame_writer.hpp>
#include <cascade/visual/movie_format.hpp>

namespace cascade {

std::int32_t cnt = 0;
std::int32_t total = 0;

std::vector<std::string> movie_files() {
  std::vector<std::string> files;
  std::error_code error;
  std::filesystem::directory_iterator it(".", error);
  if (error) return files;
  const std::string_view extension = info_of(movie_format::lumeno).extension;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    // "a.movie" passes; ".movie", ".a.movie" and "a.movie.bak" do not.
    if (name.size() <= extension.size() || name.front() == '.' || !name.ends_with(extension)) continue;
    std::error_code ignored;
    // is_directory() follows links, so the second test keeps a link to a folder in the list.
    // Removing such an entry deletes the link, not the folder.
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) continue;
    files.push_back(std::move(name));
  }
  return files;
}

void remove_movie_files() {
  // The list is complete before the first removal, so the folder is not changed while being read.
  for (const std::string& name : movie_files()) {
    std::error_code ignored;
    std::filesystem::remove(name, ignored);
  }
}

// Both stream their frame to the file, which is cut back if it fails.

namespace {

// A frame drawn leaves the C library's generator as placing its points one
// by one would.
status drawn(status written, const frame_plan& plan) {
  if (written) settle_generator(plan.last_points);
  return written;
}

}  // namespace

status save_lumeno(std::string base, double sim_time) {
  // Saved before `cnt` is set, because the callback below still needs to know whether this is the
  // first call.
  const bool first = cnt == 0;
  if (first) remove_movie_files();
  cnt = 1;
  const movie_format_info& format = info_of(movie_format::lumeno);
  const frame_plan plan = plan_frame(run);
  return append_frame(base + std::string(format.extension), [&](block_writer& out) {
    // Written in the same append as the frame, so a failure cuts both back together.
    if (first) out.put_text(format.header);
    return drawn(write_frame(format.format, run, plan, sim_time, 0, frame_settings{}, runtime{}, out), plan);
  });
}

status save_movie(std::string base, double sim_time) {
  const frame_plan plan = plan_frame(run);
  // With `total` at 0, a frame of 40 points sets it to 40; a later one of 25 leaves it, and 15
  // placeholders fill the gap; one of 60 raises it to 60. A frame over max_frame_count does not
  // alter it.
  if (plan.points <= max_frame_count && (total == 0 || plan.points > total)) {
    total = static_cast<std::int32_t>(plan.points);
  }
  frame_settings settings;
  settings.atom_count = total;
  return append_frame(base + std::string(info_of(movie_format::xyz).extension), [&](block_writer& out) {
    return drawn(write_frame(movie_format::xyz, run, plan, sim_time, 0, settings, runtime{}, out), plan);
  });
}

}  // namespace cascade

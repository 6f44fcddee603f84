#include <cascade/visual/frame_writer.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <cascade/base/parallel.hpp>
#include "visual/frame_pieces.hpp"

namespace cascade {

namespace {

// Particles per piece: about half a megabyte of text, enough work to
// share out, and small enough that the writer starts early and the last
// piece is not long in coming (docs/performance.md).
constexpr std::int64_t particles_per_piece = std::int64_t{1} << 13;

// The formats, one row each, in movie_format's order.
const std::array<const detail::frame_format*, 4>& writers() noexcept {
  static const std::array<const detail::frame_format*, 4> table = {
      &detail::xyz_frames(),
      &detail::extxyz_frames(),
      &detail::lumeno_frames(),
      &detail::lammps_frames(),
  };
  return table;
}

const std::array<movie_format_info, 4>& infos() noexcept {
  static const std::array<movie_format_info, 4> table = [] {
    std::array<movie_format_info, 4> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = writers()[i]->info();
    return t;
  }();
  return table;
}

}  // namespace

std::span<const movie_format_info> movie_formats() noexcept { return infos(); }

const movie_format_info& info_of(movie_format format) noexcept {
  return infos()[static_cast<std::size_t>(format)];
}

const movie_format_info* movie_format_named(std::string_view name) noexcept {
  for (const movie_format_info& info : infos()) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

const detail::frame_format& detail::frames_of(movie_format format) noexcept {
  return *writers()[static_cast<std::size_t>(format)];
}

std::vector<detail::frame_piece> detail::split_frame(const run_state& state, const frame_plan& plan,
                                                     bool spheres, std::int64_t per_piece) {
  std::vector<frame_piece> pieces;
  const std::int64_t particles = spheres ? plan.clusters : plan.points;
  pieces.reserve(static_cast<std::size_t>(std::min<std::int64_t>(particles / per_piece + 1, 1 << 20)));
  frame_piece current;
  std::int64_t collected = 0, before = 0;
  std::size_t r = 0;
  std::int64_t j = 0;
  while (r < plan.records) {
    const std::int64_t points = shape_of(state.defect[r]).points;
    const std::int64_t n = spheres ? (points > 0 ? 1 : 0) : points;
    const std::int64_t take = std::min(n - j, per_piece - collected);
    collected += take;
    j += take;
    if (j >= n) {
      ++r;
      j = 0;
    }
    if (collected == per_piece) {
      current.end_record = r;
      current.end_point = j;
      pieces.push_back(current);
      before += collected;
      current = frame_piece{r, j, r, j, before};
      collected = 0;
    }
  }
  if (collected > 0) {
    current.end_record = r;
    current.end_point = 0;
    pieces.push_back(current);
  }
  return pieces;
}

status write_frame(movie_format format, const run_state& state, const frame_plan& plan, double time,
                   std::int64_t index, const frame_settings& settings, const runtime& run,
                   block_writer& out) {
  const detail::frame_format& writer = detail::frames_of(format);
  const movie_format_info& info = writer.info();
  if (info.check_frame != nullptr) {
    if (status drawable = info.check_frame(plan); !drawable) return drawable;
  }
  const bool spheres = settings.spheres && info.spheres_apply;
  const std::int64_t particles = plan.particles(info, settings.spheres);
  const std::int64_t atoms = info.padded ? std::max(particles, settings.atom_count) : particles;
  const detail::frame_context frame{state, time, index, settings, plan, spheres, particles, atoms};

  writer.header(frame, out);
  const std::vector<detail::frame_piece> pieces =
      detail::split_frame(state, plan, spheres, particles_per_piece);
  if (pieces.size() == 1 || run.jobs() <= 1) {
    // A failed write fails the frame: the rest of its points are not drawn.
    for (const detail::frame_piece& piece : pieces) {
      if (!out.ok()) break;
      writer.piece(frame, piece, out);
    }
  } else {
    auto format_piece = [&](std::size_t k) -> std::optional<std::string> {
      string_sink text;
      block_writer piece_out(text, block_writer::memory_block);
      writer.piece(frame, pieces[k], piece_out);
      piece_out.flush();
      return std::move(text.text);
    };
    auto write_piece = [&](std::size_t, std::string&& text) { return out.write_piece(text); };
    ordered_parallel<std::string>(pieces.size(), run, run.jobs() + 2, format_piece, write_piece);
  }
  if (atoms > particles) writer.placeholders(frame, particles + 1, atoms - particles, out);
  return {};
}

status write_frame(movie_format format, const run_state& state, double time, std::int64_t index,
                   const frame_settings& settings, const runtime& run, block_writer& out) {
  return write_frame(format, state, plan_frame(state), time, index, settings, run, out);
}

}  // namespace cascade

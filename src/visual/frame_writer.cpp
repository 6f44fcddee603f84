#include <cascade/visual/frame_writer.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include <cascade/base/parallel.hpp>
#include "visual/frame_pieces.hpp"

namespace cascade {

namespace {

// Particles per piece: about 2 MB of text, enough work to share out.
constexpr std::int64_t particles_per_piece = std::int64_t{1} << 15;

bool spheres_apply(movie_format format, bool spheres) noexcept {
  return spheres && (format == movie_format::extxyz || format == movie_format::lammps);
}

const detail::frame_format& format_of(movie_format format) {
  switch (format) {
    case movie_format::xyz: return detail::xyz_frames();
    case movie_format::extxyz: return detail::extxyz_frames();
    case movie_format::lammps: return detail::lammps_frames();
    case movie_format::movie: break;
  }
  return detail::lumeno_frames();
}

std::int64_t particles_of(const run_state& state, bool spheres) noexcept {
  if (!spheres) return frame_points(state);
  std::int64_t n = 0;
  const std::size_t count = records_to_draw(state);
  for (std::size_t i = 0; i < count; ++i) n += shape_of(state.defect[i]).points > 0 ? 1 : 0;
  return n;
}

}  // namespace

std::int64_t frame_particles(const run_state& state, movie_format format, bool spheres) noexcept {
  return particles_of(state, spheres_apply(format, spheres));
}

std::string lammps_type_problem(const run_state& state) {
  const std::size_t count = records_to_draw(state);
  for (std::size_t i = 0; i < count; ++i) {
    const cluster_shape shape = shape_of(state.defect[i]);
    if (shape.points > 0 && shape.type < 0) {
      return "record " + std::to_string(i + 1) + " has type " + std::to_string(shape.type) +
             ", which no LAMMPS type stands for (defect types 0 and up are LAMMPS types 2 and up; "
             "type 1 is the placeholders')";
    }
  }
  return {};
}

std::vector<detail::frame_piece> detail::split_frame(const run_state& state, bool spheres,
                                                     std::int64_t per_piece) {
  std::vector<frame_piece> pieces;
  const std::size_t count = records_to_draw(state);
  frame_piece current;
  std::int64_t collected = 0, before = 0;
  std::size_t r = 0;
  std::int64_t j = 0;
  while (r < count) {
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

status write_frame(movie_format format, const run_state& state, double time, std::int64_t index,
                   const frame_settings& settings, block_writer& out) {
  const bool spheres = spheres_apply(format, settings.spheres);
  if (format == movie_format::lammps) {
    if (std::string problem = lammps_type_problem(state); !problem.empty()) {
      return make_error(error_kind::rejected, "", problem);
    }
  }
  const std::int64_t particles = particles_of(state, spheres);
  const bool padded = format != movie_format::movie;
  const std::int64_t atoms = padded ? std::max(particles, settings.atom_count) : particles;
  const detail::frame_context frame{state, time, index, settings, spheres, particles, atoms};
  const detail::frame_format& writer = format_of(format);

  writer.header(frame, out);
  const std::vector<detail::frame_piece> pieces = detail::split_frame(state, spheres, particles_per_piece);
  if (pieces.size() == 1 || settings.jobs <= 1) {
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
    auto write_piece = [&](std::size_t, std::string&& text) { return out.write_through(text); };
    ordered_parallel<std::string>(pieces.size(), settings.jobs, settings.jobs + 2, format_piece, write_piece);
  }
  if (atoms > particles) writer.placeholders(frame, particles + 1, atoms - particles, out);
  if (!spheres) {
    // As placing every point with the C library's generator would leave it.
    std::int64_t last = 0;
    for (std::size_t i = records_to_draw(state); i-- > 0;) {
      if ((last = shape_of(state.defect[i]).points) > 0) break;
    }
    settle_generator(last);
  }
  return {};
}

}  // namespace cascade

/*
 * Turns one frame of clusters into the text of an annotated movie: a title line, then a line per
 * point. write_lumeno_frame() plans the frame and hands the plan to write_frame(), while
 * lumeno_frames() gives out the format object whose header() and piece() produce the text. Each
 * line is built in space reserved from the block_writer and committed once complete, so the size
 * constants here must cover scratch bytes as well as the characters kept.
 */
#include <cascade/visual/lumeno_writer.hpp>

#include <cstring>
#include <string>

#include "visual/frame_pieces.hpp"

namespace cascade {

namespace {

constexpr std::string_view lumeno_header_text =
    "\" 1 keV,1000 K, pka-8\" -0.3, 0.85 \n"
    "\" red: Vacancy \" 0.3, -0.85 \n"
    "1 \n"
    "#================================================= \n"
    "# test movie file\n";

using detail::put_chars;

constexpr double movie_scale = 1.585;
constexpr int coordinate_width = 8;
constexpr int code_width = 3;

// "%*g" and "%*d": right-aligned in `width` columns (at most 8), wider
// values whole. Copies of fixed size: `out` needs room for
// padded_field_room bytes, of which it keeps at most number_chars_max.
constexpr std::size_t padded_field_room = 8 + number_text_max;
// The spaces go down first and the digits over them. "3.17" in 8 columns gets a pad of 4 and ends
// at out + 8; a number of 9 characters gets no pad and ends at out + 9. Bytes copied past the
// returned pointer are leftovers that the next write covers, and `digits` must have
// number_text_max readable bytes even for a short number.
char* put_padded(char* out, const char* digits, const char* end, int width) noexcept {
  const auto n = static_cast<int>(end - digits);
  const int pad = n < width ? width - n : 0;
  std::memcpy(out, "        ", 8);
  std::memcpy(out + pad, digits, number_text_max);
  return out + pad + n;
}

char* put_g_width(char* out, double value, int width) noexcept {
  char digits[2 * number_text_max];
  return put_padded(out, digits, format_g(digits, value), width);
}

char* put_int_width(char* out, std::int64_t value, int width) noexcept {
  char digits[2 * number_text_max];
  return put_padded(out, digits, format_int(digits, value), width);
}

// The codes that end a record's lines: a tab, two padded integers with a
// space between them, a line break. Made in a buffer of codes_buffer bytes.
constexpr std::size_t codes_chars = 1 + number_chars_max + 1 + number_chars_max + 1;
// The second field gets padded_field_room because put_padded() copies its full fixed size whatever
// the number's length. The first field's surplus lies where the space and the second field go
// afterwards.
constexpr std::size_t codes_buffer = 1 + number_chars_max + 1 + padded_field_room + 1;
// A point line: three spaces, two fields with their tabs, the last field,
// then the codes copied on.
constexpr std::size_t point_line_room = 3 + 2 * (number_chars_max + 1) + number_chars_max + codes_chars;
// point_line_room counts the characters kept; padded_field_room is added for the surplus that the
// last coordinate's copies write beyond them.
static_assert(point_line_room + padded_field_room <= block_writer::slack,
              "a point line fits one reservation");

status too_many_points(const frame_plan& plan) { return detail::check_count_line(plan, "a movie frame"); }

constexpr movie_format_info lumeno_info{
    .format = movie_format::lumeno,
    .name = "movie",
    .extension = ".movie",
    .summary = "an annotated movie",
    .spheres_apply = false,
    .padded = false,
    .numbered = false,
    .header = lumeno_header_text,
    .check_frame = too_many_points,
};

class lumeno_format final : public detail::frame_format {
 public:
  using frame_format::frame_format;
  // Twelve particles at time 0.5 give `12 0  "0.5 " s" red:vacancy `. The count is of particles,
  // not atoms, as this format adds no filler lines.
  void header(const detail::frame_context& frame, block_writer& out) const override {
    char* p = out.reserve();
    p = format_int(p, frame.particles);
    p = put_chars(p, " 0  \"");
    p = format_g(p, frame.time);
    p = put_chars(p, " \" s\" red:vacancy \n");
    out.commit(p);
  }

  void piece(const detail::frame_context& frame, const detail::frame_piece& piece,
             block_writer& out) const override {
    char codes[codes_buffer];
    std::size_t codes_size = 0;
    // The first callback formats a cluster's codes once, and the second appends them to that
    // cluster's points, so `codes` and `codes_size` must outlive both. Type 0 gives a tab, "  1",
    // a space, "  2" and a line break: 9 bytes.
    detail::for_each_particle(
        frame, piece,
        [&](const detail::cluster_view& c) {
          char* p = codes;
          *p++ = '\t';
          p = put_int_width(p, c.shape.type + 1, code_width);
          *p++ = ' ';
          p = put_int_width(p, c.shape.type + 2, code_width);
          *p++ = '\n';
          codes_size = static_cast<std::size_t>(p - codes);
        },
        [&](double x, double y, double z) {
          char* q = out.reserve();
          q = put_chars(q, "   ");
          q = put_g_width(q, x * movie_scale, coordinate_width);
          *q++ = '\t';
          q = put_g_width(q, y * movie_scale, coordinate_width);
          *q++ = '\t';
          q = put_g_width(q, z * movie_scale, coordinate_width);
          // Lands on the last coordinate's surplus bytes, so it has to come after that field is
          // written.
          std::memcpy(q, codes, codes_size);
          out.commit(q + codes_size);
        });
  }

  void placeholders(const detail::frame_context&, std::int64_t, std::int64_t, block_writer&) const override {}
};

}  // namespace

// A namespace-scope const is local to its source file unless declared extern first, as the header
// does.
const std::string_view lumeno_header = lumeno_header_text;

// Built on the first call and kept until the program ends, so callers may hold the reference.
const detail::frame_format& detail::lumeno_frames() {
  static const lumeno_format format(lumeno_info);
  return format;
}

status write_lumeno_frame(const run_state& state, double sim_time, block_writer& out) {
  const frame_plan plan = plan_frame(state);
  status written =
      write_frame(movie_format::lumeno, state, plan, sim_time, 0, frame_settings{}, runtime{}, out);
  // Settled after the write and just on success, from the plan that was drawn.
  if (written) settle_generator(plan.last_points);
  return written;
}

}  // namespace cascade

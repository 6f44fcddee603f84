#include "visual/lumeno_writer.hpp"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "visual/cluster_points.hpp"

namespace cascade {

std::int32_t cnt = 0;

const std::string_view lumeno_header =
    "\" 1 keV,1000 K, pka-8\" -0.3, 0.85 \n"
    "\" red: Vacancy \" 0.3, -0.85 \n"
    "1 \n"
    "#================================================= \n"
    "# test movie file\n";

namespace {

constexpr double movie_scale = 1.585;

// "%*g" and "%*d": right-aligned in `width` columns (at most 8), wider
// values whole. Copies of fixed size; `out` has room to spare.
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

std::optional<std::string> too_many(std::int64_t points) {
  if (points <= 2147483647) return std::nullopt;
  return "ERROR: a frame of " + std::to_string(points) +
         " points is more than the 2147483647 a movie frame can hold";
}

// The frame of `state`, whose points the caller has counted.
void write_frame(const run_state& state, double sim_time, std::int64_t points, block_writer& out) {
  char* p = out.reserve();
  p = format_int(p, points);
  p = put_chars(p, " 0  \"");
  p = format_g(p, sim_time);
  p = put_chars(p, " \" s\" red:vacancy \n");
  out.commit(p);

  // The codes end every line of a record: made once per record.
  char codes[2 * number_text_max + 4];
  std::size_t codes_size = 0;
  for_each_cluster_point(
      state,
      [&](const defect_class&, const cluster_shape& shape) {
        char* c = codes;
        *c++ = '\t';
        c = put_int_width(c, shape.type + 1, 3);
        *c++ = ' ';
        c = put_int_width(c, shape.type + 2, 3);
        *c++ = '\n';
        codes_size = static_cast<std::size_t>(c - codes);
      },
      [&](double x, double y, double z) {
        char* q = out.reserve();
        q = put_chars(q, "   ");
        q = put_g_width(q, x * movie_scale, 8);
        *q++ = '\t';
        q = put_g_width(q, y * movie_scale, 8);
        *q++ = '\t';
        q = put_g_width(q, z * movie_scale, 8);
        std::memcpy(q, codes, codes_size);
        out.commit(q + codes_size);
      });
}

}  // namespace

std::optional<std::string> write_lumeno_frame(const run_state& state, double sim_time,
                                              block_writer& out) {
  const std::int64_t points = frame_points(state);
  if (auto error = too_many(points)) return error;
  write_frame(state, sim_time, points, out);
  return std::nullopt;
}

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

frame_status save_lumeno(std::string base, double sim_time) {
  const bool first = cnt == 0;
  if (first) remove_movie_files();
  cnt = 1;
  const std::int64_t points = frame_points(run);
  if (auto error = too_many(points)) return {false, *error};
  string_sink frame;
  frame.text.reserve(static_cast<std::size_t>(points) * 48 + 4096);  // a typical line is shorter
  {
    block_writer out(frame, std::size_t{64} << 10);  // memory to memory: small blocks do
    if (first) out.put_text(lumeno_header);
    write_frame(run, sim_time, points, out);
    out.flush();
  }
  return append_frame(base + ".movie", frame.text);
}

}  // namespace cascade

/*
 * Writes a cascade file: a header of comment lines and one line of numbers, then one line per
 * record. The header is checked by a function of its own, and the writing functions repeat none of
 * its checks, so a caller runs it first. Text goes to the block writer either whole or through
 * reserved room that is formatted into and then committed.
 */
#include <cascade/conversion/cascade_writer.hpp>

#include <cmath>

#include <cascade/base/number_text.hpp>
#include <cascade/conversion/cascade_reader.hpp>

namespace cascade {

status check_cascade_header(const cascade_header& header) {
  const auto refused = [](std::string what) { return make_error(error_kind::rejected, {}, std::move(what)); };
  for (std::size_t i = 0; i < header.comment.size(); ++i) {
    // The length 4 is given because a view built from the literal alone would stop before the NUL
    // and not search for it.
    if (header.comment[i].find_first_of(std::string_view("#\n\r\0", 4)) != std::string::npos) {
      return refused("comment line " + std::to_string(i + 1) +
                     " holds '#', a line break or a NUL byte (a '#' would end the comments there)");
    }
  }
  if (!std::isfinite(header.start_time)) return refused("the start time is not a finite number");
  if (header.ntypes < 0 || header.nparameters < 0) return refused("ntypes and npara must be 0 or more");
  // max_allowed_type is also empty for a negative ntypes; the test above comes first so that case
  // gets its own message.
  if (!max_allowed_type(header.ntypes)) return refused("ntypes must be at most 64");
  if (header.ntypes > header.nparameters) return refused("npara must be at least ntypes");
  if (header.nparameters > max_parameters)
    return refused("npara must be at most " + std::to_string(max_parameters));
  return {};
}

void write_cascade_header(const cascade_header& header, block_writer& out) {
  for (const std::string& line : header.comment) {
    out.put_text(line);
    out.put_text("\n");
  }
  // Written even without comment lines: a reader takes everything up to the first '#' line as
  // comments, and would otherwise skip the numbers.
  out.put_text("#\n");
  char* p = out.reserve();
  p = format_shortest(p, header.start_time);
  for (const std::int32_t side : header.box) {
    *p++ = ' ';
    p = format_int(p, side);
  }
  *p++ = ' ';
  p = format_int(p, header.ntypes);
  *p++ = ' ';
  p = format_int(p, header.nparameters);
  *p++ = '\n';
  out.commit(p);
}

void write_cascade_record(const std::array<std::uint16_t, 3>& pos, const float* params,
                          std::size_t nparameters, block_writer& out) {
  // A pair takes at most 6 + 1 + shortest float + 1 characters.
  static_assert(4 * (number_text_max + 1) <= block_writer::slack);
  char* p = out.reserve();
  for (const std::uint16_t c : pos) {
    p = format_int(p, c);
    *p++ = ' ';
  }
  p = format_int(p, static_cast<std::int64_t>(nparameters));
  out.commit(p);
  // Ids are the positions counted from 1, so position 1 2 3 with values 0.5 and 0.25 gives "1 2 3
  // 2 1 0.5 2 0.25".
  for (std::size_t k = 0; k < nparameters; ++k) {
    p = out.reserve();
    *p++ = ' ';
    p = format_int(p, static_cast<std::int64_t>(k + 1));
    *p++ = ' ';
    p = format_shortest_float(p, params[k]);
    out.commit(p);
  }
  p = out.reserve();
  *p++ = '\n';
  out.commit(p);
}

}  // namespace cascade

/*
 * Formats a run state as configuration input text: a fixed first line, the header values, then one
 * line per record. Line breaks stand before lines, not after them, so the header and each record
 * leave their last line open and the text ends without a break. The record formatter is built once
 * from the number of parameters and then used for every record, as its write changes nothing in
 * it.
 */
#include <cascade/conversion/config_writer.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace cascade {

namespace {

using detail::put_chars;

// A record line is written through one reservation for its head and first
// pairs, then one per `pairs_per_reservation` pairs. The head: "\n\t", three
// coordinates and n_params, each with its tab. A pair: the 8-byte copy of
// its "\tID  " prefix (or a tab, an id and two spaces), then the value.
constexpr std::size_t pairs_per_reservation = 8;
constexpr std::size_t head_room = 2 + 3 * (5 + 1) + number_text_max;
constexpr std::size_t pair_room = 1 + 6 + 2 + number_text_max;
static_assert(head_room + pairs_per_reservation * pair_room <= block_writer::slack,
              "a reservation holds a record's head and its pairs up to the next one");

}  // namespace

std::string config_notice(std::string_view path) {
  return "creating configuration input file format = " + std::string(path);
}

// The count is passed apart from the state, and it comes before the records, so a caller must know
// it before the first record is formatted.
void detail::write_config_header(const run_state& state, std::int64_t defect_count, block_writer& out) {
  out.room();
  out.put(config_first_line);
  out.put('\n');
  out.put('\t');
  out.put_g(state.start_time);
  out.put("\n\t");
  out.put_g(state.sx);
  out.put('\t');
  out.put_g(state.sy);
  out.put('\t');
  out.put_g(state.sz);
  out.put("\n\t");
  out.put_int(defect_count);
  out.put("\n\t");
  out.put_int(state.ntypes);
  out.put('\t');
  out.put_int(state.nparameters);
}

// Prepares the text before each value for ids 1 to nparameters; a negative number gives an empty
// table. For k = 11 the text is a tab, "12" and two spaces, size 5.
detail::record_formatter::record_formatter(std::int32_t nparameters)
    : prefixes_(static_cast<std::size_t>(std::max(nparameters, 0))) {
  for (std::size_t k = 0; k < prefixes_.size(); ++k) {
    char* end = put_chars(prefixes_[k].text, "\t");
    end = format_int(end, static_cast<std::int64_t>(k + 1));
    end = put_chars(end, "  ");
    prefixes_[k].size = static_cast<std::uint8_t>(end - prefixes_[k].text);
  }
}

void detail::record_formatter::write(const defect_class& d, block_writer& out) const {
  const auto& prefixes = prefixes_;
  char* p = out.reserve();
  p = put_chars(p, "\n\t");
  p = format_int(p, d.pos[0]);
  *p++ = '\t';
  p = format_int(p, d.pos[1]);
  *p++ = '\t';
  p = format_int(p, d.pos[2]);
  *p++ = '\t';
  p = format_int(p, d.n_params);
  // n_params may exceed what a hand-built record holds; never read past it.
  const std::uint32_t n = std::min<std::uint32_t>(d.n_params > 0 ? static_cast<std::uint32_t>(d.n_params) : 0,
                                                  std::min(d.params.size(), d.param_ids.size()));
  const float* values = d.params.data();
  const std::int16_t* ids = d.param_ids.data();
  for (std::uint32_t j = 0; j < n; ++j) {
    // True at j = 7, 15, 23 and so on: the first reservation holds the head and 7 pairs, later
    // ones up to 8, within the bound asserted above.
    if (j % pairs_per_reservation == pairs_per_reservation - 1) {
      out.commit(p);
      p = out.reserve();
    }
    // The table fits only an id that equals its position plus 1; ids out of order or beyond the
    // table are formatted one by one.
    if (j < prefixes.size() && ids[j] == static_cast<std::int16_t>(j + 1)) {
      // Copies the whole array, a fixed size, but moves on only by the part in use; the value then
      // overwrites the rest.
      std::memcpy(p, prefixes[j].text, sizeof prefixes[j].text);
      p += prefixes[j].size;
    } else {
      *p++ = '\t';
      p = format_int(p, ids[j]);
      p = put_chars(p, "  ");
    }
    p = format_g(p, values[j]);
  }
  out.commit(p);
}

void write_config(const run_state& state, block_writer& out) {
  detail::write_config_header(state, state.defect_count, out);
  const detail::record_formatter records(state.nparameters);
  const auto count = static_cast<std::size_t>(state.defect_count > 0 ? state.defect_count : 0);
  // Stops at the shorter of the stated count and the list, so a count above the list's size reads
  // nothing past its end.
  for (std::size_t i = 0; i < count && i < state.defect.size(); ++i) records.write(state.defect[i], out);
}

std::string config_text(const run_state& state) {
  string_sink sink;
  block_writer out(sink, block_writer::memory_block);
  write_config(state, out);
  // The writer gathers text in its own block, so the last part must reach the sink before its
  // string is moved out.
  out.flush();
  return std::move(sink.text);
}

}  // namespace cascade

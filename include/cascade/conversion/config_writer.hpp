// Writer of configuration input files.
//
// Layout (TAB and NL are one tab and one line feed; no NL after the last line):
//    # hash symbol marks the end of comment lines NL
//   TAB start_time NL
//   TAB sx TAB sy TAB sz NL
//   TAB defect_count NL
//   TAB ntypes TAB nparameters
//   then per record: NL TAB x TAB y TAB z TAB n_params {TAB id "  " value}*
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <cascade/base/block_writer.hpp>
#include <cascade/conversion/run_state.hpp>

namespace cascade {

// The first line of every configuration input file (without its NL). A
// cascade file that starts with it has been converted already.
inline constexpr std::string_view config_first_line = " # hash symbol marks the end of comment lines ";

// The notice a conversion prints before it writes `path` (without a line
// break): "creating configuration input file format = PATH".
std::string config_notice(std::string_view path);

// Writes the configuration layout of `state` (its first defect_count records).
void write_config(const run_state& state, block_writer& out);

// The configuration layout as a string.
std::string config_text(const run_state& state);

namespace detail {

// The five header lines, with `defect_count` as the number of records.
void write_config_header(const run_state& state, std::int64_t defect_count, block_writer& out);

// Writes records as lines of the layout, each with the line break before it.
class record_formatter {
 public:
  explicit record_formatter(std::int32_t nparameters);
  void write(const defect_class& d, block_writer& out) const;

 private:
  // The "\tID  " before each value: the same for every record that numbers
  // its parameters 1, 2, ..., so made once. Eight bytes fit any 16-bit id.
  struct prefix {
    char text[8];
    std::uint8_t size;
  };
  std::vector<prefix> prefixes_;
};

}  // namespace detail

}  // namespace cascade

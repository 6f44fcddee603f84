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

#include <string>

#include <cascade/base/block_writer.hpp>
#include <cascade/conversion/run_state.hpp>

namespace cascade {

// Writes the configuration layout of `state` (its first defect_count records).
void write_config(const run_state& state, block_writer& out);

// The configuration layout as a string.
std::string config_text(const run_state& state);

}  // namespace cascade

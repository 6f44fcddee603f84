// Reader of cascade files.
//
// A cascade file is a comment zone (every line up to and including the first
// line holding a '#') followed by a data zone of whitespace-separated tokens:
//   start_time  sx sy sz  ntypes npara  { x y z count {number value}*count }*
// A record with count -1 ends the list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <cascade/base/byte_source.hpp>
#include <cascade/base/error.hpp>
#include <cascade/conversion/record_sink.hpp>
#include <cascade/conversion/run_state.hpp>

namespace cascade {

// A read file (its run state, records included), or why it was not read:
// the error's kind tells a file that could not be opened from one that was
// rejected or could not be read.
using read_outcome = result<run_state>;

// The largest defect type a file with `ntypes` types allows: n + 1 up to
// four types, 3 * 2^(n-3) - 1 from there on. Empty when it does not fit 64
// bits (more than 64 types).
std::optional<std::int64_t> max_allowed_type(std::int32_t ntypes) noexcept;

// Parses and validates a whole cascade file held in memory. `name` goes
// into the messages that point at a line of the file; it may be empty.
read_outcome read_cascade(std::string_view text, std::string_view name = {});

// The same, reading from `source` in large blocks.
read_outcome read_cascade(byte_source& source, std::string_view name = {});

// Reads the cascade file at `path` and records its identity in the state,
// so that a rewrite can tell whether it changed since.
read_outcome read_cascade_file(const std::string& path);

// For readers that keep the records their own way (see record_sink): the
// same, handing the records to `sink` instead of keeping them; the header
// values (and defect_count, the records read) go into `header`.
status read_cascade_file_into(const std::string& path, run_state& header, record_sink& sink);

// The error of an input that open() refused with `system_error`.
error cannot_open(const std::string& path, int system_error);

// Both, on a descriptor the caller opened (and closes) for `path`: a file
// that can be read only once (a FIFO, a pipe, standard input) is opened
// once. An xz file is decoded on up to `threads` threads.
status read_open_file_into(int fd, const std::string& path, run_state& header, record_sink& sink,
                           unsigned threads = 1);
read_outcome read_open_file(int fd, const std::string& path);

// The cascade file whose bytes `source` gives (a decoded copy's, say),
// `path` naming it in the messages. A refusal where the source fails
// further on is the source's message (a decoder's, about damage).
status read_source_into(byte_source& source, const std::string& path, run_state& header, record_sink& sink);

}  // namespace cascade

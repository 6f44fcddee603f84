// Reader of cascade files.
//
// A cascade file is a comment zone (every line up to and including the first
// line holding a '#') followed by a data zone of whitespace-separated tokens:
//   start_time  sx sy sz  ntypes npara  { x y z count {number value}*count }*
// A record with count -1 ends the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "conversion/run_state.hpp"

namespace cascade {

// Where the bytes of a cascade file come from. read() fills up to `size`
// bytes and returns how many it gave, 0 at the end, or -1 with errno set.
class byte_source {
 public:
  virtual ~byte_source() = default;
  virtual std::ptrdiff_t read(char* buffer, std::size_t size) = 0;
};

// A rejected file. `message` is what the tool prints, one or more lines
// without the final line break; it is empty when the file could not be
// opened, which the tool reports by its status alone.
struct read_error {
  std::string message;
};

struct read_outcome {
  run_state state;
  std::optional<read_error> error;

  [[nodiscard]] bool ok() const noexcept { return !error.has_value(); }
};

// The largest defect type a file with `ntypes` types allows: n + 1 up to
// four types, 3 * 2^(n-3) - 1 from there on. Empty when it does not fit 64
// bits (more than 64 types).
std::optional<std::int64_t> max_allowed_type(std::int32_t ntypes) noexcept;

// Parses and validates a whole cascade file held in memory. `name` goes
// into the messages that point at a line of the file; it may be empty.
read_outcome read_cascade(std::string_view text, std::string_view name = {});

// The same, reading from `source` in large blocks.
read_outcome read_cascade(byte_source& source, std::string_view name = {});

// Reads the cascade file at `path` and records its identity in the state.
read_outcome read_cascade_file(const std::string& path);

// Fills the process-wide run state from the file at `path`. A rejected file
// prints its message on standard output and ends the process with status 1;
// a file that cannot be opened ends it with status 1 silently.
void read_ini_cascade(std::string path);

}  // namespace cascade

// Whole-file conversion and checking, as cascade-convert runs them.
//
// A small file is read whole into a run state, as read_cascade_file reads
// it. A large regular file is converted in pieces of about a megabyte: a
// first pass over the pieces, in parallel, validates them and finds where
// each piece's first record starts; a second pass formats them, in
// parallel, into buffers written in file order. Memory stays bounded
// whatever the file's size, and the output is byte for byte that of the
// whole-file path. On any error the file is read again by the whole-file
// path, so that the message is exactly the one it gives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cascade/base/block_writer.hpp>
#include <cascade/base/error.hpp>
#include <cascade/base/parallel.hpp>
#include <cascade/base/runtime.hpp>
#include <cascade/conversion/record_sink.hpp>
#include <cascade/conversion/run_state.hpp>
#include <cascade/files/file_replace.hpp>

namespace cascade {

// What a valid file holds.
struct file_summary {
  std::int64_t records = 0;
  std::int32_t ntypes = 0;
  std::int32_t nparameters = 0;
};

// What a converted (or checked) file held, or why it was not converted.
using convert_outcome = result<file_summary>;

// How a file is converted; the pieces of a large one are read on the
// runtime's threads.
struct convert_settings {
  // Called once the input is valid, before anything is written.
  std::function<void()> on_valid;
  // When given, counts a large file's bytes as its pieces are read: a
  // check reads them once, a conversion twice (for a progress display).
  std::atomic<std::int64_t>* bytes_read = nullptr;
  // When set, the output is a path relative to this folder and is written
  // only below it (file_replacement::begin_beneath).
  std::string output_dir = {};
};

// Validates the cascade file at `input` and replaces `output` whole with
// its conversion (atomically, as in place: `output` may be `input`).
convert_outcome convert_file(const std::string& input, const std::string& output, const runtime& run,
                             const convert_settings& settings = {});

// convert_file in two steps, for callers that convert many small files at
// once and overlap their syncs: a valid file smaller than
// pending_commit_limit is written to a new file beside `output`, left in
// `pending` (output still as it was); pending.commit(), on any thread,
// syncs it and moves it into place, or discarding it leaves everything as
// it was. Any other file is converted whole, as convert_file does, and
// `pending` is left empty.
convert_outcome prepare_conversion(const std::string& input, const std::string& output,
                                   file_replacement& pending, const runtime& run,
                                   const convert_settings& settings = {});

// Small enough to wait for its commit: the buffer it holds meanwhile stays
// small (twice its size at most), however many wait.
inline constexpr std::int64_t pending_commit_limit = std::int64_t{64} << 10;

// Validates the cascade file at `input` and writes its conversion to `out`
// (standard output, say); nothing is written when it is not valid.
convert_outcome convert_file_to(const std::string& input, block_writer& out, const runtime& run,
                                const convert_settings& settings = {});

// Validates the cascade file at `input`; writes nothing.
convert_outcome check_file(const std::string& input, const runtime& run,
                           const convert_settings& settings = {});

// Files at least this large take the parallel path of a conversion.
inline constexpr std::int64_t parallel_threshold = std::int64_t{4} << 20;
// And of the readers that keep the records (read_in_pieces,
// read_unordered), which write nothing: a few pieces a thread pay already.
inline constexpr std::int64_t pieces_threshold = std::int64_t{256} << 10;

// Validates the file open on `fd` (read from where it stands, keeping no
// record), `name` naming it in the messages: check_file for a descriptor
// the caller opened, standard input among them.
convert_outcome check_open_file(int fd, const std::string& name);

// Makes the sink for the records of one piece, given the 0-based index of
// its first record; the sinks of different pieces are used on different
// threads at once.
using piece_sinks = std::function<std::unique_ptr<record_sink>(std::int64_t first_record)>;

// For readers that keep the records their own way: a valid regular file of
// at least pieces_threshold bytes read in pieces on the runtime's threads.
// prepare(header) is called once the header and the number of records are
// known (header.defect_count), before any sink is made. False, with
// whatever the sinks got to be thrown away, for any other file, for an
// invalid one, or for one that changed while it was read: read it whole
// then, which gives the exact message. `fd` is the caller's, open on `path`,
// and read with pread only: it stays at the start for a whole read.
bool read_in_pieces(int fd, const std::string& path, const runtime& run, run_state& header,
                    const std::function<void(const run_state&)>& prepare, const piece_sinks& sink_for);

// For readers whose figures do not depend on the records' order or
// numbers (statistics): the same file read in pieces in one pass, each
// piece's records to a sink that make_sink makes (on any thread). On
// success `sinks` holds those that got the file's records, between them
// each record once; false as read_in_pieces is.
bool read_unordered(int fd, const std::string& path, const runtime& run, run_state& header,
                    const std::function<std::unique_ptr<record_sink>()>& make_sink,
                    std::vector<std::unique_ptr<record_sink>>& sinks);

}  // namespace cascade

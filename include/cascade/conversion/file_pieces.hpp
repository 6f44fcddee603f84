// A large cascade file read a piece at a time: planned once (its header
// read, every piece found and validated on the runtime's threads), then
// read again piece by piece, any piece on any thread, by a reader that
// need not hold every record at once (a movie's frame, drawn as its pieces
// are read). The plan keeps a few numbers a piece, not the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cascade/base/runtime.hpp>
#include <cascade/conversion/record_sink.hpp>
#include <cascade/conversion/run_state.hpp>

namespace cascade {

class file_pieces {
 public:
  // Plans the file open on `fd` (`path` naming it) in pieces of at most
  // `largest_piece` bytes (64 KB at least). Each piece's records also go to
  // a sink make_sink makes, and `sinks` gets those that hold the file's
  // records in file order, one a piece. Empty for a file that is not read
  // in pieces (not regular, smaller than pieces_threshold, compressed),
  // not valid, or changed while it was read: read it whole then, which
  // gives the exact message. `fd` is read with pread only.
  static std::optional<file_pieces> plan(int fd, const std::string& path, const runtime& run,
                                         std::int64_t largest_piece,
                                         const std::function<std::unique_ptr<record_sink>()>& make_sink,
                                         std::vector<std::unique_ptr<record_sink>>& sinks);

  // The header's values: no records, defect_count the records found,
  // source the file as it was planned.
  [[nodiscard]] const run_state& header() const noexcept;
  [[nodiscard]] std::size_t size() const noexcept;
  // Piece k's first record (0-based) and its count of records.
  [[nodiscard]] std::int64_t first_record(std::size_t k) const noexcept;
  [[nodiscard]] std::int64_t records(std::size_t k) const noexcept;

  // Piece k's records to `sink`, numbered from first_record(k) + 1, read
  // with pread from `fd`, open on the file as planned (the caller checks it
  // is unchanged). False when the piece no longer reads as planned.
  [[nodiscard]] bool read(int fd, std::size_t k, record_sink& sink) const;

 private:
  struct layout;
  explicit file_pieces(std::shared_ptr<const layout> l) noexcept : layout_(std::move(l)) {}
  std::shared_ptr<const layout> layout_;
};

}  // namespace cascade

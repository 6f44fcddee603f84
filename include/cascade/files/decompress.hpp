// Reading an input whatever it is stored as: plain text, or compressed
// with gzip, xz or zstd, told by its first bytes (never by its name).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <cascade/base/byte_source.hpp>
#include <cascade/base/memory_budget.hpp>
#include <cascade/files/unique_fd.hpp>

namespace cascade {

// The compressions this build reads: some of "gzip", "xz", "zstd".
bool can_decompress(std::string_view compression) noexcept;

// The bytes of the file open on `fd` (the caller's, read from where it
// stands, with read()), decompressed when its first bytes say it is
// compressed in a way this build reads. A pipe is read once: the bytes
// looked at are not lost. An xz file of several blocks is decoded on up to
// `threads` threads of liblzma's (a caller's runtime's jobs(); 0: one a
// core; never more than the cores), as the memory allows.
class input_source final : public byte_source {
 public:
  explicit input_source(int fd, unsigned threads = 1);
  ~input_source() override;
  input_source(const input_source&) = delete;
  input_source& operator=(const input_source&) = delete;

  std::ptrdiff_t read(char* buffer, std::size_t size) override;
  [[nodiscard]] std::string_view failure() const noexcept override { return failure_; }

  // "gzip", "xz", "zstd", or empty for a file read as it is.
  [[nodiscard]] std::string_view compression() const noexcept { return compression_; }
  // The file's own bytes read so far (compressed ones, when it is).
  [[nodiscard]] std::int64_t file_bytes_read() const noexcept { return file_bytes_; }

  struct decoder;  // one per compression, in the source file

 private:
  // Raw bytes of the file: first the ones looked at, then read().
  std::ptrdiff_t read_raw(char* buffer, std::size_t size);

  int fd_;
  std::string head_;  // the first bytes, looked at and not yet given out
  std::size_t head_used_ = 0;
  int head_error_ = 0;  // reading the head failed: what the read after it says
  std::string_view compression_;
  std::unique_ptr<decoder> decoder_;
  std::string failure_;
  std::int64_t file_bytes_ = 0;
};

// The first bytes of the regular file open on `fd`, read with pread (the
// position stays): what compression_of() needs.
std::string file_head(int fd);

// A compressed file's plain bytes, decoded once (decode_copy).
struct decoded_copy {
  unique_fd plain;  // the bytes decoded, read from their start as a plain file
  // Past the budget with nowhere to put the rest: the decoder, which goes on
  // with the bytes after those of `plain`; empty where `plain` holds all.
  std::unique_ptr<input_source> rest;
  memory_budget::share held;  // the memory `plain` holds, while it lives
};

// The compressed file open on `fd` (read from where it stands) decoded once
// into a file of its own, for readers that read a file in pieces on
// threads, or more than once: in memory while `budget` (shared by the files
// decoded at once) allows; past it, in an unnamed file in the folder open on
// `spill_folder` (-1: none), which vanishes with its descriptor, the bytes
// in memory moved there; with no such folder, the bytes decoded so far and
// the decoder for the rest. Empty when it is not done: the data is bad
// (then `damage`, when given, gets the decompressor's message: the truth
// about the file, where reading its text on would meet the garbage decoded
// before it), or the system gives no memory file. `raw_read`, when given,
// counts the file's own bytes as they are read.
std::optional<decoded_copy> decode_copy(int fd, memory_budget& budget, int spill_folder,
                                        std::atomic<std::int64_t>* raw_read = nullptr,
                                        std::string* damage = nullptr, unsigned threads = 1);

// What the copies of decompressed files may hold (a runtime's copies()),
// and liblzma's threads: a quarter of the memory this process may use, the
// lowest of its memory cgroup's limits (v2 and v1, those above it too), its
// address-space limit and the memory available.
std::uint64_t decompression_budget() noexcept;

}  // namespace cascade

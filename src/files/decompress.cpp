#include <cascade/files/decompress.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <cascade/files/compression.hpp>
#include "base/process_limits.hpp"
#include "files/system_calls.hpp"

#if defined(CASCADE_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#elif defined(CASCADE_HAVE_ZLIB)
#include <zlib.h>
#endif
#ifdef CASCADE_HAVE_LZMA
#include <lzma.h>
#endif
#ifdef CASCADE_HAVE_ZSTD
#include <zstd.h>
#endif

namespace cascade {

using calls = detail::system_calls;

namespace {

// Compressed bytes are read in blocks of this size.
constexpr std::size_t raw_block = std::size_t{256} << 10;
// Enough of a file's start to tell every compression.
constexpr std::size_t head_size = 8;

std::string cut_short(std::string_view compression) {
  return "its " + std::string(compression) + " data ends before its end mark: the file is cut short";
}

std::string corrupt(std::string_view compression, std::string_view why) {
  return "its " + std::string(compression) + " data is corrupt (" + std::string(why) + ")";
}

// Zeros after the last gzip member pad a file (a tape's block, dd's), and
// gzip itself accepts them: passes over those in the input, true when it
// holds nothing else. Anything after them is not gzip.
template <class Byte, class Count>
bool only_padding(Byte*& next, Count& left) noexcept {
  while (left > 0 && *next == 0) {
    ++next;
    --left;
  }
  return left == 0;
}

}  // namespace

// Decompresses the raw bytes the source reads: decode() gives bytes made
// (more than 0), 0 at the end of the data, or -1 (errno or failure set).
struct input_source::decoder {
  virtual ~decoder() = default;
  virtual std::ptrdiff_t decode(input_source& source, char* out, std::size_t size) = 0;

 protected:
  // The next block of raw bytes into in: false at the end of the file (or
  // on an error, then got < 0).
  bool refill(input_source& source) {
    // Overwrites the block, so decoders call this only when they have used up the last one. The
    // first call gives just the bytes kept from detection, at most 8, and later ones up to 256
    // KiB.
    got = source.read_raw(in.get(), raw_block);
    return got > 0;
  }
  // The data is bad: why, kept by the source.
  static std::ptrdiff_t fail(input_source& source, std::string why) {
    // Once this is set, read() refuses further calls, so a decoder is not run again after bad
    // data.
    source.failure_ = std::move(why);
    errno = 0;  // no system call failed
    return -1;
  }
  // The decoding libraries keep pointers into this block between calls to decode(), so it lives as
  // long as the decoder.
  std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(raw_block);
  std::ptrdiff_t got = 0;
};

#if defined(CASCADE_HAVE_ISAL)
namespace {
// gzip through ISA-L, several times zlib's speed, members one after
// another as `cat a.gz b.gz` makes them; each member's checksum checked.
class gzip_decoder final : public input_source::decoder {
 public:
  gzip_decoder() { start_member(); }

  std::ptrdiff_t decode(input_source& source, char* out, std::size_t size) override {
    s_.next_out = reinterpret_cast<std::uint8_t*>(out);
    s_.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(size, 1u << 30));
    const std::uint32_t room = s_.avail_out;
    while (s_.avail_out == room) {
      if (s_.block_state == ISAL_BLOCK_FINISH) {
        // A member ended: another may follow in the bytes left.
        in_member_ = false;
        std::uint8_t* const next_in = s_.next_in;
        const std::uint32_t avail_in = s_.avail_in;
        start_member();
        s_.next_in = next_in;
        s_.avail_in = avail_in;
        s_.next_out = reinterpret_cast<std::uint8_t*>(out);
        s_.avail_out = room;
      }
      if (s_.avail_in == 0) {
        if (!refill(source)) {
          if (got < 0) return -1;
          if (in_member_) return fail(source, cut_short("gzip"));
          return 0;
        }
        s_.next_in = reinterpret_cast<std::uint8_t*>(in.get());
        s_.avail_in = static_cast<std::uint32_t>(got);
      }
      if (!in_member_ && (padded_ || *s_.next_in == 0)) {
        padded_ = true;
        if (only_padding(s_.next_in, s_.avail_in)) continue;
        return fail(source, corrupt("gzip", "data after the zeros that end it"));
      }
      const std::uint32_t before = s_.avail_in;
      const int status = isal_inflate(&s_);
      if (s_.avail_in != before) in_member_ = true;
      if (status != ISAL_DECOMP_OK && status != ISAL_END_INPUT && status != ISAL_OUT_OVERFLOW)
        return fail(source, corrupt("gzip", why(status)));
    }
    return static_cast<std::ptrdiff_t>(room - s_.avail_out);
  }

 private:
  void start_member() noexcept {
    isal_inflate_init(&s_);
    // Makes the library read the gzip header and check the trailer; by default it expects bare
    // deflate data.
    s_.crc_flag = ISAL_GZIP;
  }

  static std::string why(int status) {
    switch (status) {
      case ISAL_INVALID_WRAPPER: return "incorrect header check";
      case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
      case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
      case ISAL_NEED_DICT: return "it needs a dictionary";
      default: return "invalid deflate data";
    }
  }

  inflate_state s_{};
  bool in_member_ = false;
  bool padded_ = false;  // zeros came after the last member
};
}  // namespace
#elif defined(CASCADE_HAVE_ZLIB)
namespace {
// gzip, members one after another as `cat a.gz b.gz` makes them.
class gzip_decoder final : public input_source::decoder {
 public:
  gzip_decoder() {
    // Adding 16 to the window bits tells zlib to accept the gzip format only, with its header and
    // checksum.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~gzip_decoder() override { inflateEnd(&z_); }

  std::ptrdiff_t decode(input_source& source, char* out, std::size_t size) override {
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    const uInt room = z_.avail_out;
    while (z_.avail_out == room) {
      if (z_.avail_in == 0) {
        if (!refill(source)) {
          if (got < 0) return -1;
          if (in_member_) return fail(source, cut_short("gzip"));
          return 0;
        }
        z_.next_in = reinterpret_cast<Bytef*>(in.get());
        z_.avail_in = static_cast<uInt>(got);
      }
      if (!in_member_ && (padded_ || *z_.next_in == 0)) {
        padded_ = true;
        if (only_padding(z_.next_in, z_.avail_in)) continue;
        return fail(source, corrupt("gzip", "data after the zeros that end it"));
      }
      const uInt before = z_.avail_in;
      const int status = inflate(&z_, Z_NO_FLUSH);
      if (z_.avail_in != before) in_member_ = true;
      if (status == Z_STREAM_END) {
        in_member_ = false;
        inflateReset(&z_);
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        return fail(source, corrupt("gzip", z_.msg != nullptr ? z_.msg : "inflate failed"));
      }
    }
    return static_cast<std::ptrdiff_t>(room - z_.avail_out);
  }

 private:
  z_stream z_{};
  bool in_member_ = false;
  bool padded_ = false;  // zeros came after the last member
};
}  // namespace
#endif

#ifdef CASCADE_HAVE_LZMA
namespace {
class xz_decoder final : public input_source::decoder {
 public:
  // A file of several blocks (xz -T0 writes them) is decoded on up to
  // `threads` threads (0: one a core; never more than the cores), while
  // the memory that takes fits.
  explicit xz_decoder(unsigned threads) {
#if LZMA_VERSION >= 50040000
    lzma_mt mt{};
    mt.flags = LZMA_CONCATENATED;
    const unsigned cores = std::max(1u, lzma_cputhreads());
    mt.threads = threads == 0 ? cores : std::min(threads, cores);
    mt.memlimit_threading = decompression_budget();
    mt.memlimit_stop = UINT64_MAX;
    if (lzma_stream_decoder_mt(&x_, &mt) == LZMA_OK) return;
#endif
    if (lzma_stream_decoder(&x_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) throw std::bad_alloc();
  }
  ~xz_decoder() override { lzma_end(&x_); }

  std::ptrdiff_t decode(input_source& source, char* out, std::size_t size) override {
    // The stream must not be run again after its end, so later calls stop here.
    if (ended_) return 0;
    x_.next_out = reinterpret_cast<std::uint8_t*>(out);
    x_.avail_out = size;
    while (x_.avail_out == size) {
      if (x_.avail_in == 0 && !at_end_) {
        if (refill(source)) {
          x_.next_in = reinterpret_cast<const std::uint8_t*>(in.get());
          x_.avail_in = static_cast<std::size_t>(got);
        } else if (got < 0) {
          return -1;
        } else {
          at_end_ = true;
        }
      }
      // With joined streams allowed, the library cannot know that no other follows until
      // LZMA_FINISH says so; without it the end would not be reported.
      const lzma_ret status = lzma_code(&x_, at_end_ ? LZMA_FINISH : LZMA_RUN);
      if (status == LZMA_STREAM_END) {
        ended_ = true;
        break;
      }
      // No progress with all input given means that the data stops too early. Before the end of
      // the file, the same status only asks for another block.
      if (status == LZMA_BUF_ERROR && at_end_) return fail(source, cut_short("xz"));
      if (status != LZMA_OK && status != LZMA_BUF_ERROR) return fail(source, corrupt("xz", why(status)));
    }
    return static_cast<std::ptrdiff_t>(size - x_.avail_out);
  }

 private:
  static const char* why(lzma_ret status) {
    switch (status) {
      case LZMA_MEM_ERROR: return "no memory to decode it";
      case LZMA_FORMAT_ERROR: return "not in the xz format";
      case LZMA_OPTIONS_ERROR: return "options this library does not support";
      case LZMA_DATA_ERROR: return "damaged data";
      default: return "decoding failed";
    }
  }
  lzma_stream x_ = LZMA_STREAM_INIT;
  bool at_end_ = false;
  bool ended_ = false;
};
}  // namespace
#endif

#ifdef CASCADE_HAVE_ZSTD
namespace {
class zstd_decoder final : public input_source::decoder {
 public:
  zstd_decoder() : z_(ZSTD_createDCtx()) {
    if (z_ == nullptr) throw std::bad_alloc();
  }
  ~zstd_decoder() override { ZSTD_freeDCtx(z_); }

  std::ptrdiff_t decode(input_source& source, char* out, std::size_t size) override {
    ZSTD_outBuffer o{out, size, 0};
    while (o.pos == 0) {
      // Also true at the very start, when both are 0, so the first call reads a block.
      if (i_.pos == i_.size) {
        if (!refill(source)) {
          if (got < 0) return -1;
          if (in_frame_) return fail(source, cut_short("zstd"));
          return 0;
        }
        i_ = ZSTD_inBuffer{in.get(), static_cast<std::size_t>(got), 0};
      }
      const std::size_t status = ZSTD_decompressStream(z_, &o, &i_);
      if (ZSTD_isError(status) != 0) return fail(source, corrupt("zstd", ZSTD_getErrorName(status)));
      // 0 means that a frame is fully decoded and written out; other values say that more is to
      // come. If the file ends then, it was cut inside a frame.
      in_frame_ = status != 0;
    }
    return static_cast<std::ptrdiff_t>(o.pos);
  }

 private:
  ZSTD_DCtx* z_;
  ZSTD_inBuffer i_{nullptr, 0, 0};
  bool in_frame_ = false;
};
}  // namespace
#endif

// Depends on the libraries built in. An empty name gives false, and so does bzip2, which
// compression_of knows but no decoder here reads.
bool can_decompress(std::string_view compression) noexcept {
#if defined(CASCADE_HAVE_ISAL) || defined(CASCADE_HAVE_ZLIB)
  if (compression == "gzip") return true;
#endif
#ifdef CASCADE_HAVE_LZMA
  if (compression == "xz") return true;
#endif
#ifdef CASCADE_HAVE_ZSTD
  if (compression == "zstd") return true;
#endif
  // Keeps the parameter used in a build with none of the libraries.
  static_cast<void>(compression);
  return false;
}

input_source::input_source(int fd, unsigned threads) : fd_(fd) {
  // The first bytes tell the compression; a pipe may give them in parts.
  head_.resize(head_size);
  std::size_t have = 0;
  while (have < head_size) {
    const ssize_t n = calls::read(fd_, head_.data() + have, head_size - have);
    if (n < 0) head_error_ = errno;  // the first read() after the head fails with it
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  head_.resize(have);
  file_bytes_ = static_cast<std::int64_t>(have);
  const std::string_view compression = compression_of(head_);
  if (!can_decompress(compression)) return;  // read as it is; the reader says what it is
  compression_ = compression;
#if defined(CASCADE_HAVE_ISAL) || defined(CASCADE_HAVE_ZLIB)
  if (compression_ == "gzip") decoder_ = std::make_unique<gzip_decoder>();
#endif
#ifdef CASCADE_HAVE_LZMA
  if (compression_ == "xz") decoder_ = std::make_unique<xz_decoder>(threads);
#endif
#ifdef CASCADE_HAVE_ZSTD
  if (compression_ == "zstd") decoder_ = std::make_unique<zstd_decoder>();
#endif
}

// Defined here, where decoder is a complete type and can be deleted.
input_source::~input_source() = default;

std::ptrdiff_t input_source::read_raw(char* buffer, std::size_t size) {
  if (head_used_ < head_.size()) {
    const std::size_t n = std::min(size, head_.size() - head_used_);
    std::copy_n(head_.data() + head_used_, n, buffer);
    head_used_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  if (head_error_ != 0) {
    errno = std::exchange(head_error_, 0);
    return -1;
  }
  const ssize_t n = calls::read(fd_, buffer, size);
  if (n > 0) file_bytes_ += n;
  return n;
}

std::ptrdiff_t input_source::read(char* buffer, std::size_t size) {
  // A data fault is final and keeps giving -1. errno is cleared so that a value left by some other
  // call is not taken for the cause.
  if (!failure_.empty()) {
    errno = 0;
    return -1;
  }
  if (decoder_ == nullptr) return read_raw(buffer, size);
  return decoder_->decode(*this, buffer, size);
}

std::string file_head(int fd) {
  std::string head(head_size, '\0');
  const ssize_t n = calls::pread(fd, head.data(), head.size(), 0);
  head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return head;
}

namespace {

// Writes all of `data` to `fd`; false on a failure (errno says why).
bool write_whole(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = calls::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The bytes of `from` (from its start) into `to`, which stands after them.
bool copy_whole(int from, int to) {
  if (calls::lseek(from, 0, SEEK_SET) != 0) return false;
  constexpr std::size_t block = std::size_t{1} << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(block);
  for (;;) {
    const ssize_t n = calls::read(from, buffer.get(), block);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_whole(to, buffer.get(), static_cast<std::size_t>(n))) return false;
  }
}

}  // namespace

std::optional<decoded_copy> decode_copy(int fd, memory_budget& budget, int spill_folder,
                                        std::atomic<std::int64_t>* raw_read, std::string* damage,
                                        unsigned threads) {
  decoded_copy out;
  out.plain.reset(::memfd_create("cascade-input", MFD_CLOEXEC));
  if (!out.plain) return std::nullopt;
  out.held = memory_budget::share(budget);
  auto source = std::make_unique<input_source>(fd, threads);
  if (source->compression().empty()) return std::nullopt;
  constexpr std::size_t block = std::size_t{1} << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(block);
  bool in_memory = true;
  std::int64_t counted = source->file_bytes_read();
  for (;;) {
    const std::ptrdiff_t got = source->read(buffer.get(), block);
    if (got < 0) {
      if (damage != nullptr) *damage = source->failure();
      return std::nullopt;
    }
    if (raw_read != nullptr) {
      raw_read->fetch_add(source->file_bytes_read() - counted, std::memory_order_relaxed);
      counted = source->file_bytes_read();
    }
    if (got == 0) break;
    const auto size = static_cast<std::size_t>(got);
    if (in_memory && !out.held.grow(size)) {
      // Past the budget: on into an unnamed file in the folder given, the
      // bytes in memory moved there first; else the bytes so far (and
      // this block, a megabyte past the budget at most) and the decoder.
      unique_fd spilled;
      if (spill_folder >= 0) {
        spilled.reset(calls::openat(spill_folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
      }
      if (!spilled || !copy_whole(out.plain.get(), spilled.get())) {
        if (!write_whole(out.plain.get(), buffer.get(), size)) return std::nullopt;
        out.rest = std::move(source);
        break;
      }
      out.plain = std::move(spilled);
      out.held.release();
      in_memory = false;
    }
    if (!write_whole(out.plain.get(), buffer.get(), size)) return std::nullopt;
  }
  if (calls::lseek(out.plain.get(), 0, SEEK_SET) != 0) return std::nullopt;
  return out;
}

std::uint64_t decompression_budget() noexcept { return detail::memory_for_copies(); }

}  // namespace cascade

/*
 * Hands out the text of a cascade file piece by piece, from a caller's buffer or from blocks read
 * into one reused buffer. The window [pos_, end_) marks what is loaded but not yet passed, and
 * refill() renews it when it runs out. skip_comment_zone() has to come first, or the words of the
 * comment zone come out as tokens. Faults are stored in reading_, so a caller that is told of an
 * end looks there to tell it from a failure. A token from a block is a view into the buffer, good
 * until the next refill.
 */
#include "conversion/token_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <cascade/base/interruption.hpp>
#include <cascade/files/compression.hpp>
#include <cascade/files/retry.hpp>

namespace cascade::detail {

namespace {

// Read block size: large blocks for large files, less for small ones and
// for sources of unknown size. Always well above max_token.
std::size_t block_size_for(std::int64_t total_size) noexcept {
  constexpr std::size_t smallest = 16 << 10, largest = 1 << 20, unknown = 64 << 10;
  // refill() keeps at most max_token bytes of a split token, so its read always has room. A read
  // of zero bytes would return 0 and pass for the end of the input.
  static_assert(smallest > 2 * max_token, "a block holds any token with room to spare");
  if (total_size < 0) return unknown;
  // A size of 100000 gives a block of 100001 bytes, 5000 gives 16384, and 5000000 gives 1048576.
  return std::clamp(static_cast<std::size_t>(total_size) + 1, smallest, largest);
}

}  // namespace

// The text is used in place, so it must outlive the stream. With at_end_ set from the start,
// refill() returns before it touches the null source_.
token_stream::token_stream(std::string_view text) noexcept
    : pos_(text.data()),
      end_(text.data() + text.size()),
      at_end_(true),
      bytes_read_(static_cast<std::int64_t>(text.size())),
      total_size_(static_cast<std::int64_t>(text.size())) {
  keep_head(text.data(), text.size());
}

token_stream::token_stream(byte_source& source, std::int64_t total_size)
    : source_(&source),
      block_size_(block_size_for(total_size)),
      buffer_(std::make_unique_for_overwrite<char[]>(block_size_)),
      total_size_(total_size) {
  // An empty window makes the first call that needs bytes read a block.
  pos_ = end_ = buffer_.get();
}

bool token_stream::skip_comment_zone() {
  // No text file holds a NUL byte: one in the comment zone means a binary
  // or compressed file, whose '#' bytes (if any) end no comment zone. It is
  // refused at the first, so that endless zeros are not read for ever.
  const auto nul_in = [](const char* from, const char* to) {
    return std::memchr(from, '\0', static_cast<std::size_t>(to - from)) != nullptr;
  };
  for (;;) {
    const char* hash = static_cast<const char*>(std::memchr(pos_, '#', end_ - pos_));
    const char* stop = hash != nullptr ? hash : end_;
    if (nul_in(pos_, stop)) {
      not_text(true);
      return false;
    }
    line_ += std::count(pos_, stop, '\n');
    keep_comment(pos_, stop);
    pos_ = stop;
    if (hash != nullptr) break;
    if (!refill(pos_)) {
      not_text(false);
      return false;
    }
  }
  comment_end_line_ = line_;
  for (;;) {
    const char* eol = static_cast<const char*>(std::memchr(pos_, '\n', end_ - pos_));
    const char* stop = eol != nullptr ? eol : end_;
    if (nul_in(pos_, stop)) return !not_text(true);
    if (eol != nullptr) {
      keep_comment(pos_, eol + 1);
      pos_ = eol + 1;
      ++line_;
      return !not_text(false);
    }
    keep_comment(pos_, end_);
    pos_ = end_;
    // A '#' line that the input ends without a line break still counts as found, with an empty
    // data zone after it; a read error does not.
    if (!refill(pos_)) return !not_text(false) && reading_.ok();
  }
}

void token_stream::keep_comment(const char* from, const char* to) {
  // Once comment_kept bytes are held the room is 0: the rest of the zone is still passed, but not
  // stored.
  const auto room = comment_kept - comment_.size();
  comment_.append(from, std::min(room, static_cast<std::size_t>(to - from)));
}

bool token_stream::not_text(bool nul_seen) {
  // The first fault stands; a later one does not replace it.
  if (!reading_) return true;
  // Compressed data often holds NUL bytes too, so the signature is tried first, for the more
  // precise message.
  const std::string_view compressed = compression_of(head());
  if (!compressed.empty()) {
    reading_ = make_error(
        error_kind::rejected, {},
        "it is a " + std::string(compressed) + "-compressed file, not a cascade file: decompress it first");
  } else if (nul_seen) {
    reading_ = make_error(error_kind::rejected, {},
                          "it holds a NUL byte, which no cascade file does: it is a binary file, "
                          "not a cascade file");
  }
  return !reading_.ok();
}

void token_stream::keep_head(const char* data, std::size_t size) noexcept {
  // Blocks add up until head_ is full: reads of 40 and 100 bytes give it 40, then 24.
  const std::size_t n = std::min(size, head_.size() - head_size_);
  std::memcpy(head_.data() + head_size_, data, n);
  head_size_ += n;
}

std::int64_t token_stream::next_token_offset() {
  for (;;) {
    line_ += skip_space(pos_, end_);
    // A read error ends this loop just as the end of the input does; only reading() tells them
    // apart.
    if (pos_ != end_ || !refill(pos_)) return consumed();
  }
}

token_stream::token_result token_stream::next_across_blocks(std::string_view& token,
                                                            std::int64_t previous_line) {
  for (;;) {
    // next() left pos_ on the token's start, after the white space it counted, so no line break is
    // counted twice.
    line_ += skip_space(pos_, end_);
    token_line_ = line_;
    if (pos_ != end_) break;
    if (!refill(pos_)) {
      if (!reading_) return token_result::failed;
      token_line_ = previous_line;
      return token_result::end;
    }
  }
  const char* start = pos_;
  for (;;) {
    while (pos_ != end_ && !is_space(*pos_)) ++pos_;
    // Tested before each refill, so that a token without end cannot fill the buffer: 4096
    // characters pass, 4097 do not.
    if (static_cast<std::size_t>(pos_ - start) > max_token) {
      reading_ =
          make_error(error_kind::rejected, {},
                     "a token longer than " + std::to_string(max_token) + " characters, which is no number");
      reading_.error().line = token_line_;
      return token_result::failed;
    }
    if (pos_ != end_) break;
    // The token may go on in the next block: refill keeps it, moved to the
    // front of the buffer, and leaves pos_ just after it.
    const std::ptrdiff_t offset = pos_ - start;
    const bool more = refill(start);
    // The bytes may have moved, so start is found again from pos_. If a block ends in "12." of
    // "12.5", the offset is 3 and start becomes the front of the buffer.
    start = pos_ - offset;
    if (!more) {
      if (!reading_) return token_result::failed;
      break;
    }
  }
  token = std::string_view(start, static_cast<std::size_t>(pos_ - start));
  return token_result::token;
}

bool token_stream::refill(const char* keep) {
  if (at_end_) return false;
  const auto kept = static_cast<std::size_t>(end_ - keep);
  char* base = buffer_.get();
  if (kept != 0 && keep != base) std::memmove(base, keep, kept);
  // Asked between blocks too: a regular file's reads are never interrupted.
  const bool stopped = interrupted();
  // Stays -1 when interrupted, which leads to the error branches below rather than to the end of
  // the input.
  std::ptrdiff_t got = -1;
  if (!stopped) got = retry_interrupted([&] { return source_->read(base + kept, block_size_ - kept); });
  if (got > 0) {
    if (head_size_ < head_.size()) keep_head(base + kept, static_cast<std::size_t>(got));
    bytes_read_ += got;
    pos_ = base + kept;
    end_ = pos_ + got;
    return true;
  }
  // Set on errors as well, so that no later call reads the source again.
  at_end_ = true;
  if (got == 0) {
    pos_ = base + kept;
    end_ = pos_;
  } else if (!source_->failure().empty()) {
    reading_ = make_error(error_kind::rejected, {}, std::string(source_->failure()));
  } else if (stopped || errno == EINTR) {
    reading_ = make_error(error_kind::failed, {}, "interrupted", EINTR);
  } else {
    reading_ = make_error(error_kind::failed, {}, "cannot read the file", errno);
  }
  return false;
}

}  // namespace cascade::detail

#include "import/line_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <thread>

#include <cascade/base/parallel.hpp>
#include <cascade/files/retry.hpp>

#include "files/system_calls.hpp"

namespace cascade::detail {

using calls = system_calls;

error line_reader::long_line(std::int64_t line) const {
  return at(line, "frame " + std::to_string(frame_) + ": the line is longer than " +
                      std::to_string(max_line_bytes) + " bytes, which no line of a snapshot is");
}

void line_reader::refuse_long_line(std::int64_t line) {
  reading_ = long_line(line);
  at_end_ = true;
}

bool line_reader::fill() {
  // Keep the unread part, then read after it. The buffer holds many lines
  // of the longest allowed, so it never needs to grow.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  static_assert(max_line_bytes * 8 <= std::size_t{1} << 20);
  if (end_ == buffer_.size()) {
    refuse_long_line(line_no_ + 1);
    return false;
  }
  // Reads as large as what was read so far, from a few pages: a frame's
  // header is read before its particle lines go to the threads, which
  // read them again.
  constexpr std::size_t first_read = std::size_t{64} << 10;
  const std::size_t want =
      std::min(buffer_.size() - end_, std::max(first_read, static_cast<std::size_t>(consumed_)));
  const std::ptrdiff_t got = source_.read(buffer_.data() + end_, want);
  if (got < 0) {
    const std::string_view why = source_.failure();
    reading_ = why.empty() ? make_error(error_kind::failed, file_, "cannot be read", errno)
                           : make_error(error_kind::rejected, file_, std::string(why));
    at_end_ = true;
    return false;
  }
  if (got == 0) {
    at_end_ = true;
    return false;
  }
  end_ += static_cast<std::size_t>(got);
  consumed_ += got;
  return true;
}

bool line_reader::next(std::string_view& line) {
  if (again_) {
    again_ = false;
    line = last_;
    return true;
  }
  for (std::size_t scanned = begin_;;) {
    const void* nl = std::memchr(buffer_.data() + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      const auto stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
      line = std::string_view(buffer_.data() + begin_, stop - begin_);
      if (line.size() > max_line_bytes) {
        refuse_long_line(line_no_ + 1);
        return false;
      }
      begin_ = stop + 1;
      break;
    }
    const std::size_t kept = end_ - begin_;
    if (kept > max_line_bytes) {
      refuse_long_line(line_no_ + 1);
      return false;
    }
    if (at_end_ || !fill()) {
      if (!reading_ || kept == 0) return false;
      line = std::string_view(buffer_.data() + begin_, end_ - begin_);  // the last line has no break
      begin_ = end_;
      break;
    }
    scanned = begin_ + kept;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  ++line_no_;
  last_ = line;
  return true;
}

std::vector<std::string_view> line_reader::peek(std::size_t n) {
  std::vector<std::string_view> lines;
  std::int64_t passed = 0;  // lines looked at, blank ones too
  for (std::size_t scanned = begin_; lines.size() < n;) {
    const void* nl = std::memchr(buffer_.data() + scanned, '\n', end_ - scanned);
    if (nl == nullptr) {
      // A line too long: refused when nothing comes before it, else for next() to refuse.
      if (end_ - scanned > max_line_bytes) {
        if (lines.empty()) refuse_long_line(line_no_ + passed + 1);
        break;
      }
      if (at_end_ || !fill()) {
        if (scanned < end_) lines.emplace_back(buffer_.data() + scanned, end_ - scanned);
        break;
      }
      lines.clear();  // the buffer may have moved: look again from the start
      passed = 0;
      scanned = begin_;
      continue;
    }
    const auto stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
    std::string_view line(buffer_.data() + scanned, stop - scanned);
    if (line.size() > max_line_bytes) {
      if (lines.empty()) refuse_long_line(line_no_ + passed + 1);
      break;
    }
    ++passed;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) lines.push_back(line);
    scanned = stop + 1;
  }
  return lines;
}

namespace {

// Reads [from, to) of `fd` in blocks, calling on_block(offset, data, size)
// until it returns false: 0, or the error that stopped the reading (EIO
// for a file that ends before `to`, cut while it was read). The error is
// returned, not left in errno, as pieces are read on other threads.
template <class OnBlock>
int read_range(int fd, std::int64_t from, std::int64_t to, big_array<char>& block, OnBlock on_block) {
  while (from < to) {
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(to - from, static_cast<std::int64_t>(block.size())));
    const ssize_t got = calls::pread(fd, block.data(), want, from);
    if (got < 0) return errno;
    if (got == 0) return EIO;
    if (!on_block(from, block.data(), static_cast<std::size_t>(got))) return 0;
    from += got;
  }
  return 0;
}

}  // namespace

result<std::int64_t> line_reader::cannot_read(int err) {
  reading_ = make_error(error_kind::failed, file_, "cannot be read", err);
  return reading_.error();
}

std::optional<result<std::int64_t>> line_reader::read_in_pieces(
    std::int64_t count, std::size_t& pieces, const std::function<void(std::int64_t)>& lines_there,
    const piece_parser& parse) {
  constexpr std::int64_t least_lines = 20000;  // fewer: one thread reads them sooner
  struct stat st {};
  if (plain_fd_ < 0 || again_ || run_.jobs() < 2 || count < least_lines || ::fstat(plain_fd_, &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  const std::int64_t start = consumed_ - static_cast<std::int64_t>(end_ - begin_);
  const std::int64_t size = st.st_size;
  if (start < 0 || start > size) return std::nullopt;
  // The lines lie at the start of the rest of the file, which may hold many
  // more frames: the pieces cover the bytes that `count` lines of the
  // length of the first ones take, with a margin, and more where those hold
  // fewer lines (then cut anew). So each frame's lines are read about once
  // and shared among all the threads, wherever the frame lies in the file.
  big_array<char> probe(std::size_t{1} << 16);
  std::int64_t sampled = 0, sample_lines = 0;
  if (read_range(plain_fd_, start, std::min(size, start + static_cast<std::int64_t>(probe.size())), probe,
                 [&](std::int64_t, const char* data, std::size_t n) {
                   sampled += static_cast<std::int64_t>(n);
                   sample_lines += std::count(data, data + n, '\n');
                   return true;
                 }) != 0) {
    return std::nullopt;
  }
  const double per_line =
      static_cast<double>(sampled) / static_cast<double>(std::max<std::int64_t>(1, sample_lines));
  // Just after the first line break at or after `at` (the file's end when
  // none): a page read first, as lines are short (the cuts are found on
  // this thread, before the others start), then blocks.
  const auto line_end_after = [&](std::int64_t at, std::int64_t& found) {
    found = size;
    const auto find = [&](std::int64_t offset, const char* data, std::size_t n) {
      const void* nl = std::memchr(data, '\n', n);
      if (nl == nullptr) return true;
      found = offset + (static_cast<const char*>(nl) - data) + 1;
      return false;
    };
    const std::int64_t page_end = std::min(size, at - 1 + 4096);
    if (read_range(plain_fd_, at - 1, page_end, probe, find) != 0) return false;
    return found < size || page_end == size || read_range(plain_fd_, page_end, size, probe, find) == 0;
  };
  std::vector<std::int64_t> cut, lines;
  for (double wanted = static_cast<double>(count) * per_line * 1.1 + 65536;; wanted *= 2) {
    std::int64_t region_end = size;
    if (wanted < static_cast<double>(size - start) &&
        !line_end_after(start + static_cast<std::int64_t>(wanted), region_end)) {
      return std::nullopt;
    }
    // Cuts after a line break, about equally apart: a few pieces a thread,
    // taken as the threads come free (cores shared with other work run
    // unevenly), of at least a few blocks each.
    const auto parts = static_cast<unsigned>(std::clamp<std::int64_t>(
        (region_end - start) / (std::int64_t{1} << 20), 1, std::int64_t{run_.jobs()} * pieces_per_job));
    cut.assign(1, start);
    for (unsigned t = 1; t < parts; ++t) {
      const std::int64_t at = start + (region_end - start) * t / parts;
      if (at <= cut.back()) continue;
      std::int64_t found = size;
      if (!line_end_after(at, found)) return std::nullopt;
      if (found > cut.back() && found < region_end) cut.push_back(found);
    }
    cut.push_back(region_end);
    pieces = cut.size() - 1;
    // Lines in each piece (a last line without a break counts).
    lines.assign(pieces, 0);
    std::vector<int> failed(pieces, 0);
    parallel_for(pieces, run_, [&](std::size_t t) {
      // Blocks that stay in the core's cache: the bytes are only counted.
      big_array<char> block(std::size_t{1} << 16);  // unset: read into
      char last = '\n';
      failed[t] = read_range(plain_fd_, cut[t], cut[t + 1], block,
                             [&](std::int64_t, const char* data, std::size_t n) {
                               lines[t] += std::count(data, data + n, '\n');
                               last = data[n - 1];
                               return true;
                             });
      if (last != '\n') ++lines[t];
    });
    for (const int err : failed) {
      if (err != 0) return cannot_read(err);
    }
    if (region_end == size || std::accumulate(lines.begin(), lines.end(), std::int64_t{0}) >= count) break;
  }
  // Each piece's lines up to the count, parsed.
  std::vector<std::int64_t> first_line(pieces + 1, 0);
  for (std::size_t t = 0; t < pieces; ++t) first_line[t + 1] = first_line[t] + lines[t];
  const std::int64_t available = std::min(count, first_line[pieces]);
  lines_there(available);
  std::vector<status> refused(pieces);
  std::vector<int> unread(pieces, 0);
  std::int64_t end_offset = size;
  parallel_for(pieces, run_, [&](std::size_t t) {
    if (first_line[t] >= available) return;
    const std::int64_t take = std::min(available, first_line[t + 1]) - first_line[t];
    big_array<char> block(std::size_t{1} << 18);
    std::string carry;  // a line cut by the end of a block
    std::int64_t done = 0;
    const auto one = [&](std::string_view line, std::int64_t after) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (status parsed = parse(t, line_no_ + first_line[t] + done + 1, line); !parsed) {
        refused[t] = std::move(parsed);
        return false;
      }
      if (++done == take && first_line[t] + done == available) end_offset = after;
      return done < take;
    };
    unread[t] = read_range(
        plain_fd_, cut[t], cut[t + 1], block, [&](std::int64_t offset, const char* data, std::size_t n) {
          std::size_t from = 0;
          while (from < n) {
            const void* nl = std::memchr(data + from, '\n', n - from);
            if (nl == nullptr) {
              carry.append(data + from, n - from);
              if (carry.size() <= max_line_bytes) return true;
              refused[t] = long_line(line_no_ + first_line[t] + done + 1);
              return false;
            }
            const auto stop = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
            std::string_view line(data + from, stop - from);
            if (!carry.empty()) {
              carry.append(line);
              line = carry;
            }
            if (line.size() > max_line_bytes) {
              refused[t] = long_line(line_no_ + first_line[t] + done + 1);
              return false;
            }
            const bool more = one(line, offset + static_cast<std::int64_t>(stop) + 1);
            carry.clear();
            if (!more) return false;
            from = stop + 1;
          }
          return true;
        });
    if (unread[t] == 0 && done < take && refused[t] && !carry.empty())
      one(carry, cut[t + 1]);  // the last line, without a break
  });
  // What the first piece that went wrong met: every line before it is good.
  for (std::size_t t = 0; t < pieces; ++t) {
    if (!refused[t]) return result<std::int64_t>(std::move(refused[t]).error());
    if (unread[t] != 0) return cannot_read(unread[t]);
  }
  // The reader goes on after the lines taken.
  if (calls::lseek(plain_fd_, end_offset, SEEK_SET) < 0) return cannot_read(errno);
  begin_ = end_ = 0;
  at_end_ = false;
  consumed_ = end_offset;
  line_no_ += available;
  last_ = {};
  return result<std::int64_t>(available);
}

void split_fields(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == n) break;
    const std::size_t start = i;
    while (i < n && line[i] != ' ' && line[i] != '\t') ++i;
    fields.push_back(line.substr(start, i - start));
  }
}

}  // namespace cascade::detail

#include "import/line_reader.hpp"

#include <cerrno>
#include <cstring>

namespace cascade::detail {

bool line_reader::fill() {
  // Keep the unread part, then read after it; a line longer than the buffer
  // makes it grow.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) buffer_.resize(2 * buffer_.size());
  const std::ptrdiff_t got = source_.read(buffer_.data() + end_, buffer_.size() - end_);
  if (got < 0) {
    const std::string_view why = source_.failure();
    failure_ = why.empty() ? make_error(error_kind::failed, file_, "cannot be read", errno)
                           : make_error(error_kind::rejected, file_, std::string(why));
    at_end_ = true;
    return false;
  }
  if (got == 0) {
    at_end_ = true;
    return false;
  }
  end_ += static_cast<std::size_t>(got);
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
      begin_ = stop + 1;
      break;
    }
    const std::size_t kept = end_ - begin_;
    if (at_end_ || !fill()) {
      if (failure_ || kept == 0) return false;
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
  for (std::size_t scanned = begin_; lines.size() < n;) {
    const void* nl = std::memchr(buffer_.data() + scanned, '\n', end_ - scanned);
    if (nl == nullptr) {
      const std::size_t offset = scanned - begin_;
      if (at_end_ || !fill()) {
        if (scanned < end_) lines.emplace_back(buffer_.data() + scanned, end_ - scanned);
        break;
      }
      scanned = begin_ + offset;
      lines.clear();  // the buffer may have moved: look again from the start
      scanned = begin_;
      continue;
    }
    const auto stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
    std::string_view line(buffer_.data() + scanned, stop - scanned);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) lines.push_back(line);
    scanned = stop + 1;
  }
  return lines;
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

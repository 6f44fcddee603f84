#include <cascade/conversion/cascade_reader.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <cascade/conversion/config_writer.hpp>
#include <cascade/files/decompress.hpp>
#include <cascade/files/unique_fd.hpp>
#include "conversion/cascade_parser.hpp"
#include "files/system_calls.hpp"

namespace cascade {

namespace {

using detail::token_stream;

// Appends the records to a run state's defect list.
class list_sink final : public record_sink {
 public:
  explicit list_sink(std::vector<defect_class>& list) noexcept : list_(list) {}

  defect_class& begin_record(const defect_class& blank) override { return list_.emplace_back(blank); }
  void end_record(defect_class&) override {}

  // Reserves room for the whole list, so that it is not copied as it
  // grows. Only touched memory becomes resident, so a generous guess costs
  // nothing.
  void expect_records(std::size_t records) override {
    try {
      list_.reserve(records);
    } catch (const std::exception&) {
      return;  // no room for the guess: the list grows as it goes
    }
    // A large list fills hundreds of megabytes; huge pages spare most of
    // the page faults. Only a hint: it may be refused.
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto first = reinterpret_cast<std::uintptr_t>(list_.data());
    const std::uintptr_t last = first + list_.capacity() * sizeof(defect_class);
    const std::uintptr_t aligned = (first + huge - 1) & ~(huge - 1);
    if (last > aligned + huge) {
      ::madvise(reinterpret_cast<void*>(aligned), (last - aligned) & ~(huge - 1), MADV_HUGEPAGE);
    }
  }

 private:
  std::vector<defect_class>& list_;
};

bool starts_as_configuration(std::string_view head) noexcept {
  const std::size_t n = config_first_line.size();
  return head.size() > n && head.substr(0, n) == config_first_line && head[n] == '\n';
}

// Reads the header into `state` and hands the records to `sink`; on
// success, defect_count is the number of records read.
status parse_into(detail::token_stream& tokens, std::string_view name, run_state& state, record_sink& sink) {
  detail::cascade_parser parser(tokens, name);
  status failure = parser.read_header(state);
  if (failure && parser.records_follow()) failure = parser.read_records(sink, 1);
  if (failure) {
    state.defect_count = static_cast<std::int32_t>(parser.records_follow() ? parser.records_read() : 0);
  }
  // A configuration input file read as a cascade fails one check or another:
  // say what it is, from the bytes already read.
  if (!failure && failure.error().kind == error_kind::rejected && starts_as_configuration(tokens.head())) {
    failure.error().notes.push_back(make_error(error_kind::rejected, name.empty() ? "-" : std::string(name),
                                               "its first line is the one this tool writes: it looks like a "
                                               "configuration input file already",
                                               0, "it was not changed"));
  }
  return failure;
}

read_outcome parse(detail::token_stream& tokens, std::string_view name) {
  run_state state;
  list_sink sink(state.defect);
  if (status s = parse_into(tokens, name, state, sink); !s) return std::move(s).error();
  return state;
}

}  // namespace

std::optional<std::int64_t> max_allowed_type(std::int32_t ntypes) noexcept {
  if (ntypes < 0 || ntypes > 64) return std::nullopt;
  if (ntypes <= 4) return ntypes + 1;
  return 3 * (std::int64_t{1} << (ntypes - 3)) - 1;
}

read_outcome read_cascade(std::string_view text, std::string_view name) {
  token_stream tokens(text);
  return parse(tokens, name);
}

read_outcome read_cascade(byte_source& source, std::string_view name) {
  token_stream tokens(source, -1);
  return parse(tokens, name);
}

namespace {

// A compressed file whose content was refused: where its stream is damaged
// further on, what was refused may be the garbage a decoder gives before
// it finds the damage, and the decompressor's message is the truth. The
// rest is decoded to tell (on this path only: the file is refused either
// way).
status damage_or(status refused, input_source& source, const std::string& path) {
  if (refused || source.compression().empty() || !source.failure().empty() ||
      refused.error().kind != error_kind::rejected) {
    return refused;
  }
  const auto block = std::make_unique_for_overwrite<char[]>(std::size_t{1} << 20);
  while (source.read(block.get(), std::size_t{1} << 20) > 0) {
  }
  if (source.failure().empty()) return refused;
  return make_error(error_kind::rejected, path, std::string(source.failure()));
}

}  // namespace

status read_source_into(byte_source& source, const std::string& path, run_state& header, record_sink& sink) {
  token_stream tokens(source, -1);
  status refused = parse_into(tokens, path, header, sink);
  if (refused || refused.error().kind != error_kind::rejected) return refused;
  // As damage_or: the source's own failure, further on, is the truth.
  const auto block = std::make_unique_for_overwrite<char[]>(std::size_t{1} << 20);
  while (source.failure().empty() && source.read(block.get(), std::size_t{1} << 20) > 0) {
  }
  if (source.failure().empty()) return refused;
  return make_error(error_kind::rejected, path, std::string(source.failure()));
}

status read_open_file_into(int fd, const std::string& path, run_state& header, record_sink& sink,
                           unsigned threads) {
  struct stat before {};
  const bool regular = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
  input_source source(fd, threads);
  const bool sized = regular && source.compression().empty();
  token_stream tokens(source, sized ? static_cast<std::int64_t>(before.st_size) : -1);
  status failure = damage_or(parse_into(tokens, path, header, sink), source, path);
  if (failure && regular) {
    // A file that another process writes while it is read would convert to
    // a mixture of old and new bytes: refuse it.
    struct stat after {};
    const bool same = ::fstat(fd, &after) == 0 && stamp_of(before) == stamp_of(after) &&
                      (!tokens.source_exhausted() || source.file_bytes_read() == after.st_size);
    if (!same) {
      failure = make_error(error_kind::rejected, path, "the file changed while it was being read");
    } else {
      header.source = stamp_of(after);
      header.source_path = path;
    }
  }
  return failure;
}

error cannot_open(const std::string& path, int system_error) {
  return make_error(error_kind::cannot_open, path, "cannot open the file", system_error);
}

status read_cascade_file_into(const std::string& path, run_state& header, record_sink& sink) {
  const unique_fd fd(detail::system_calls::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return cannot_open(path, errno);
  return read_open_file_into(fd.get(), path, header, sink);
}

read_outcome read_open_file(int fd, const std::string& path) {
  run_state state;
  list_sink sink(state.defect);
  if (status s = read_open_file_into(fd, path, state, sink); !s) return std::move(s).error();
  return state;
}

read_outcome read_cascade_file(const std::string& path) {
  const unique_fd fd(detail::system_calls::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return cannot_open(path, errno);
  return read_open_file(fd.get(), path);
}

}  // namespace cascade

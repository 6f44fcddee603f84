#include <cascade/conversion/convert_file.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <cascade/base/parallel.hpp>
#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/config_writer.hpp>
#include <cascade/files/compression.hpp>
#include <cascade/files/decompress.hpp>
#include <cascade/files/file_replace.hpp>
#include <cascade/files/unique_fd.hpp>
#include "conversion/piecewise_file.hpp"
#include "files/system_calls.hpp"

namespace cascade {

namespace {

using detail::counting_sink;
using detail::declared_parameters;
using detail::piecewise_file;
using detail::wide_record;

// Where a conversion goes: nowhere (a check), a stream, or a file replaced
// whole (or left to commit in `pending`).
struct to_file {
  const std::string* path;
  file_replacement* pending;  // may be null: commit at once
  const std::string* below;   // may be null; else `path` is relative to this folder

  // The output's path as a path of its own (for messages and comparisons).
  [[nodiscard]] std::string shown() const {
    return below == nullptr ? *path : (std::filesystem::path(*below) / *path).string();
  }

  [[nodiscard]] status begin(file_replacement& r, const file_stamp& expected, std::size_t block) const {
    return below == nullptr ? r.begin(*path, expected, block)
                            : r.begin_beneath(*below, *path, expected, block);
  }

  // Replaces the output whole with what `fill` writes.
  [[nodiscard]] status replace(const file_stamp& expected,
                               const std::function<status(block_writer&)>& fill) const {
    file_replacement r;
    if (status begun = begin(r, expected, block_writer::file_block); !begun) return begun;
    if (status filled = fill(r.out()); !filled) return filled;
    return r.commit();
  }
};
using destination = std::variant<std::monostate, block_writer*, to_file>;

file_summary summary_of(const run_state& state) {
  return {state.defect_count, state.ntypes, state.nparameters};
}

// The whole-file path: the file open on `fd` read into a run state.
convert_outcome whole_file(int fd, const std::string& input, destination to,
                           const convert_settings& settings) {
  block_writer* const* stream = std::get_if<block_writer*>(&to);
  const to_file* file = std::get_if<to_file>(&to);
  if (stream == nullptr && file == nullptr) {
    convert_outcome checked = check_open_file(fd, input);
    if (checked && settings.on_valid) settings.on_valid();
    return checked;
  }
  read_outcome read = read_open_file(fd, input);
  if (!read) return std::move(read).error();
  const run_state& state = *read;
  if (settings.on_valid) settings.on_valid();
  if (stream != nullptr) {
    write_config(state, **stream);
    return summary_of(state);
  }
  const file_stamp expected = same_file(input, file->shown()) ? state.source : file_stamp{};
  // The configuration layout takes about 1.3 times the cascade file.
  const auto guess = static_cast<std::size_t>(std::max<std::int64_t>(state.source.size, 0)) * 2;
  const std::size_t block = std::clamp(guess, std::size_t{16} << 10, block_writer::file_block);
  file_replacement replacement;
  if (status begun = file->begin(replacement, expected, block); !begun) return begun;
  write_config(state, replacement.out());
  if (file->pending != nullptr && state.source.size < pending_commit_limit) {
    // A failed write is kept by the writer and reported by commit().
    static_cast<void>(replacement.out().flush());
    *file->pending = std::move(replacement);
    return summary_of(state);
  }
  if (status written = replacement.commit(); !written) return written;
  return summary_of(state);
}

// The bytes of a copy that decode_copy stopped making at its budget: those
// it holds, then those its decoder goes on with.
class copy_then_rest final : public byte_source {
 public:
  explicit copy_then_rest(decoded_copy& copy) noexcept : copy_(copy) {}
  std::ptrdiff_t read(char* buffer, std::size_t size) override {
    if (!copied_) {
      const ssize_t n = detail::system_calls::read(copy_.plain.get(), buffer, size);
      if (n != 0) return n;
      copied_ = true;
    }
    return copy_.rest->read(buffer, size);
  }
  [[nodiscard]] std::string_view failure() const noexcept override { return copy_.rest->failure(); }

 private:
  decoded_copy& copy_;
  bool copied_ = false;
};

// A compressed file in two passes, each decompressing it as a stream: the
// first validates it keeping no record, and counts them (the layout states
// the count before the records); the second, where something is written,
// formats the records as they come. Memory stays bounded whatever the
// file's size. With `partial` (what decode_copy made of it, past its budget
// with nowhere to go on), the first pass reads that, decoding no byte twice;
// a check then takes no second pass. `before`: the file as it was opened.
convert_outcome compressed_file(int fd, const struct stat& before, const std::string& input, destination to,
                                const convert_settings& settings, const runtime& run,
                                decoded_copy* partial = nullptr) {
  run_state header;
  counting_sink counter;
  if (partial == nullptr) {
    if (status checked = read_open_file_into(fd, input, header, counter, run.jobs()); !checked)
      return checked;
  } else {
    copy_then_rest source(*partial);
    if (status checked = read_source_into(source, input, header, counter); !checked) return checked;
    struct stat after {};
    if (::fstat(fd, &after) != 0 || !(stamp_of(after) == stamp_of(before))) {
      return make_error(error_kind::rejected, input, "the file changed while it was being read");
    }
    header.source = stamp_of(after);
    header.source_path = input;
    *partial = decoded_copy{};  // its memory given back before any second pass
  }
  if (settings.on_valid) settings.on_valid();
  block_writer* const* stream = std::get_if<block_writer*>(&to);
  const to_file* file = std::get_if<to_file>(&to);
  const auto write = [&](block_writer& out) -> status {
    if (::lseek(fd, 0, SEEK_SET) != 0) {
      return make_error(error_kind::failed, input, "cannot read the file again", errno);
    }
    detail::write_config_header(header, header.defect_count, out);
    const detail::record_formatter formatter(header.nparameters);
    detail::formatting_sink sink(formatter, out);
    run_state again;
    if (status read = read_open_file_into(fd, input, again, sink, run.jobs()); !read) return read;
    if (!(again.source == header.source) || again.defect_count != header.defect_count) {
      return make_error(error_kind::rejected, input, "the file changed while it was being read", 0,
                        stream != nullptr ? "its conversion is not to be trusted" : "nothing was written");
    }
    return {};
  };
  if (stream != nullptr) {
    if (status written = write(**stream); !written) return written;
  } else if (file != nullptr) {
    if (status written = file->replace({}, write); !written) return written;
  }
  return summary_of(header);
}

convert_outcome plain_input(int fd, const struct stat& before, const std::string& input, destination to,
                            const convert_settings& settings, const runtime& run);

// The folder the output goes to (or the output folder it goes below), for
// an unnamed file of its own; none where it cannot be opened.
unique_fd output_folder(const to_file& target) {
  const std::string folder =
      target.below != nullptr ? *target.below : std::filesystem::path(*target.path).parent_path().string();
  return unique_fd(
      detail::system_calls::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

convert_outcome convert_input(const std::string& input, destination to, const convert_settings& settings,
                              const runtime& run) {
  const to_file* target = std::get_if<to_file>(&to);
  // A FIFO or a device cannot be replaced by its conversion, and reading it
  // would consume what it gives: refused before it is opened.
  if (target != nullptr && same_file(input, target->shown())) {
    struct stat st {};
    if (::stat(input.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return make_error(error_kind::rejected, input,
                        "not a regular file, so it cannot be converted in place (--check and -o read it)", 0,
                        "nothing was read");
    }
  }
  // Opened once, whatever it is: a FIFO gives its bytes to one reader.
  const unique_fd fd(detail::system_calls::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return cannot_open(input, errno);
  struct stat before {};
  const bool regular = ::fstat(fd.get(), &before) == 0 && S_ISREG(before.st_mode);
  // A compressed file's conversion is plain text: never written under the
  // compressed file's own name.
  if (const std::string_view compressed = regular ? compression_of(file_head(fd.get())) : std::string_view{};
      can_decompress(compressed)) {
    if (target != nullptr && same_file(input, target->shown())) {
      return make_error(error_kind::rejected, input,
                        "it is a " + std::string(compressed) +
                            "-compressed file and its conversion is plain text, which is not written under "
                            "its name: convert it with -o or --output-dir, which leave it as it is",
                        0, "it was not changed");
    }
    // Decompressed once, into memory (within the runtime's budget, which
    // the files decompressed at once share), beyond it into an unnamed file
    // in the output's folder, and read as a plain file is: in pieces on the
    // threads. With no output folder, the rest is read as a stream. Bad:
    // the decompressor says what, before any garbage it decoded is read.
    std::string damage;
    const unique_fd spill = target != nullptr ? output_folder(*target) : unique_fd{};
    if (std::optional<decoded_copy> copy =
            decode_copy(fd.get(), run.copies(), spill.get(), settings.bytes_read, &damage, run.jobs())) {
      if (copy->rest) return compressed_file(fd.get(), before, input, to, settings, run, &*copy);
      struct stat now {
      }, plain{};
      if (::fstat(fd.get(), &now) == 0 && stamp_of(now) == stamp_of(before) &&
          ::fstat(copy->plain.get(), &plain) == 0) {
        convert_settings in_memory = settings;
        in_memory.bytes_read = nullptr;  // the file's own bytes were counted
        return plain_input(copy->plain.get(), plain, input, to, in_memory, run);
      }
    }
    if (!damage.empty()) return make_error(error_kind::rejected, input, damage);
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
      return make_error(error_kind::failed, input, "cannot read the file again", errno);
    }
    return compressed_file(fd.get(), before, input, to, settings, run);
  }
  return plain_input(fd.get(), before, input, to, settings, run);
}

// A large file converted into a file in one pass: read, checked and
// written at once. Empty when it takes the two passes: a record count of
// more or fewer digits than the first piece foretold, a file that changed
// meanwhile, or an output that cannot be begun (those tell their messages
// as ever, after the notice of a valid input). An invalid file goes to the
// whole-file path, which tells what is wrong.
std::optional<convert_outcome> in_one_pass(int fd, const struct stat& before, const std::string& input,
                                           const to_file& target, const convert_settings& settings,
                                           const runtime& run) {
  const file_stamp expected = same_file(input, target.shown()) ? stamp_of(before) : file_stamp{};
  file_replacement replacement;
  if (!target.begin(replacement, expected, block_writer::file_block)) return std::nullopt;
  piecewise_file file(fd, before.st_size, input, run, settings.bytes_read);
  std::string header;
  switch (file.write_once(replacement.out(), header)) {
    case piecewise_file::once::guessed_wrong: return std::nullopt;
    case piecewise_file::once::not_valid:
      replacement.discard();
      return whole_file(fd, input, target, settings);
    case piecewise_file::once::interrupted:
      return convert_outcome(make_error(error_kind::failed, input, "interrupted by a signal", EINTR));
    case piecewise_file::once::written: break;
  }
  if (struct stat after{}; ::fstat(fd, &after) != 0 || !(stamp_of(after) == stamp_of(before))) {
    return std::nullopt;
  }
  if (settings.on_valid) settings.on_valid();
  if (status s = replacement.overwrite_start(header); !s) return convert_outcome(std::move(s).error());
  if (status written = replacement.commit(); !written) return convert_outcome(std::move(written).error());
  return convert_outcome(file.summary());
}

// A plain file open on `fd` (or a compressed one's bytes), `before` its
// state as it was opened.
convert_outcome plain_input(int fd, const struct stat& before, const std::string& input, destination to,
                            const convert_settings& settings, const runtime& run) {
  block_writer* const* stream = std::get_if<block_writer*>(&to);
  const to_file* target = std::get_if<to_file>(&to);
  const bool regular = S_ISREG(before.st_mode);
  const bool writes = stream != nullptr || target != nullptr;
  // Small files are read whole into records; but records of many
  // parameters would take npara x 6 bytes each, whatever the file holds:
  // those are converted in pieces too, which keeps no record.
  const bool wide = regular && writes && declared_parameters(fd, before.st_size) > wide_record;
  if (!regular || (before.st_size < parallel_threshold && !wide)) return whole_file(fd, input, to, settings);
  if (target != nullptr && !wide) {
    if (std::optional<convert_outcome> once = in_one_pass(fd, before, input, *target, settings, run))
      return *once;
  }
  // Two passes: the plan, then the conversion.
  piecewise_file file(fd, before.st_size, input, run, settings.bytes_read, writes ? 2 : 1);
  struct stat after {};
  const bool planned = file.plan() && ::fstat(fd, &after) == 0 && stamp_of(before) == stamp_of(after);
  // Anything wrong: the whole-file path gives the exact message. The pieces
  // were read with pread, so the descriptor is still at the start. Wide
  // records are checked first, keeping none, for the message.
  if (!planned) {
    if (wide) {
      convert_outcome checked = whole_file(fd, input, {}, {});
      if (!checked || ::lseek(fd, 0, SEEK_SET) != 0) return checked;
    }
    return whole_file(fd, input, to, settings);
  }
  if (settings.on_valid) settings.on_valid();
  // The pieces are read again as they are written: a file that changed
  // meanwhile would give a mixture of old and new records.
  const auto write_unchanged = [&](block_writer& w) -> status {
    if (status written = file.write(w); !written) return written;
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !(stamp_of(now) == stamp_of(after))) {
      return make_error(error_kind::rejected, input, "the file changed while it was being read", 0,
                        stream != nullptr ? "its conversion is not to be trusted" : "nothing was written");
    }
    return {};
  };
  if (stream != nullptr) {
    if (status written = write_unchanged(**stream); !written) return written;
  } else if (target != nullptr) {
    const file_stamp expected = same_file(input, target->shown()) ? stamp_of(after) : file_stamp{};
    if (status written = target->replace(expected, write_unchanged); !written) return written;
  }
  return file.summary();
}

}  // namespace

convert_outcome check_open_file(int fd, const std::string& name) {
  // A check keeps no record: its memory does not grow with the file.
  run_state header;
  counting_sink sink;
  if (status s = read_open_file_into(fd, name, header, sink); !s) return s;
  return summary_of(header);
}

bool read_in_pieces(int fd, const std::string& path, const runtime& run, run_state& header,
                    const std::function<void(const run_state&)>& prepare, const piece_sinks& sink_for) {
  struct stat before {};
  bool ok = detail::takes_pieces(fd, before);
  if (ok) {
    piecewise_file file(fd, before.st_size, path, run);
    struct stat after {};
    ok = file.plan() && ::fstat(fd, &after) == 0 && stamp_of(before) == stamp_of(after);
    if (ok) {
      header = file.header();
      prepare(header);
      // The file must not have changed while its pieces were read again.
      ok = file.read(sink_for) && ::fstat(fd, &after) == 0 && stamp_of(before) == stamp_of(after);
      header.source = stamp_of(after);
      header.source_path = path;
    }
  }
  return ok;
}

bool read_unordered(int fd, const std::string& path, const runtime& run, run_state& header,
                    const std::function<std::unique_ptr<record_sink>()>& make_sink,
                    std::vector<std::unique_ptr<record_sink>>& sinks) {
  struct stat before {};
  if (!detail::takes_pieces(fd, before)) return false;
  piecewise_file file(fd, before.st_size, path, run);
  struct stat after {};
  if (!file.plan(make_sink) || ::fstat(fd, &after) != 0 || !(stamp_of(before) == stamp_of(after)))
    return false;
  header = file.header();
  header.source = stamp_of(after);
  header.source_path = path;
  sinks = std::move(file.kept_sinks());
  return true;
}

convert_outcome convert_file(const std::string& input, const std::string& output, const runtime& run,
                             const convert_settings& settings) {
  return convert_input(
      input, to_file{&output, nullptr, settings.output_dir.empty() ? nullptr : &settings.output_dir},
      settings, run);
}

convert_outcome prepare_conversion(const std::string& input, const std::string& output,
                                   file_replacement& pending, const runtime& run,
                                   const convert_settings& settings) {
  pending.discard();
  return convert_input(
      input, to_file{&output, &pending, settings.output_dir.empty() ? nullptr : &settings.output_dir},
      settings, run);
}

convert_outcome convert_file_to(const std::string& input, block_writer& out, const runtime& run,
                                const convert_settings& settings) {
  return convert_input(input, &out, settings, run);
}

convert_outcome check_file(const std::string& input, const runtime& run, const convert_settings& settings) {
  return convert_input(input, {}, settings, run);
}

}  // namespace cascade

// The snapshot formats, in one table, and the reader that tells them apart.
#include <fcntl.h>

#include <array>
#include <cerrno>

#include <cascade/base/number_text.hpp>
#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/files/decompress.hpp>
#include <cascade/files/unique_fd.hpp>

#include "base/list_entries.hpp"
#include "files/system_calls.hpp"
#include "import/snapshot_format.hpp"

namespace cascade {

namespace {}  // namespace

// Pairs keep the order of the list, and a key given twice gives two pairs. One bad entry refuses
// the whole list.
result<type_map> parse_type_map(std::string_view list) {
  type_map map;
  for (const detail::list_entry& e : detail::list_entries(list)) {
    std::int64_t type = 0;
    // The value is tested before it is parsed, as an entry without '=' may have none. Negative
    // types pass; -2147483648 is just outside the range.
    if (!e.value || e.key.empty() || !detail::parse_whole(*e.value, type) || type < -2147483647 ||
        type > 2147483647) {
      return make_error(error_kind::rejected, {},
                        "--type-map: '" + shown_token(e.text) + "' is not KEY=TYPE (such as V=1 or 3=2)");
    }
    map.emplace_back(std::string(e.key), static_cast<std::int32_t>(type));
  }
  return map;
}

// The order of the members matters: `source` is built on the descriptor and `lines` on `source`,
// and they are destroyed in reverse. Behind a pointer they keep their addresses when the reader is
// moved.
struct frame_reader::state {
  unique_fd fd;
  input_source source;
  detail::line_reader lines;
  // Null only while open() is at work: next() and format_name() use it without a test.
  const detail::snapshot_format* format = nullptr;
  import_settings settings;
  std::int64_t frames = 0;

  state(unique_fd f, const std::string& path, import_settings s, const runtime& run)
      : fd(std::move(f)), source(fd.get(), run.jobs()), lines(source, path, run), settings(std::move(s)) {
    // Reading in pieces on several threads takes byte offsets of the text as offsets in the file,
    // which holds only for input that is not compressed.
    if (source.compression().empty()) lines.set_plain_file(fd.get());
  }
};

frame_reader::frame_reader(std::unique_ptr<state> s) noexcept : state_(std::move(s)) {}
// Defaulted here, where `state` is complete, as unique_ptr needs to delete it. A reader moved from
// holds no state and must not be asked for frames.
frame_reader::frame_reader(frame_reader&&) noexcept = default;
frame_reader& frame_reader::operator=(frame_reader&&) noexcept = default;
frame_reader::~frame_reader() = default;

// The table is static, so the span stays valid for the whole run.
std::span<const detail::snapshot_format* const> detail::snapshot_formats() {
  static const std::array<const snapshot_format*, 2> table{&lammps_dump_format(), &extxyz_snapshot_format()};
  return table;
}

// The search goes on after a match so that a second one is noticed. Null without an error means
// that no format recognises the lines.
result<const detail::snapshot_format*> detail::format_of(std::string_view first, std::string_view second,
                                                         std::span<const snapshot_format* const> formats) {
  const snapshot_format* found = nullptr;
  for (const snapshot_format* f : formats) {
    if (!f->recognises(first, second)) continue;
    if (found != nullptr) {
      return make_error(error_kind::rejected, {},
                        "its first lines read as " + std::string(found->name) + " and as " +
                            std::string(f->name) + " alike: which it is cannot be told");
    }
    found = f;
  }
  return found;
}

result<frame_reader> frame_reader::open(const std::string& path, const import_settings& settings,
                                        const runtime& run) {
  unique_fd fd(detail::system_calls::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return cannot_open(path, errno);
  auto s = std::make_unique<state>(std::move(fd), path, settings, run);
  // peek() passes over blank lines and consumes nothing, so the first frame is still read from its
  // start. The views lie in the line buffer and are used before anything more is read.
  const std::vector<std::string_view> head = s->lines.peek(2);
  // Tested before the empty case, as a failed read also gives no lines and would pass for a file
  // without frames.
  if (!s->lines.reading()) return s->lines.reading().error();
  if (head.empty()) return make_error(error_kind::rejected, path, "it holds no frames");
  result<const detail::snapshot_format*> format =
      detail::format_of(head[0], head.size() > 1 ? head[1] : std::string_view{});
  if (!format) return make_error(error_kind::rejected, path, format.error().what);
  if (format.value() == nullptr) {
    return make_error(error_kind::rejected, path,
                      "it is neither a LAMMPS text dump (ITEM: TIMESTEP ...) nor extended XYZ (a count, then "
                      "a line with Lattice= and Properties=)");
  }
  s->format = format.value();
  return frame_reader(std::move(s));
}

// False without an error is passed on from the format when it has no further frame. The frame is
// cleared first, so nothing of the one before stays in it.
result<bool> frame_reader::next(defect_frame& frame) {
  frame = defect_frame{};
  frame.file = state_->lines.file();
  frame.index = state_->frames;
  state_->lines.set_frame(frame.index);
  result<bool> got = state_->format->read_frame(state_->lines, state_->settings, frame);
  if (!got || !got.value()) return got;
  // bcc and fcc sites in units of the lattice constant: the body or face
  // centres would round onto the corners, merging sites. Thermal noise
  // around whole steps leaves a few particles halfway at most.
  if (!state_->settings.unit_chosen && !frame.unit_noted && frame.halfway >= 2 &&
      frame.halfway * 4 >= static_cast<std::int64_t>(frame.count())) {
    // Two of 8 defects halfway are enough (2 * 4 >= 8), two of 9 are not, and a single one never
    // is. A unit that was chosen or noted in the frame skips the test.
    error e = make_error(error_kind::rejected, frame.file,
                         "frame " + std::to_string(frame.index) + ": " + std::to_string(frame.halfway) +
                             " of its " + std::to_string(frame.count()) +
                             " defects lie halfway between lattice steps, as bcc and fcc sites do in "
                             "units of the lattice constant, and would be merged with others: give "
                             "the lattice, --lattice bcc|fcc|sc with --lattice-constant A (for bcc and "
                             "fcc a lattice unit of A/2), or --lattice-unit U");
    e.line = frame.line;
    return e;
  }
  // A whole crystal given as its defects: every atom would be a defect.
  const double points = static_cast<double>(frame.box[0]) * frame.box[1] * frame.box[2];
  // The product is made in double, as three 32-bit sides can overflow an integer. A box of 10 x 10
  // x 10 has 1000 points: 100 particles pass, 101 are refused.
  if (!state_->settings.positions_only && static_cast<double>(frame.count()) * 10 > points) {
    error e = make_error(error_kind::rejected, frame.file,
                         "frame " + std::to_string(frame.index) + ": its " + std::to_string(frame.count()) +
                             " particles fill more than a tenth of the box's " + to_shortest(points) +
                             " lattice points: a whole crystal, not its defects; give --reference-lattice "
                             "(with --lattice and --lattice-constant) for the defects a Wigner-Seitz "
                             "analysis finds");
    e.line = frame.line;
    return e;
  }
  // Counted only once the frame has passed both tests, so the index is that of the next frame to
  // give out, from 0.
  ++state_->frames;
  return got;
}

std::string_view frame_reader::format_name() const noexcept { return state_->format->name; }

}  // namespace cascade

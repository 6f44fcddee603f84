/*
 * Cuts an open file into pieces once, so that each piece can later be read by itself. The plan
 * checks the whole file, then keeps its header, record rules and piece bounds in a shared layout,
 * which the accessors and later reads use without parsing the header again. A read returns false
 * when its piece no longer parses or holds a different number of records.
 */
#include <cascade/conversion/file_pieces.hpp>

#include <sys/stat.h>

#include <cascade/files/file_stamp.hpp>
#include "conversion/piecewise_file.hpp"

namespace cascade {

struct file_pieces::layout {
  run_state header;
  detail::record_rules rules;
  std::vector<detail::piecewise_file::piece> pieces;
};

std::optional<file_pieces> file_pieces::plan(int fd, const std::string& path, const runtime& run,
                                             std::int64_t largest_piece,
                                             const std::function<std::unique_ptr<record_sink>()>& make_sink,
                                             std::vector<std::unique_ptr<record_sink>>& sinks) {
  struct stat before {};
  if (!detail::takes_pieces(fd, before)) return std::nullopt;
  detail::piecewise_file file(fd, before.st_size, path, run);
  file.limit_pieces(largest_piece);
  struct stat after {};
  // Equal stamps on both sides of the planning show no change to the file meanwhile; otherwise the
  // offsets might not fit it.
  if (!file.plan(make_sink) || ::fstat(fd, &after) != 0 || !(stamp_of(before) == stamp_of(after))) {
    return std::nullopt;
  }
  auto l = std::make_shared<layout>();
  l->header = file.header();
  l->header.source = stamp_of(after);
  l->header.source_path = path;
  l->rules = file.rules();
  l->pieces = file.pieces();
  // Reached only on success, so a failed plan leaves the caller's `sinks` as they were.
  sinks = std::move(file.kept_sinks());
  return file_pieces(std::move(l));
}

const run_state& file_pieces::header() const noexcept { return layout_->header; }

std::size_t file_pieces::size() const noexcept { return layout_->pieces.size(); }

std::int64_t file_pieces::first_record(std::size_t k) const noexcept {
  // Pieces number records from 1, callers from 0: a piece beginning at record 101 gives 100.
  return layout_->pieces[k].first_record - 1;
}

std::int64_t file_pieces::records(std::size_t k) const noexcept { return layout_->pieces[k].records; }

bool file_pieces::read(int fd, std::size_t k, record_sink& sink) const {
  const detail::piecewise_file::piece& p = layout_->pieces[k];
  const detail::piece_result r =
      detail::parse_piece(fd, p.start, p.stop, layout_->rules, sink, p.first_record);
  return !r.failed && r.records == p.records;
}

}  // namespace cascade

// The files of a report page under way: the page and those of its folder,
// each a new file beside the one it replaces, moved into place together
// at the end, or gone (with the folder, where this made it) if the page
// is not finished.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <cascade/base/block_writer.hpp>
#include <cascade/base/error.hpp>
#include <cascade/files/file_replace.hpp>

#include "analysis/report_assets.hpp"

namespace cascade::detail {

class report_files {
 public:
  explicit report_files(std::string page);
  report_files(const report_files&) = delete;
  report_files& operator=(const report_files&) = delete;
  ~report_files();

  // The page's new file, `text` written to it: the first step, where an
  // unwritable folder is met before anything else is.
  status write_page(std::string_view text);
  // Begins a new file of the folder; returns its number.
  result<std::size_t> begin(const std::string& name, std::size_t block = std::size_t{256} << 10);
  block_writer& out(std::size_t file) { return files_[file].out(); }
  // Writes a file out and syncs it, all but moving it into place.
  status finish(std::size_t file) { return files_[file].sync(); }
  // A file of the folder written whole: `text`, or a library copied from its package.
  status write(const std::string& name, std::string_view text);
  status copy(const report_library& library);
  // Moves every file into place, the page last; then removes the parts of
  // an older page's views past `parts`.
  status commit(std::size_t parts);
  [[nodiscard]] const std::string& folder_name() const noexcept { return folder_; }

 private:
  std::string page_, parent_, folder_;
  bool folder_existed_ = false, committed_ = false;
  std::vector<file_replacement> files_;
  file_replacement page_file_;
};

// The views' parts, each begun as the last fills: a new one once the last
// holds part_bytes (twice as many every 64 parts, which bounds the files
// open at once).
class view_parts {
 public:
  static constexpr std::size_t part_bytes = std::size_t{4} << 20;
  explicit view_parts(report_files& files) noexcept : files_(files) {}
  // Adds a file's entry; the part it went into is current().
  status add(std::string_view entry);
  [[nodiscard]] std::size_t current() const noexcept { return count_ - 1; }
  // Ends the last part.
  status end();
  [[nodiscard]] std::size_t count() const noexcept { return count_; }

 private:
  report_files& files_;
  std::size_t file_ = 0;  // the open part's, while entries_ > 0
  std::size_t count_ = 0, bytes_ = 0, entries_ = 0, limit_ = part_bytes;
};

// A library's text, read whole (for a notebook's cell).
result<std::string> library_text(const report_library& library);

}  // namespace cascade::detail

/*
 * Writes a report page and its folder as new files that replace the old ones only on commit. The
 * page is begun first with write_page; each other file goes through begin, out and finish, which
 * write and copy wrap into one call. view_parts spreads the views over numbered files by the same
 * steps, and its end must come before commit. Without a commit, the destructor discards everything
 * begun.
 */
#include "analysis/report_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <cascade/analysis/report.hpp>
#include <cascade/files/unique_fd.hpp>

#include "analysis/report_text.hpp"
#include "files/system_calls.hpp"

namespace cascade::detail {

namespace {

using calls = system_calls;

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the library open on `in` in blocks, handing each to `take`.
template <class Take>
status read_library(const report_library& library, const std::string& needed_by, Take take) {
  const unique_fd in(calls::open(library.path, O_RDONLY | O_CLOEXEC));
  if (!in) {
    // The error is filed under what needed the library, with the library's own path in the
    // message.
    return make_error(error_kind::failed, needed_by,
                      std::string("needs ").append(library.path).append(", which cannot be read"), errno,
                      std::string("install Debian's ").append(library.package));
  }
  std::string buffer(std::size_t{1} << 20, '\0');
  for (;;) {
    const ssize_t got = calls::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) return make_error(error_kind::failed, library.path, "cannot read", errno);
    if (got == 0) return {};
    // The block is valid only during this call, as the next read overwrites the buffer.
    take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

}  // namespace

report_files::report_files(std::string page)
    : page_(std::move(page)), parent_(parent_of(page_)), folder_(name_of(report_folder(page_))) {
  struct stat st {};
  // Noted before any file is begun, so that the destructor removes only a folder that was not
  // there at the start.
  folder_existed_ = ::stat(report_folder(page_).c_str(), &st) == 0;
}

report_files::~report_files() {
  if (committed_) return;
  // The new files must go first, because AT_REMOVEDIR removes only an empty folder.
  files_.clear();
  page_file_.discard();
  if (!folder_existed_) calls::unlinkat(AT_FDCWD, report_folder(page_).c_str(), AT_REMOVEDIR);
}

status report_files::write_page(std::string_view text) {
  if (status begun =
          page_file_.begin(page_, {}, std::clamp<std::size_t>(text.size(), 4096, block_writer::file_block));
      !begun)
    return begun;
  page_file_.out().put_text(text);
  return page_file_.sync();
}

result<std::size_t> report_files::begin(const std::string& name, std::size_t block) {
  file_replacement& r = files_.emplace_back();
  if (status begun = r.begin_beneath(parent_, folder_ + "/" + name, {}, block); !begun)
    return std::move(begun).error();
  // An index stays good as files_ grows, where a reference to an element might not.
  return files_.size() - 1;
}

status report_files::write(const std::string& name, std::string_view text) {
  result<std::size_t> file =
      begin(name, std::clamp<std::size_t>(text.size(), 4096, block_writer::file_block));
  if (!file) return std::move(file).error();
  out(*file).put_text(text);
  return finish(*file);
}

status report_files::copy(const report_library& library) {
  result<std::size_t> file = begin(library.name, block_writer::file_block);
  if (!file) return std::move(file).error();
  if (status read = read_library(library, page_, [&](std::string_view block) { out(*file).put_text(block); });
      !read)
    return read;
  return finish(*file);
}

status report_files::commit(std::size_t parts) {
  committed_ = true;  // what a failed commit moved stays
  // Added last, so that the page follows the files it refers to.
  files_.push_back(std::move(page_file_));
  if (status moved = commit_together(files_); !moved) return moved;
  const unique_fd dir(calls::open(report_folder(page_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Parts are numbered without gaps, so the first failed removal ends the search: with 3 parts,
  // views-3.js is tried first. If the folder cannot be opened, the commit still succeeds.
  for (std::size_t k = parts; dir; ++k) {
    if (calls::unlinkat(dir.get(), ("views-" + std::to_string(k) + ".js").c_str(), 0) != 0) break;
  }
  return {};
}

status view_parts::add(std::string_view entry) {
  // An entry larger than the limit still gets written, in a part of its own, because an empty part
  // is never ended here.
  if (entries_ > 0 && bytes_ + entry.size() > limit_) {
    if (status ended = end(); !ended) return ended;
  }
  if (entries_ == 0) {
    // Parts 0 to 63 are held to 4 MiB, 64 to 127 to 8 MiB, and so on.
    if (count_ > 0 && count_ % 64 == 0) limit_ *= 2;
    result<std::size_t> file = files_.begin("views-" + std::to_string(count_) + ".js");
    if (!file) return std::move(file).error();
    file_ = *file;
    files_.out(file_).put_text(part_head(count_));
    ++count_;
    bytes_ = 0;
  }
  block_writer& out = files_.out(file_);
  if (entries_++ > 0) out.put_text(",\n");
  out.put_text(entry);
  bytes_ += entry.size();
  return {};
}

status view_parts::end() {
  if (entries_ == 0) return {};
  files_.out(file_).put_text(part_tail);
  // Zero entries marks the part as closed: the next add begins a new one, and a second end does
  // nothing.
  entries_ = 0;
  return files_.finish(file_);
}

result<std::string> library_text(const report_library& library) {
  std::string text;
  if (status read = read_library(library, "the 3D view", [&](std::string_view block) { text += block; });
      !read)
    return std::move(read).error();
  return text;
}

}  // namespace cascade::detail

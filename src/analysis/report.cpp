#include <cascade/analysis/report.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <utility>

#include <cascade/analysis/groups.hpp>
#include <cascade/base/parallel.hpp>

#include "analysis/report_assets.hpp"
#include "analysis/report_files.hpp"
#include "analysis/report_read.hpp"
#include "analysis/report_text.hpp"

namespace cascade {

namespace {

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Refuses an input that is the page, or a file of its folder.
status inputs_are_not_outputs(const std::vector<std::string>& files, const std::string& page) {
  const std::string folder = report_folder(page);
  for (const std::string& file : files) {
    if (same_file(file, page) || (parent_of(file) != "." && same_file(parent_of(file), folder))) {
      return make_error(error_kind::rejected, page,
                        "is written by this run, but " + file + " is one of its inputs", 0,
                        "name another page, or leave the page and its folder out of the inputs");
    }
  }
  return {};
}

// What a file gives the page, made on the thread that read it.
struct file_outcome {
  bool read = false;
  std::string messages;  // why it was not
  detail::row_parts row;
  std::string view;
  std::optional<type_names> noted;  // the names its comment zone notes
  std::int64_t bytes = 0;           // its size, for the progress display
};

}  // namespace

std::string report_folder(const std::string& page) {
  std::string stem = page;
  if (stem.size() > 5 && stem.ends_with(".html") && stem[stem.size() - 6] != '/')
    stem.resize(stem.size() - 5);
  return stem + "_files";
}

std::vector<file_stamp> report_outputs(const std::string& page) {
  std::vector<file_stamp> out;
  for (const std::string& path : {page, report_folder(page)}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) out.push_back(stamp_of(st));
  }
  return out;
}

int write_report(const std::vector<std::string>& files, const report_options& options, const runtime& run,
                 const std::function<void(std::string_view err)>& err) {
  const auto fail = [&](const error& e) {
    err(message_about(e, options.page) + "\n");
    return 1;
  };
  if (status checked = inputs_are_not_outputs(files, options.page); !checked) return fail(checked.error());
  // A caller's expression (Python's re takes forms ECMAScript does not).
  std::optional<std::regex> grouping;
  try {
    if (options.group_by) grouping.emplace(*options.group_by);
  } catch (const std::regex_error&) {
    return fail(make_error(
        error_kind::rejected, options.page,
        "the groups' expression '" + *options.group_by + "' is not an ECMAScript regular expression"));
  }

  // The page and its own files first: a folder that cannot be written, or
  // a missing library, fails before any reading.
  detail::report_files out(options.page);
  if (status written = out.write_page(detail::page_text(options.page, out.folder_name())); !written)
    return fail(written.error());
  for (const detail::report_library& library : detail::report_libraries()) {
    if (status copied = out.copy(library); !copied) return fail(copied.error());
  }
  for (const auto& [name, text] :
       {std::pair{"report.css", &detail::report_page_css}, std::pair{"report.js", &detail::report_page_js},
        std::pair{"view.js", &detail::report_view_js}}) {
    if (status written = out.write(name, text()); !written) return fail(written.error());
  }

  // Each file read, its row and view made, on the threads; the table and
  // the views' parts written in the files' order as they come.
  const std::vector<bool> repeats = read_once_repeats(files);
  auto produce = [&](std::size_t k) {
    const std::string& file = files[k];
    file_outcome done;
    result<detail::report_file> read = repeats[k] ? result<detail::report_file>(given_twice(file))
                                                  : detail::read_for_report(file, run, options.lattice_unit);
    if (!read) {
      done.messages = message_about(read.error(), file) + "\n";
      return std::optional(std::move(done));
    }
    done.read = true;
    done.bytes = std::max<std::int64_t>(read->header.source.size, 0);  // as the reader found it
    done.row = detail::row_of(file, grouping ? group_of(*grouping, file) : std::nullopt, read->stats);
    if (options.names.empty()) done.noted = type_names_in(read->header.comment);
    done.view = detail::view_entry(*read, done.noted ? *done.noted : options.names);
    return std::optional(std::move(done));
  };
  result<std::size_t> table_file = out.begin("table.js", block_writer::file_block);
  if (!table_file) return fail(table_file.error());
  out.out(*table_file).put_text(detail::report_table::head());
  detail::report_table table;
  detail::view_parts parts(out);
  std::optional<error> write_error;
  std::size_t rejected = 0;
  // The names of the columns' and plots' types: those given, else the
  // first each type has in the files that note names.
  std::map<std::int32_t, std::string> names(options.names.begin(), options.names.end());
  auto consume = [&](std::size_t, file_outcome&& done) {
    if (options.files_done != nullptr) ++*options.files_done;
    if (options.bytes_done != nullptr) *options.bytes_done += done.bytes;
    if (!done.read) {
      err(done.messages);
      ++rejected;
      return true;
    }
    if (status added = parts.add(done.view); !added) {
      write_error = std::move(added).error();
      return false;
    }
    out.out(*table_file).put_text(table.line(done.row, parts.current()));
    if (done.noted) names.insert(done.noted->begin(), done.noted->end());
    return true;
  };
  if (!ordered_parallel<file_outcome>(files.size(), run, 4 * run.jobs(), produce, consume) && !write_error) {
    return fail(make_error(error_kind::failed, options.page, "interrupted: nothing was written"));
  }
  if (write_error) return fail(*write_error);
  if (rejected > 0 && !options.skip_rejected) {
    return fail(make_error(error_kind::rejected, options.page,
                           "not written: " + std::to_string(rejected) + " of " +
                               std::to_string(files.size()) + " files could not be read",
                           0, "mend or leave out the files named above"));
  }

  // The last part and the table's tail; then all into place.
  if (status ended = parts.end(); !ended) return fail(ended.error());
  out.out(*table_file)
      .put_text(table.tail(grouping.has_value(), type_names(names.begin(), names.end()), parts.count()));
  if (status ended = out.finish(*table_file); !ended) return fail(ended.error());
  if (status committed = out.commit(parts.count()); !committed) return fail(committed.error());
  if (options.files_listed != nullptr) *options.files_listed = files.size() - rejected;
  return 0;
}

result<std::string> cascade_view_html(const run_state& state, const type_names& names,
                                      const std::optional<axis_units>& unit) {
  const detail::report_file file = detail::report_file_of(state, unit);
  const std::optional<type_names> noted = names.empty() ? type_names_in(state.comment) : std::nullopt;
  std::string libraries;
  for (const detail::report_library& library : detail::report_libraries().first(2)) {
    result<std::string> text = detail::library_text(library);
    if (!text) return std::move(text).error();
    libraries += *text + "\n";
  }
  return detail::notebook_cell(libraries, detail::view_entry(file, noted ? *noted : names));
}

}  // namespace cascade

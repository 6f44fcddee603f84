#include <cascade/analysis/report.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <utility>

#include <cascade/analysis/groups.hpp>
#include <cascade/analysis/statistics.hpp>
#include <cascade/base/parallel.hpp>
#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/convert_file.hpp>
#include <cascade/conversion/defect_class.hpp>
#include <cascade/conversion/record_sink.hpp>
#include <cascade/files/file_replace.hpp>
#include <cascade/files/unique_fd.hpp>

#include "analysis/json_text.hpp"
#include "analysis/report_assets.hpp"
#include "files/system_calls.hpp"

namespace cascade {

using detail::json_float;
using detail::json_string;

namespace {

using calls = detail::system_calls;

// A view's points, x, y, z, type and size each, as the text of a
// JavaScript array's entries; and how many.
struct view_points {
  std::string text;
  std::int64_t records = 0;
};

void append_int(std::string& to, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  to.append(digits, end);
}

// What a piece of a file (or the whole) gives: its statistics, and the
// points of its first view_records records.
struct piece_figures {
  statistics_builder builder;
  view_points points;
};

class report_sink final : public streaming_sink {
 public:
  explicit report_sink(piece_figures& into) noexcept : into_(into) {}
  void end_record(defect_class& d) override {
    into_.builder.add(d.pos, d.params.data(), d.params.size());
    view_points& p = into_.points;
    if (p.records == view_records) return;
    const std::size_t n = d.params.size();
    std::string& t = p.text;
    if (p.records++ > 0) t += ',';
    for (const std::uint16_t x : d.pos) {
      append_int(t, x);
      t += ',';
    }
    append_int(t, n >= 1 ? integer_parameter(d.params[0]) : 0);
    t += ',';
    append_int(t, n >= 2 ? integer_parameter(d.params[1]) : 0);
  }

 private:
  piece_figures& into_;
};

// A file read for the page.
struct report_file {
  cascade_statistics stats;
  view_points points;  // of its first view_records records, in their order
  run_state header;    // its header values and comment zone
};

result<report_file> read_for_report(const std::string& path, const runtime& run,
                                    const std::optional<axis_units>& unit) {
  const unique_fd fd(calls::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return cannot_open(path, errno);
  report_file out;
  std::mutex lock;
  std::map<std::int64_t, piece_figures> pieces;  // by first record; nodes stay where they are
  piece_figures whole;
  if (read_in_pieces(
          fd.get(), path, run, out.header, [](const run_state&) {},
          [&](std::int64_t first) {
            const std::scoped_lock hold(lock);
            return std::make_unique<report_sink>(pieces[first]);
          })) {
    for (auto& [first, piece] : pieces) {
      whole.builder.merge(std::move(piece.builder));
      if (whole.points.records < view_records && piece.points.records > 0) {
        // Each piece kept at most view_records of its own: cut at the limit.
        const std::int64_t take = std::min(piece.points.records, view_records - whole.points.records);
        std::size_t cut = piece.points.text.size();
        if (take < piece.points.records) {
          std::int64_t commas = 0;
          for (cut = 0; cut < piece.points.text.size(); ++cut) {
            if (piece.points.text[cut] == ',' && ++commas == 5 * take) break;
          }
        }
        if (whole.points.records > 0) whole.points.text += ',';
        whole.points.text.append(piece.points.text, 0, cut);
        whole.points.records += take;
      }
      piece = piece_figures{};
    }
  } else {
    // Read with pread only: the descriptor is still at the start.
    out.header = run_state{};
    report_sink sink(whole);
    if (status read = read_open_file_into(fd.get(), path, out.header, sink, run.jobs()); !read)
      return std::move(read).error();
  }
  whole.builder.set_header(out.header);
  if (unit) whole.builder.set_unit(*unit);
  out.stats = whole.builder.result(run);
  out.points = std::move(whole.points);
  return out;
}

// The lattice unit a file's view is drawn in: as its variances are.
axis_units unit_of(const run_state& header, const std::optional<axis_units>& unit) {
  if (unit) return *unit;
  if (const std::optional<lattice_placement> placed = placement_in(header.comment)) return placed->unit;
  return same_units(3.17);
}

std::string names_object(const type_names& names) {
  std::string text = "{";
  for (const auto& [type, name] : names) {
    if (text.size() > 1) text += ',';
    text += '"';
    append_int(text, type);
    text += "\":" + json_string(name);
  }
  return text + "}";
}

// A file's entry in a part of the views.
std::string view_entry(const report_file& file, const type_names& names,
                       const std::optional<axis_units>& unit) {
  const axis_units u = unit_of(file.header, unit);
  std::string text = "{\"box\":[";
  for (int a = 0; a < 3; ++a) {
    if (a > 0) text += ',';
    append_int(text, static_cast<std::int64_t>(file.stats.box[a]));
  }
  text += "],\"unit\":[";
  for (int a = 0; a < 3; ++a) {
    if (a > 0) text += ',';
    text += json_float(u[a]);
  }
  text += "],\"records\":";
  append_int(text, file.stats.records);
  text += ",\"names\":" + names_object(names) + ",\"points\":[";
  text += file.points.text;
  return text + "]}";
}

// A file's row of the table, but for its measures' column numbers and its
// part of the views, which the file's place in the order decides.
struct row_parts {
  std::string head;                                           // [path, group, start time,
  std::vector<std::pair<std::string, std::string>> measures;  // name, value
  std::string sizes;                                          // type, size, count, ...
};

row_parts row_of(const std::string& path, const std::optional<std::string>& group,
                 const cascade_statistics& s) {
  row_parts row;
  row.head = std::string("[")
                 .append(json_string(path))
                 .append(",")
                 .append(group ? json_string(*group) : std::string("null"))
                 .append(",")
                 .append(json_float(s.start_time))
                 .append(",[");
  for (const auto& [name, value] : measures_of(s)) {
    row.measures.emplace_back(name, value.whole ? std::to_string(value.count) : json_float(value.value));
  }
  for (const auto& [type, t] : s.types) {
    for (const auto& [size, n] : t.sizes) {
      if (!row.sizes.empty()) row.sizes += ',';
      append_int(row.sizes, type);
      row.sizes += ',';
      append_int(row.sizes, size);
      row.sizes += ',';
      append_int(row.sizes, n);
    }
  }
  return row;
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The page's text: its title and folder filled in.
std::string page_text(const std::string& page, const std::string& folder) {
  std::string html = detail::report_page_html();
  const auto fill = [&](std::string_view key, const std::string& value) {
    for (std::size_t at = html.find(key); at != std::string::npos; at = html.find(key, at + value.size())) {
      html.replace(at, key.size(), value);
    }
  };
  const auto escaped = [](const std::string& text) {
    std::string out;
    for (const char c : text) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
      }
    }
    return out;
  };
  fill("@TITLE@", escaped(name_of(page)));
  // A folder's name in a src attribute: percent-encoded where it must be.
  std::string src;
  for (const unsigned char c : folder) {
    static constexpr char hex[] = "0123456789ABCDEF";
    if (std::isalnum(c) != 0 ||
        std::string_view("-_.~").find(static_cast<char>(c)) != std::string_view::npos) {
      src += static_cast<char>(c);
    } else {
      src.append({'%', hex[c >> 4], hex[c & 15]});
    }
  }
  fill("@FOLDER@", src);
  return html;
}

// The new files of a page under way, moved into place together at the end.
class report_files {
 public:
  explicit report_files(std::string page) : page_(std::move(page)), parent_(parent_of(page_)) {
    folder_ = name_of(report_folder(page_));
    struct stat st {};
    folder_existed_ = ::stat(report_folder(page_).c_str(), &st) == 0;
  }
  report_files(const report_files&) = delete;
  report_files& operator=(const report_files&) = delete;
  // Without a commit the new files go, and the folder where this made it.
  ~report_files() {
    if (committed_) return;
    files_.clear();
    if (!folder_existed_) calls::unlinkat(AT_FDCWD, report_folder(page_).c_str(), AT_REMOVEDIR);
  }

  // A new file of the folder, or the page itself (`name` empty), the
  // last begun until the next.
  status begin(const std::string& name, std::size_t block = std::size_t{256} << 10) {
    file_replacement& r = files_.emplace_back();
    if (name.empty()) return r.begin(page_, {}, block);
    return r.begin_beneath(parent_, folder_ + "/" + name, {}, block);
  }
  [[nodiscard]] std::size_t last() const noexcept { return files_.size() - 1; }
  block_writer& out(std::size_t file) { return files_[file].out(); }
  block_writer& out() { return files_.back().out(); }
  status finish(std::size_t file) { return files_[file].sync(); }
  status finish_last() { return files_.back().sync(); }
  status commit() {
    committed_ = true;  // what a failed commit moved stays
    return commit_together(files_);
  }
  [[nodiscard]] const std::string& folder() const noexcept { return folder_; }
  [[nodiscard]] const std::string& parent() const noexcept { return parent_; }

 private:
  std::string page_, parent_, folder_;
  bool folder_existed_ = false, committed_ = false;
  std::vector<file_replacement> files_;
};

status write_text(report_files& files, const std::string& name, std::string_view text) {
  if (status begun =
          files.begin(name, std::max<std::size_t>(4096, std::min(text.size(), block_writer::file_block)));
      !begun)
    return begun;
  files.out().put_text(text);
  return files.finish_last();
}

// A library copied from its package into the folder.
status copy_library(report_files& files, const detail::report_library& library, const std::string& page) {
  const unique_fd in(calls::open(library.path, O_RDONLY | O_CLOEXEC));
  if (!in) {
    return make_error(error_kind::failed, page,
                      std::string("the page needs ").append(library.path).append(", which cannot be read"),
                      errno, std::string("install Debian's ").append(library.package));
  }
  if (status begun = files.begin(library.name, block_writer::file_block); !begun) return begun;
  std::string buffer(std::size_t{1} << 20, '\0');
  for (;;) {
    const ssize_t got = calls::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) return make_error(error_kind::failed, library.path, "cannot read", errno);
    if (got == 0) break;
    files.out().put_text(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return files.finish_last();
}

// Removes the parts of an older page's views past the new page's `parts`.
void remove_parts_past(const std::string& folder_path, std::size_t parts) {
  const unique_fd dir(calls::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  for (std::size_t k = parts;; ++k) {
    const std::string name = "views-" + std::to_string(k) + ".js";
    if (calls::unlinkat(dir.get(), name.c_str(), 0) != 0) break;
  }
}

// The views' parts: a new one begins once the last holds this many bytes
// (twice as many every 64 parts, which bounds the files open at once).
constexpr std::size_t part_bytes = std::size_t{4} << 20;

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
  // An input is never an output: the page, or a file in its folder.
  const std::string folder_path = report_folder(options.page);
  for (const std::string& file : files) {
    if (same_file(file, options.page) ||
        (parent_of(file) != "." && same_file(parent_of(file), folder_path))) {
      return fail(make_error(error_kind::rejected, options.page,
                             "is written by this run, but " + file + " is one of its inputs", 0,
                             "name another page, or leave the page and its folder out of the inputs"));
    }
  }
  report_files out(options.page);
  for (const detail::report_library& library : detail::report_libraries()) {
    if (status copied = copy_library(out, library, options.page); !copied) return fail(copied.error());
  }
  if (status written = write_text(out, "report.css", detail::report_page_css()); !written)
    return fail(written.error());
  if (status written = write_text(out, "report.js", detail::report_page_js()); !written)
    return fail(written.error());
  if (status written = write_text(out, "view.js", detail::report_view_js()); !written)
    return fail(written.error());

  std::optional<std::regex> grouping;
  if (options.group_by) grouping.emplace(*options.group_by);
  struct file_outcome {
    bool read = false;
    std::string messages;
    row_parts row;
    std::string view;
    std::int64_t bytes = 0;
  };
  const std::vector<bool> repeats = read_once_repeats(files);
  auto produce = [&](std::size_t k) {
    const std::string& file = files[k];
    file_outcome done;
    result<report_file> read = repeats[k] ? result<report_file>(given_twice(file))
                                          : read_for_report(file, run, options.lattice_unit);
    if (!read) {
      done.messages = message_about(read.error(), file) + "\n";
      return std::optional(std::move(done));
    }
    done.read = true;
    if (options.bytes_done != nullptr) {
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0) done.bytes = st.st_size;
    }
    std::optional<std::string> group;
    if (grouping) group = group_of(*grouping, file);
    done.row = row_of(file, group, read->stats);
    const std::optional<type_names> noted =
        options.names.empty() ? type_names_in(read->header.comment) : std::nullopt;
    done.view = view_entry(*read, noted ? *noted : options.names, options.lattice_unit);
    return std::optional(std::move(done));
  };

  // The table's rows and the views' parts are written as they come, each
  // part the last file begun while it fills.
  if (status begun = out.begin("table.js", block_writer::file_block); !begun) return fail(begun.error());
  const std::size_t table = out.last();
  out.out(table).put_text("\"use strict\";\ncascadeData.rows = [\n");
  std::map<std::string, std::size_t> column_of;
  std::vector<std::string> columns;
  std::size_t rows = 0;
  std::size_t parts = 0, part_size = 0, part_entries = 0, part_limit = part_bytes;
  std::optional<error> write_error;
  std::size_t rejected = 0;
  const auto end_part = [&]() -> status {
    out.out().put_text("\n]);\n");
    part_entries = 0;
    return out.finish_last();
  };
  auto consume = [&](std::size_t, file_outcome&& done) {
    if (options.files_done != nullptr) ++*options.files_done;
    if (options.bytes_done != nullptr) *options.bytes_done += done.bytes;
    if (!done.read) {
      err(done.messages);
      ++rejected;
      return true;
    }
    if (part_entries > 0 && part_size + done.view.size() > part_limit) {
      if (status ended = end_part(); !ended) {
        write_error = std::move(ended).error();
        return false;
      }
    }
    if (part_entries == 0) {
      if (parts > 0 && parts % 64 == 0) part_limit *= 2;
      if (status begun = out.begin("views-" + std::to_string(parts) + ".js"); !begun) {
        write_error = std::move(begun).error();
        return false;
      }
      out.out().put_text("\"use strict\";\ncascadeData.views(" + std::to_string(parts) + ", [\n");
      ++parts;
      part_size = 0;
    }
    out.out().put_text(part_entries++ > 0 ? ",\n" : "");
    out.out().put_text(done.view);
    part_size += done.view.size();
    row_parts& row = done.row;
    std::string line = rows++ > 0 ? ",\n" : "";
    line += row.head;
    bool first = true;
    for (auto& [name, value] : row.measures) {
      auto [at, fresh] = column_of.try_emplace(name, columns.size());
      if (fresh) columns.push_back(name);
      if (!first) line += ',';
      first = false;
      append_int(line, static_cast<std::int64_t>(at->second));
      line += ',';
      line += value;
    }
    line += "],[";
    line += row.sizes;
    line += "],";
    append_int(line, static_cast<std::int64_t>(parts - 1));
    line += ']';
    out.out(table).put_text(line);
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
  if (part_entries > 0) {
    if (status ended = end_part(); !ended) return fail(ended.error());
  }
  std::vector<std::size_t> order(columns.size());
  for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return measure_before(columns[a], columns[b]); });
  std::string meta = "\n];\ncascadeData.columns = [";
  for (std::size_t c = 0; c < columns.size(); ++c) meta.append(c ? "," : "").append(json_string(columns[c]));
  meta += "];\ncascadeData.order = [";
  for (std::size_t c = 0; c < order.size(); ++c) meta.append(c ? "," : "").append(std::to_string(order[c]));
  meta += "];\ncascadeData.grouped = ";
  meta += grouping ? "true" : "false";
  meta += ";\ncascadeData.names = " + names_object(options.names) +
          ";\ncascadeData.viewRecords = " + std::to_string(view_records) +
          ";\ncascadeData.parts = " + std::to_string(parts) + ";\ncascadeData.done = true;\n";
  out.out(table).put_text(meta);
  if (status ended = out.finish(table); !ended) return fail(ended.error());
  if (status written = write_text(out, "", page_text(options.page, out.folder())); !written)
    return fail(written.error());
  if (status committed = out.commit(); !committed) return fail(committed.error());
  remove_parts_past(folder_path, parts);
  return 0;
}

result<std::string> cascade_view_html(const run_state& state, const type_names& names,
                                      const std::optional<axis_units>& unit) {
  report_file file;
  piece_figures whole;
  {
    report_sink sink(whole);
    for (std::int64_t r = 0; r < state.defect_count && r < static_cast<std::int64_t>(state.defect.size());
         ++r) {
      defect_class d = state.defect[static_cast<std::size_t>(r)];
      sink.end_record(d);
    }
  }
  file.header = state;
  file.stats.records = state.defect_count;
  file.stats.box[0] = state.sx;
  file.stats.box[1] = state.sy;
  file.stats.box[2] = state.sz;
  file.points = std::move(whole.points);
  const std::optional<type_names> noted = names.empty() ? type_names_in(state.comment) : std::nullopt;
  const std::string data = view_entry(file, noted ? *noted : names, unit);
  std::string three;
  for (const detail::report_library& library : detail::report_libraries().first(2)) {
    const unique_fd in(calls::open(library.path, O_RDONLY | O_CLOEXEC));
    if (!in) {
      return make_error(error_kind::failed, library.path, "the view needs it, but it cannot be read", errno,
                        std::string("install Debian's ").append(library.package));
    }
    std::string buffer(std::size_t{1} << 20, '\0');
    for (;;) {
      const ssize_t got = calls::read(in.get(), buffer.data(), buffer.size());
      if (got < 0) return make_error(error_kind::failed, library.path, "cannot read", errno);
      if (got == 0) break;
      three.append(buffer.data(), static_cast<std::size_t>(got));
    }
    three += '\n';
  }
  // In a notebook, require.js may define `define`: the libraries are run
  // where it is hidden, so that they set window.THREE as in the page.
  std::string html =
      "<div class=\"cascade-view-cell\" "
      "style=\"width:100%;height:420px;position:relative\"></div>\n<script>\n";
  html +=
      "(function(define, module, exports){\nvar script = document.currentScript;\n" + three +
      detail::report_view_js() +
      "\nvar cells = document.querySelectorAll('div.cascade-view-cell');\n"
      "var cell = script && script.previousElementSibling || cells[cells.length - 1];\ncascadeView(cell, " +
      data + ");\n}).call(window);\n</script>\n";
  return html;
}

}  // namespace cascade

// The sites of a Wigner-Seitz reference: a LAMMPS data file, or the first
// frame of a snapshot the frame reader reads.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <cascade/base/number_text.hpp>
#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/files/decompress.hpp>
#include <cascade/files/unique_fd.hpp>
#include <cascade/import/wigner_seitz.hpp>

#include "files/system_calls.hpp"
#include "import/line_reader.hpp"
#include "import/snapshot_format.hpp"

namespace cascade {

namespace {

using detail::parse_whole;
using detail::split_fields;

// The line without its comment and surrounding blanks.
std::string_view content_of(std::string_view line) {
  line = line.substr(0, line.find('#'));
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

constexpr int style_unknown = -1;  // an Atoms section without its style comment
constexpr int style_other = -2;    // a style whose positions lie elsewhere

// The column of x in an Atoms line of `style` (write_data names it in the
// section's comment).
int x_column(std::string_view style) {
  if (style.empty()) return style_unknown;
  if (style == "atomic") return 2;                                            // id type x y z
  if (style == "charge") return 3;                                            // id type q x y z
  if (style == "full") return 4;                                              // id mol type q x y z
  if (style == "molecular" || style == "bond" || style == "angle") return 3;  // id mol type x y z
  return style_other;
}

// The column of x told by an Atoms line's count of fields, each style with
// or without its three image flags: charge and molecular lines differ in
// what precedes x, not where x is.
int x_column_by_fields(std::string_view line) {
  std::vector<std::string_view> f;
  split_fields(content_of(line), f);
  switch (f.size()) {
    case 5:
    case 8: return 2;
    case 6:
    case 9: return 3;
    case 7:
    case 10: return 4;
    default: return style_other;
  }
}

error unknown_style(const detail::line_reader& lines, std::int64_t line_no, std::string_view line) {
  std::vector<std::string_view> f;
  split_fields(content_of(line), f);
  return lines.at(line_no, "the Atoms section names no style, and its lines of " + std::to_string(f.size()) +
                               " fields are none of atomic (5 or 8 with image flags), charge, molecular, "
                               "bond, angle (6 or 9) or full (7 or 10): write it with its style comment, "
                               "as write_data does (\"Atoms # atomic\")");
}

// The column of the type in an Atoms line whose x is in column `x`: the
// one before x but in charge's (id type q x y z), where it is 1.
int type_column(int x, std::string_view style) { return style == "charge" ? 1 : x - 1; }

// The atoms of an Atoms section as read: ids, positions and, where
// wanted, species (the types), in file order.
struct read_atoms {
  big_array<std::int64_t> id;
  site_list at;
  big_array<species_code> species;
  bool with_species = false;
  int type = -1;  // the type's column, with species

  [[nodiscard]] std::size_t size() const noexcept { return id.size(); }
  void resize(std::size_t n) {
    id.resize(n);
    at.resize(n);
    if (with_species) species.resize(n);
  }
};

// An Atoms line: its id and position (from column `x`), and its type with
// species, into place k of `read`; or false.
bool atom_line(std::string_view line, int x, read_atoms& read, std::size_t k) {
  thread_local std::vector<std::string_view> f;
  split_fields(line, f);
  const auto at = static_cast<std::size_t>(x);
  position& p = read.at[k];
  std::int64_t type = 0;
  if (read.with_species) {
    const auto t = static_cast<std::size_t>(read.type);
    if (f.size() <= t || !parse_whole(f[t], type) || type < 0) return false;
    read.species[k] = *species_code_of(std::to_string(type));
  }
  return f.size() >= at + 3 && parse_whole(f[0], read.id[k]) && parse_double(f[at], p[0]) &&
         parse_double(f[at + 1], p[1]) && parse_double(f[at + 2], p[2]);
}

std::string not_an_atom(const read_atoms& read) {
  return read.with_species ? "an Atoms line is not an id, a type and a position"
                           : "an Atoms line is not an id and a position";
}

// The `atoms` lines of an Atoms section on threads, where the input allows
// (a plain file, many lines), into `read` in file order: nothing when it
// cannot, an error naming the first line refused. Each thread writes its
// lines straight into their places.
std::optional<status> atoms_in_pieces(detail::line_reader& lines, std::int64_t atoms, int& x,
                                      read_atoms& read) {
  std::string_view line;
  while (lines.next(line) && content_of(line).empty()) {
  }
  if (!lines.reading()) return lines.reading();
  if (line.empty()) return std::nullopt;
  if (x == style_unknown) {
    x = x_column_by_fields(line);
    if (x == style_other) return status(unknown_style(lines, lines.line_no(), line));
  }
  lines.unread();
  const std::int64_t base = lines.line_no();
  std::size_t pieces = 0;
  std::optional<result<std::int64_t>> got = lines.read_in_pieces(
      atoms, pieces, [&](std::int64_t there) { read.resize(static_cast<std::size_t>(there)); },
      [&](std::size_t, std::int64_t line_no, std::string_view text) -> status {
        const auto k = static_cast<std::size_t>(line_no - base - 1);
        if (atom_line(text, x, read, k)) return {};
        return lines.at(line_no, not_an_atom(read));
      });
  if (!got) return std::nullopt;
  if (!*got) return status(std::move(*got).error());
  if (got->value() < atoms) return status(lines.at(base, "the file ends inside its Atoms section"));
  return status{};
}

// The sites of `read` in id order, with their species, into `into`; or
// the first id that comes twice. Files write_data wrote are in order
// already: then the positions are the sites.
status in_id_order(read_atoms&& read, const std::function<error(std::string)>& refuse,
                   reference_sites& into) {
  bool ordered = true;
  for (std::size_t k = 1; k < read.size() && ordered; ++k) ordered = read.id[k - 1] < read.id[k];
  if (ordered) {
    into.sites = std::move(read.at);
    into.species = std::move(read.species);
    return {};
  }
  big_array<std::uint32_t> order(read.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::uint32_t>(k);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return read.id[a] < read.id[b]; });
  into.sites = site_list(read.size());
  if (read.with_species) into.species = big_array<species_code>(read.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && read.id[order[k]] == read.id[order[k - 1]]) {
      return refuse("atom id " + std::to_string(read.id[order[k]]) + " comes twice");
    }
    into.sites[k] = read.at[order[k]];
    if (read.with_species) into.species[k] = read.species[order[k]];
  }
  return {};
}

// A header line of the box: "lo hi xlo xhi" (or y, z), or the tilts
// "xy xz yz" of a triclinic box. False for any other line.
bool box_line(const std::vector<std::string_view>& f, reference_sites& into, bool& tilted, bool& bad) {
  if (f.size() == 6 && f[3] == "xy" && f[4] == "xz" && f[5] == "yz") {
    for (std::size_t k = 0; k < 3; ++k) {
      double tilt = 0;
      bad |= !parse_double(f[k], tilt);
      tilted |= tilt != 0;
    }
    return true;
  }
  static constexpr std::string_view names[3][2] = {{"xlo", "xhi"}, {"ylo", "yhi"}, {"zlo", "zhi"}};
  for (std::size_t k = 0; k < 3; ++k) {
    if (f.size() == 4 && f[2] == names[k][0] && f[3] == names[k][1]) {
      double hi = 0;
      bad |= !parse_double(f[0], into.box.lo[k]) || !parse_double(f[1], hi);
      into.box.length[k] = hi - into.box.lo[k];
      return true;
    }
  }
  return false;
}

// A LAMMPS data file's atoms, in id order: its header's count and box, then
// its Atoms section; the other sections are passed over. With `species`,
// each atom's type is its species.
status data_file_sites(detail::line_reader& lines, bool species, reference_sites& into) {
  std::string_view line;
  if (!lines.next(line)) return lines.at(1, "it is empty, not a LAMMPS data file");  // the title
  std::int64_t atoms = -1;
  read_atoms read;
  read.with_species = species;
  bool in_atoms = false;
  int x = style_unknown;
  std::int64_t atoms_line = 0;
  std::vector<std::string_view> f;
  std::array<bool, 3> sides{false, false, false};
  while (lines.next(line)) {
    const std::string_view text = content_of(line);
    if (text.empty()) continue;
    split_fields(text, f);
    const bool numbers =
        (text[0] >= '0' && text[0] <= '9') || text[0] == '-' || text[0] == '+' || text[0] == '.';
    if (!numbers) {
      // A section: Atoms, or one passed over (Masses, Velocities, Bonds, ...).
      in_atoms = f[0] == "Atoms";
      if (in_atoms) {
        if (read.size() > 0) return lines.at_line("a second Atoms section");
        const std::size_t hash = line.find('#');
        std::string_view style =
            hash == std::string_view::npos ? std::string_view{} : content_of(line.substr(hash + 1));
        x = x_column(style);
        read.type = type_column(x, style);
        if (species && x == style_unknown) {
          return lines.at_line(
              "the Atoms section names no style, and the species are its types, whose column the style "
              "tells: write it with its style comment, as write_data does (\"Atoms # atomic\")");
        }
        if (x == style_other) {
          return lines.at_line(
              "the Atoms section's style " + shown_token(style) +
              " is not atomic, charge, molecular, bond, angle or full, whose positions are known");
        }
        atoms_line = lines.line_no();
        if (atoms > 0) {
          if (std::optional<status> fast = atoms_in_pieces(lines, atoms, x, read)) {
            if (!*fast) return std::move(*fast).error();  // read; a line more is one too many
          }
        }
      }
      continue;
    }
    if (read.size() == 0 && !in_atoms && f.size() == 2 && f[1] == "atoms") {
      if (!parse_whole(f[0], atoms) || atoms < 0) return lines.at_line("the count of atoms is not a count");
      continue;
    }
    if (read.size() == 0 && !in_atoms && atoms_line == 0) {
      bool tilted = false, bad = false;
      if (box_line(f, into, tilted, bad)) {
        if (bad) return lines.at_line("a line of the box is not numbers");
        if (tilted) {
          return lines.at_line("the box is triclinic (" + shown_token(text) +
                               "); only an orthogonal box maps to the lattice");
        }
        if (f.size() == 4) sides[static_cast<std::size_t>(f[2][0] - 'x')] = true;
        continue;
      }
    }
    if (!in_atoms) continue;
    if (x == style_unknown) {
      x = x_column_by_fields(text);
      if (x == style_other) return unknown_style(lines, lines.line_no(), text);
    }
    if (static_cast<std::int64_t>(read.size()) == atoms)
      return lines.at_line("more atoms than the header's " + std::to_string(atoms));
    read.resize(read.size() + 1);
    if (!atom_line(text, x, read, read.size() - 1)) return lines.at_line(not_an_atom(read));
  }
  if (!lines.reading()) return lines.reading().error();
  if (atoms < 0) return lines.at(1, "it is neither a LAMMPS data file (no \"N atoms\" line) nor a snapshot");
  if (static_cast<std::int64_t>(read.size()) != atoms) {
    return lines.at(atoms_line, "its Atoms section holds " + std::to_string(read.size()) +
                                    " of the header's " + std::to_string(atoms) + " atoms");
  }
  for (std::size_t k = 0; k < 3; ++k) {
    if (!sides[k]) {
      return lines.at(1, std::string("its header gives no \"") + "xyz"[k] + "lo " + "xyz"[k] +
                             "hi\" line: the box of the sites is needed");
    }
  }
  return in_id_order(
      std::move(read), [&](std::string what) { return lines.at(atoms_line, std::move(what)); }, into);
}

// The sites' species named as `reference.names` says; the species that
// occur, and the --type-map names, checked against them: a name with '_'
// would make the defects' names ambiguous, and a defect name of a site
// species no site has would never match.
status name_site_species(const reference_lattice& reference, reference_sites& read) {
  std::vector<species_code> seen;
  for (species_code& s : read.species) {
    s = named_species(reference.names, s);
    if (seen.empty() || seen.back() != s) {
      if (std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(s);
    }
  }
  for (const species_code s : seen) {
    if (species_name(s).find('_') != std::string::npos) {
      return make_error(
          error_kind::rejected, {},
          "its species " + shown_token(species_name(s)) +
              " has a '_', which would make the defects' names ambiguous: name it with --species");
    }
  }
  for (const auto& [name, type] : reference.named_types) {
    const bool site_named = name.kind != defect_kind::interstitial;
    if (site_named && std::find(seen.begin(), seen.end(), name.site) == seen.end()) {
      std::string species;
      for (const species_code s : seen) species += (species.empty() ? "" : ", ") + species_name(s);
      return make_error(error_kind::rejected, {},
                        "--type-map names " + name_of(name) + ", but no site is " + species_name(name.site) +
                            " (the sites' species: " + species + "): it would never match" +
                            (species.find_first_of("0123456789") == 0
                                 ? "; a number is a LAMMPS type, which --species 1=Cu,2=Ni names"
                                 : ""));
    }
  }
  return {};
}

}  // namespace

result<reference_sites> read_reference_sites(const std::string& path, const runtime& run, bool species) {
  unique_fd fd(detail::system_calls::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return cannot_open(path, errno);
  input_source source(fd.get(), run.jobs());
  detail::line_reader lines(source, path, run);
  if (source.compression().empty()) lines.set_plain_file(fd.get());
  const std::vector<std::string_view> head = lines.peek(2);
  if (!lines.reading()) return lines.reading().error();
  // A snapshot of a format the frame reader reads, else a data file.
  result<const detail::snapshot_format*> format =
      head.empty() ? nullptr : detail::format_of(head[0], head.size() > 1 ? head[1] : std::string_view{});
  if (!format) return make_error(error_kind::rejected, path, format.error().what);
  reference_sites read;
  if (format.value() == nullptr) {
    // A data file holds no boundaries: the crystal is taken as periodic.
    if (status s = data_file_sites(lines, species, read); !s) return std::move(s).error();
    return read;
  }
  // A snapshot: its first frame's positions.
  import_settings settings;
  settings.positions_only = true;
  settings.species = species;
  result<frame_reader> reader = frame_reader::open(path, settings, run);
  if (!reader) return std::move(reader).error();
  defect_frame frame;
  result<bool> got = reader->next(frame);
  if (!got) return std::move(got).error();
  if (!got.value()) return make_error(error_kind::rejected, path, "it holds no frames");
  read.sites = std::move(frame.at);
  read.species = std::move(frame.species);
  read.box = {frame.cell_lo, frame.cell_length};
  read.periodic = frame.periodic;
  return read;
}

status use_reference_file(reference_lattice& reference, const std::string& path, const runtime& run) {
  result<reference_sites> read = read_reference_sites(path, run, reference.by_species);
  if (!read) return std::move(read).error();
  if (read->sites.empty()) return make_error(error_kind::rejected, path, "it holds no sites");
  if (status s = check_sites_fit_unit(*read, reference.unit, run); !s) {
    return make_error(error_kind::rejected, path, s.error().what);
  }
  if (reference.by_species) {
    if (status s = name_site_species(reference, *read); !s)
      return make_error(error_kind::rejected, path, s.error().what);
  }
  reference.listed = std::move(read).value();
  reference.name = path;
  return {};
}

}  // namespace cascade

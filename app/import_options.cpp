/*
 * Reads the command line of cascade-import into import_options, and prints the help or a usage
 * error itself. Most options are rows of one table, whose functions read a value and write it back
 * as text; the help, the argument loop and the note for the outputs' comment zone all walk that
 * table. Values are collected first and the options are checked against each other after the loop,
 * so those checks do not depend on the order of the arguments. Settings derived from several
 * options are filled in last, once no error is recorded.
 */
#include "import_options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cascade/base/number_text.hpp>

#include "command_line.hpp"
#include "jobs.hpp"
#include "standard_streams.hpp"

namespace cascade_app {

namespace {

constexpr const char* usage_head =
    "usage: cascade-import [OPTIONS] INPUT... -o OUTPUT\n"
    "\n"
    "Reads defect snapshots of molecular dynamics (vacancies and interstitials\n"
    "a Wigner-Seitz analysis found, say), each frame of each INPUT, and writes\n"
    "each frame as a cascade file. INPUT is a LAMMPS text dump or extended XYZ,\n"
    "told by its content, plain or compressed (gzip, xz, zstd); the inputs are\n"
    "not changed.\n"
    "\n";

// The lattice options' entries (lattice_options reads them).
constexpr const char* lattice_help =
    "  --lattice-unit U       Angstrom per lattice coordinate step: (a\n"
    "                         position less the box's low corner) / U,\n"
    "                         rounded and wrapped into the periodic box, is\n"
    "                         the lattice coordinate; UX,UY,UZ one per axis\n"
    "  --lattice bcc|fcc|sc|hcp\n"
    "                         with --lattice-constant A: U = A/2 for bcc and\n"
    "                         fcc (their sites lie at half lattice constants),\n"
    "                         U = A for sc; hcp in LAMMPS's orthohexagonal\n"
    "                         cell (x along a, y along sqrt(3) a, z along c):\n"
    "                         U = A/2, sqrt(3) A/6, c/2\n"
    "  --c-over-a R           hcp's c/a (default: ideal, 1.633)\n"
    "  --lattice-constant A   alone: U = A (default 3.17); bcc and fcc sites\n"
    "                         do not fit it, and a frame whose defects lie\n"
    "                         halfway between its steps is refused\n";

constexpr const char* usage_tail =
    "\n"
    "A record is the cluster's member nearest its centre, its type and its\n"
    "size (the sum of its members' sizes); records come in the order of their\n"
    "first member. Files cascade-movie wrote (extxyz, lammps) read back to the\n"
    "records they were drawn from.\n"
    "\n"
    "Exit status: 0 when every frame was written; 1 when an input is refused or\n"
    "cannot be read, or an output cannot be written (then none is); 2 on a\n"
    "usage error.\n";

// The name `text` gives, with one %d or %0Nd (and %% for a '%'), or false.
bool read_pattern(std::string_view text, output_pattern& p) {
  // `part` is where literal text goes: `before` until the number is met, `after` from then on.
  // out_%03d.txt gives before "out_", width 3 and after ".txt".
  std::string* part = &p.before;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *part += text[i];
      continue;
    }
    // Looked at before the number, so %% may stand on either side of it, and also in a name
    // without one.
    if (i + 1 < text.size() && text[i + 1] == '%') {
      *part += '%';
      ++i;
      continue;
    }
    if (p.numbered) return false;  // a second number
    std::size_t j = i + 1;
    // A width is a 0 and one digit from 1 to 9. %0d, %3d and %012d are all refused, the last
    // because a 'd' must follow the first digit.
    if (j < text.size() && text[j] == '0') {
      ++j;
      if (j >= text.size() || text[j] < '1' || text[j] > '9') return false;
      p.width = text[j] - '0';
      ++j;
    }
    if (j >= text.size() || text[j] != 'd') return false;
    p.numbered = true;
    part = &p.after;
    // i now rests on the 'd', and the loop's own step moves past it.
    i = j;
  }
  // A text without a number is accepted as a plain file name, and `numbered` keeps the value it
  // came with.
  return true;
}

// The names of the types an analysis gives its defects, for the readers
// that label them: V and I, or by species the kind (V or I) that all the
// names of a type share; none for a type of two kinds, or of antisites.
cascade::type_names names_of_defect_types(const import_options& parsed) {
  cascade::type_names names;
  if (!parsed.analysed()) return names;
  // Gives a type its label, or clears the label when a second, different one arrives.
  // V_Cu=1,V_Ni=1 leaves type 1 as V, while V_Cu=1,I_Cu=1 clears it. A cleared label never matches
  // V or I, so it stays cleared whatever follows.
  const auto name = [&](std::int32_t type, std::string label) {
    for (auto& [t, given] : names) {
      if (t == type) {
        if (given != label) given.clear();
        return;
      }
    }
    names.emplace_back(type, std::move(label));
  };
  if (parsed.by_species) {
    for (const auto& [defect, type] : parsed.named_types) {
      // A defect mapped to none has no type to label.
      if (!type) continue;
      name(*type, defect.kind == cascade::defect_kind::vacancy        ? "V"
                  : defect.kind == cascade::defect_kind::interstitial ? "I"
                                                                      : "");
    }
  } else {
    // Without species there is one type for vacancies and one for interstitials. If the map gives
    // both the same number, the second call clears the label and the type goes unnamed.
    const cascade::defect_types types = cascade::defect_types_of(parsed.settings.types);
    name(types.vacancy, "V");
    name(types.interstitial, "I");
  }
  // Empty labels are dropped only now: until every name has been seen they mark a type as
  // disputed, and removing one earlier would let a later name claim it.
  std::erase_if(names, [](const auto& n) { return n.second.empty(); });
  return names;
}

// What the reading of the command line holds besides the options.
struct reading {
  // A reference, so the rows write straight into the caller's options, even when a later check
  // refuses the command line.
  import_options& parsed;
  std::string output;                        // -o as given
  std::optional<std::string> type_map_text;  // read once --by-species is known
};

// One of cascade-import's own options (the lattice and common ones aside):
// its names, its help, how its value is read and how the comment zone of
// each output notes it. Each option lives here alone.
struct option_row {
  std::string_view name;
  std::string_view short_name;  // empty: none
  std::string_view value;       // in the help ("R"); empty: a flag
  std::string_view wanted;      // what the value must be, for "NAME needs WANTED"
  std::string_view help;        // its lines, '\n' between them
  // Reads `value` (empty for a flag) into `r`; a usage error's text, or empty.
  std::string (*take)(const std::string& value, reading& r);
  // The option as noted in the comment zone, with its leading space; empty
  // when it is not to be.
  std::string (*noted)(const import_options& o);
};

// For a row whose option is left out of the note. The note calls `noted` on every row, so the
// pointer must not be null.
std::string none(const import_options&) { return {}; }

// "NAME=VALUE,..." of a list of pairs.
template <class List, class Show>
std::string listed(const List& list, Show show) {
  std::string text;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ',';
    text += show(list[i]);
  }
  return text;
}

std::string cutoff_once(const import_options& o) {
  // Both cutoff options store into the same field, so a second one would silently replace the
  // first. Any cutoff already stored is refused, including one from the same option given twice.
  return o.frames.cutoff ? "--cluster-cutoff and --cluster-distance both give the cutoff: give one" : "";
}

// The order of the rows is the order of the help entries and of the notes. The lambdas capture
// nothing, as they must to convert to plain function pointers; what they need comes through their
// parameters.
const option_row options_table[] = {
    {"--cluster-cutoff",
     {},
     "R",
     "a number of at least 0",
     "defects of one type whose periodic distance is\nat most R lattice units form one cluster (one\n"
     "record); without it each defect is a record",
     [](const std::string& v, reading& r) -> std::string {
       double x = 0;
       // Written as !(x >= 0) so that NaN is refused too; x < 0 would let it through.
       if (!cascade::parse_double(v, x) || !(x >= 0)) return "--cluster-cutoff needs a number of at least 0";
       if (std::string twice = cutoff_once(r.parsed); !twice.empty()) return twice;
       r.parsed.frames.cutoff = x;
       return {};
     },
     [](const import_options& o) -> std::string {
       // Both cutoff rows look at the one stored cutoff, and the Angstrom flag decides which of
       // them notes it, so it appears once and under the option that was given.
       if (!o.frames.cutoff || o.frames.cutoff_in_angstrom) return {};
       return " --cluster-cutoff " + cascade::to_shortest(*o.frames.cutoff);
     }},
    {"--cluster-distance",
     {},
     "D",
     "a number of at least 0 (Angstrom)",
     "the same within D Angstrom, for any unit (hcp's\ndiffer per axis)",
     [](const std::string& v, reading& r) -> std::string {
       double x = 0;
       if (!cascade::parse_double(v, x) || !(x >= 0) || !std::isfinite(x))
         return "--cluster-distance needs a number of at least 0 (Angstrom)";
       if (std::string twice = cutoff_once(r.parsed); !twice.empty()) return twice;
       r.parsed.frames.cutoff = x;
       // Marks the cutoff as a length, which also exempts it from the check for equal units on all
       // axes.
       r.parsed.frames.cutoff_in_angstrom = true;
       return {};
     },
     [](const import_options& o) -> std::string {
       if (!o.frames.cutoff || !o.frames.cutoff_in_angstrom) return {};
       return " --cluster-distance " + cascade::to_shortest(*o.frames.cutoff);
     }},
    {"--type-map",
     {},
     "LIST",
     "a list such as V=1,I=2",
     "species or LAMMPS type to defect type, such as\nV=1,I=2 (default: the type column)",
     [](const std::string& v, reading& r) -> std::string {
       r.type_map_text = v;
       return {};
     },
     [](const import_options& o) -> std::string {
       // The parser fills either named_types or settings.types, never both, depending on
       // --by-species. A name without a type is written back as "none", as the help spells it.
       if (!o.named_types.empty()) {
         return std::string(" --type-map ").append(listed(o.named_types, [](const auto& n) {
           return cascade::name_of(n.first) + "=" + (n.second ? std::to_string(*n.second) : "none");
         }));
       }
       if (o.settings.types.empty()) return {};
       return std::string(" --type-map ").append(listed(o.settings.types, [](const auto& t) {
         return t.first + "=" + std::to_string(t.second);
       }));
     }},
    {"--ntypes",
     {},
     "N",
     "a number from 0 to 64",
     "ntypes of the outputs (default: the largest\ntype of all frames of all inputs)",
     [](const std::string& v, reading& r) -> std::string {
       std::int32_t n = 0;
       const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
       // from_chars stops at the first character it cannot use, so the end must be compared as
       // well: "5x" would otherwise read as 5. A number too large for the type shows in `ec`, and
       // "-1" parses and then fails the range.
       if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || n < 0 || n > 64)
         return "--ntypes needs a number from 0 to 64";
       r.parsed.frames.ntypes = static_cast<std::int32_t>(n);
       return {};
     },
     [](const import_options& o) -> std::string {
       // The field is optional, so an explicit 0 is noted while an absent option is not.
       return o.frames.ntypes ? " --ntypes " + std::to_string(*o.frames.ntypes) : "";
     }},
    {"--position-columns",
     {},
     "A,B,C",
     "three column names A,B,C",
     "the columns of x, y and z by name (a dump's\nf_ref[1],f_ref[2],f_ref[3]; extended XYZ\n"
     "properties, NAME[k] for the k-th of a wider one)",
     [](const std::string& v, reading& r) -> std::string {
       std::vector<std::string>& columns = r.parsed.settings.position_columns;
       columns = comma_separated(v);
       // Refuses an empty name, as in "x,,z", as well as a wrong count. Once the parse succeeds
       // the list therefore holds no names or three, which lets the note index it after testing
       // for empty alone.
       if (columns.size() != 3 || std::find(columns.begin(), columns.end(), "") != columns.end())
         return "--position-columns needs three column names A,B,C";
       return {};
     },
     [](const import_options& o) -> std::string {
       const std::vector<std::string>& c = o.settings.position_columns;
       return c.empty() ? "" : " --position-columns " + c[0] + "," + c[1] + "," + c[2];
     }},
    {"--type-column",
     {},
     "NAME",
     "a column name",
     "the column of the defect type (default: type;\na LAMMPS variable's v_kind, say)",
     [](const std::string& v, reading& r) -> std::string {
       // An empty string in the settings means that the option was not given, both to the note and
       // to the later check against the analysis, so an empty name cannot be taken.
       if (v.empty()) return "--type-column needs a column name";
       r.parsed.settings.type_column = v;
       return {};
     },
     [](const import_options& o) -> std::string {
       return o.settings.type_column.empty() ? "" : " --type-column " + o.settings.type_column;
     }},
    {"--size-column",
     {},
     "NAME",
     "a column name",
     "the column of each defect's size (default:\nsize; without one each is 1)",
     [](const std::string& v, reading& r) -> std::string {
       if (v.empty()) return "--size-column needs a column name";
       r.parsed.settings.size_column = v;
       return {};
     },
     [](const import_options& o) -> std::string {
       return o.settings.size_column.empty() ? "" : " --size-column " + o.settings.size_column;
     }},
    {"--reference-lattice",
     {},
     {},
     {},
     "the INPUTs are whole crystals: a Wigner-Seitz\nanalysis against the --lattice of\n"
     "--lattice-constant A filling each frame's box\ngives the defects, V at each empty site and I at\n"
     "a site for each atom beyond its first",
     [](const std::string&, reading& r) -> std::string {
       r.parsed.by_reference_lattice = true;
       return {};
     },
     [](const import_options& o) -> std::string {
       return o.by_reference_lattice ? " --reference-lattice" : "";
     }},
    {"--reference",
     {},
     "FILE",
     "a file of the perfect lattice's sites",
     "the same against the sites FILE lists: a LAMMPS\ndata file (its Atoms, as write_data writes them),\n"
     "or the first frame of a dump or extended XYZ",
     [](const std::string& v, reading& r) -> std::string {
       r.parsed.reference_file = v;
       return {};
     },
     [](const import_options& o) -> std::string {
       return o.reference_file.empty() ? "" : " --reference " + o.reference_file;
     }},
    {"--affine-mapping",
     {},
     "on|off",
     "on or off",
     "on (default): the --reference's sites are\nmapped onto each frame's box along its periodic\n"
     "axes (a box that breathes, NPT); off: as given",
     [](const std::string& v, reading& r) -> std::string {
       if (v != "on" && v != "off") return "--affine-mapping needs on or off";
       // Mapping is on by default and only "off" is noted, so an explicit "on" leaves the same
       // options and note as no option.
       r.parsed.affine_mapping = v == "on";
       return {};
     },
     [](const import_options& o) -> std::string { return o.affine_mapping ? "" : " --affine-mapping off"; }},
    {"--lattice-origin",
     {},
     "X,Y,Z",
     "three numbers X,Y,Z",
     "a site of the --reference-lattice (default: the\nbox's low corner)",
     [](const std::string& v, reading& r) -> std::string {
       const std::vector<std::string> xyz = comma_separated(v);
       cascade::position at{};
       // The size test in the condition keeps xyz[k] in range; with any other count the loop does
       // nothing and the test below refuses the value.
       for (std::size_t k = 0; k < 3 && xyz.size() == 3; ++k) {
         // NaN marks a part that did not parse. It carries through the sum below, so one isfinite
         // covers all three: "1,x,3" gives 1 + NaN + 3, which is NaN. An infinite part makes the
         // sum infinite or NaN as well.
         if (!cascade::parse_double(xyz[k], at[k])) at[k] = NAN;
       }
       if (xyz.size() != 3 || !std::isfinite(at[0] + at[1] + at[2]))
         return "--lattice-origin needs three numbers X,Y,Z (Angstrom)";
       r.parsed.origin = at;
       return {};
     },
     [](const import_options& o) -> std::string {
       if (!o.origin) return {};
       const cascade::position& at = *o.origin;
       return " --lattice-origin " + cascade::to_shortest(at[0]) + "," + cascade::to_shortest(at[1]) + "," +
              cascade::to_shortest(at[2]);
     }},
    {"--by-species",
     {},
     {},
     {},
     "with --reference: each defect named by species,\nV_<site's>, I_<atom's>, A_<atom's>_<site's> (an\n"
     "antisite); --type-map gives each name that\noccurs a type, or none (V_Cu=1,A_Cu_Ni=none)",
     [](const std::string&, reading& r) -> std::string {
       r.parsed.by_species = true;
       return {};
     },
     [](const import_options& o) -> std::string { return o.by_species ? " --by-species" : ""; }},
    {"--species",
     {},
     "LIST",
     "a list such as 1=Cu,2=Ni",
     "names for LAMMPS types, such as 1=Cu,2=Ni\n(default: a dump's element column, extended\n"
     "XYZ's species, else the type's number)",
     [](const std::string& v, reading& r) -> std::string {
       cascade::result<cascade::species_names> names = cascade::parse_species_names(v);
       // The parser's own message becomes the usage error, so it is not worded again here.
       if (!names) return names.error().what;
       r.parsed.species = std::move(names).value();
       return {};
     },
     [](const import_options& o) -> std::string {
       if (o.species.empty()) return {};
       return std::string(" --species ").append(listed(o.species, [](const auto& n) {
         return cascade::species_name(n.first) + "=" + cascade::species_name(n.second);
       }));
     }},
    {"--defects",
     {},
     "FILE",
     "a file name",
     "also write each frame's defects as extended XYZ\n(species V and I at their sites, in Angstrom,\n"
     "with each site's occupancy; by species also X\nfor an antisite, and each defect's name)",
     [](const std::string& v, reading& r) -> std::string {
       r.parsed.defects_output = v;
       return {};
     },
     none},
    {"--time-zero",
     {},
     "T",
     "a number",
     "subtracted from the times frames carry (LAMMPS\ncounts time on across reset_timestep)",
     [](const std::string& v, reading& r) -> std::string {
       // Parsed straight into the options. Since this field is a plain number, a time zero of 0
       // equals the default and is not noted, whereas --start-time 0 is, its field being optional.
       if (!cascade::parse_double(v, r.parsed.frames.time_zero)) return "--time-zero needs a number";
       return {};
     },
     [](const import_options& o) -> std::string {
       return o.frames.time_zero != 0 ? " --time-zero " + cascade::to_shortest(o.frames.time_zero) : "";
     }},
    {"--start-time",
     {},
     "T",
     "a number",
     "start time of frames that carry no time\n(default: 0)",
     [](const std::string& v, reading& r) -> std::string {
       double t = 0;
       if (!cascade::parse_double(v, t)) return "--start-time needs a number";
       r.parsed.frames.start_time = t;
       return {};
     },
     [](const import_options& o) -> std::string {
       return o.frames.start_time ? " --start-time " + cascade::to_shortest(*o.frames.start_time) : "";
     }},
};

// The literal entries in lattice_help start their descriptions at this column too, so the two have
// to change together.
constexpr std::size_t help_column = 25;

// A row's entry in the help.
std::string help_of(const option_row& row) {
  std::string option(row.name);
  if (!row.short_name.empty()) option = std::string(row.short_name) + ", " + option;
  if (!row.value.empty()) option.append(" ").append(row.value);
  std::vector<std::string_view> lines;
  // Splits the help at its line breaks. For "ab\ncd" it takes 0 to 2, then 3 to 5, where find
  // returns npos and min cuts it to the size; `at` becomes 6 and the loop ends. The pieces are
  // views into the row's own text.
  for (std::size_t at = 0; at <= row.help.size();) {
    const std::size_t end = std::min(row.help.find('\n', at), row.help.size());
    lines.push_back(row.help.substr(at, end - at));
    at = end + 1;
  }
  return help_entry(help_column, option, lines);
}

// The help.
std::string usage_text() {
  // The entries for -o, the lattice options and -j are placed by hand because they have no row in
  // the table; the others follow from it, so a new row shows up in the help by itself.
  std::string text = usage_head;
  text +=
      help_entry(help_column, "-o, --output OUTPUT",
                 {"the cascade file of a single frame, or a pattern",
                  "with one %d (or %0Nd) that frames 0, 1, ... fill", "in, counted over all inputs in turn"});
  text += lattice_help;
  for (const option_row& row : options_table) text += help_of(row);
  text += help_entry(help_column, "-j, --jobs N",
                     {"at most N threads (default: every core); the", "outputs are the same whatever N"});
  return text + help_and_version_entries(help_column) + usage_tail;
}

// The argument is one of the table's options, now read (a bad value a
// usage error recorded in `args`).
bool take_row(command_line& args, reading& r) {
  for (const option_row& row : options_table) {
    std::string value;
    // An empty `value` makes the row a flag, which takes no argument and leaves the string empty
    // for `take`.
    const bool given = row.value.empty() ? args.flag(row.name, row.short_name)
                                         : args.option(row.name, row.short_name, row.wanted, value);
    if (!given) continue;
    // The option was recognised but an error is on record, such as a missing value, so there may
    // be nothing to read. True is still returned, or the caller would go on to report the argument
    // as unknown.
    if (args.failed()) return true;
    if (std::string why = row.take(value, r); !why.empty()) args.fail(std::move(why));
    return true;
  }
  return false;
}

}  // namespace

// Returns the exit status if the run ends here, 0 after help or version and usage_status after an
// error, or -1 when the caller is to go on. On any result but -1 `parsed` may be partly filled and
// is not meant to be used.
int parse_import_command_line(int argc, char** argv, import_options& parsed) {
  std::vector<std::string>& inputs = parsed.inputs;
  cascade::import_settings& settings = parsed.settings;
  cascade::frame_cascade_options& options = parsed.frames;
  lattice_options& lattice = parsed.lattice;
  reading r{parsed, {}, {}};
  std::string value;
  common_options common;
  command_line args("cascade-import", argc, argv);
  while (args.next()) {
    if (args.operand()) {
      inputs.emplace_back(args.arg());
    } else if (args.common(common, false)) {
      // read into common
    } else if (args.option("--output", "-o", "a file name or pattern", value)) {
      // Unlike the inputs, which add up, the output is a single name or pattern, so a second one
      // is an error and not a replacement.
      if (!r.output.empty()) args.fail("-o is given twice");
      r.output = value;
    } else if (lattice.take(args) || take_row(args, r)) {
      // read into lattice, or by the table
    } else {
      args.unknown();
    }
  }
  // Comes before the checks below, so help can be had without an input, an output or a complete
  // set of lattice options.
  if (common.help || common.version) {
    write_all(1, asked_text("cascade-import", common, usage_text));
    return 0;
  }
  // May record an error of its own. Every check from here on runs only while none is recorded, so
  // the first problem is the one reported and later checks can rely on the earlier ones having
  // passed.
  lattice.check(args);
  const bool by_reference_lattice = parsed.by_reference_lattice;
  const std::string& reference_file = parsed.reference_file;
  // The two forms of the map have different keys, V=1 by kind and V_Cu=1 by species, so the text
  // is parsed only now that --by-species is settled, wherever it stood on the command line.
  if (!args.failed() && r.type_map_text) {
    if (parsed.by_species) {
      cascade::result<cascade::named_type_map> map = cascade::parse_named_types(*r.type_map_text);
      if (!map) {
        args.fail(map.error().what);
      } else {
        parsed.named_types = std::move(map).value();
      }
    } else if (cascade::result<cascade::type_map> map = cascade::parse_type_map(*r.type_map_text); !map) {
      args.fail(map.error().what);
    } else {
      settings.types = std::move(map).value();
    }
  }
  // Naming by species needs sites that have a species, which a reference file can give and a
  // generated lattice cannot. The message depends on which of the two was asked for.
  if (!args.failed() && parsed.by_species && reference_file.empty()) {
    args.fail(
        by_reference_lattice
            ? "--by-species needs the species of the sites: give them as --reference FILE (the generated "
              "lattice has none)"
            : "--by-species names the defects of a Wigner-Seitz analysis: give --reference FILE");
  }
  if (!args.failed() && !parsed.species.empty() && !parsed.by_species)
    args.fail("--species names the species of --by-species");
  // One cutoff in lattice units is a distance only if all axes share a unit. For hcp with A = 3
  // the units along x and y are 1.5 and 0.866 Angstrom, so a cutoff of 2 would mean 3 along one
  // and 1.73 along the other.
  if (!args.failed() && options.cutoff && !options.cutoff_in_angstrom &&
      !cascade::is_uniform(lattice.unit(default_lattice_unit))) {
    args.fail(
        "--cluster-cutoff is in lattice units, and these differ per axis: give the cutoff in Angstrom, "
        "--cluster-distance D");
  }
  if (!args.failed() && by_reference_lattice && !reference_file.empty()) {
    args.fail("--reference and --reference-lattice both give the reference: give one");
  }
  // A unit alone gives the spacing of the coordinates, not which of them hold a site, so
  // generating the reference takes a named lattice.
  if (!args.failed() && by_reference_lattice && !lattice.lattice()) {
    args.fail("--reference-lattice needs --lattice bcc|fcc|sc|hcp and --lattice-constant A");
  }
  const bool analysed = parsed.analysed();
  // For fcc with A = 4, neighbouring sites at 0 and 2 Angstrom along an axis are steps 0 and 1
  // with U = 2. With U = 4 the second lies at 0.5 and rounds onto a neighbouring step.
  if (!args.failed() && !reference_file.empty() && !lattice.chosen()) {
    // Sites of bcc or fcc read in units of the lattice constant would merge.
    args.fail(
        "--reference needs the lattice unit of its sites: --lattice bcc|fcc|sc|hcp with --lattice-constant "
        "A, "
        "or --lattice-unit U");
  }
  // An option that would have no effect is refused rather than ignored, here and in the checks
  // that follow.
  if (!args.failed() && parsed.origin && !by_reference_lattice)
    args.fail("--lattice-origin needs --reference-lattice");
  // Only "off" can be noticed here, since "on" equals the default.
  if (!args.failed() && !parsed.affine_mapping && reference_file.empty())
    args.fail("--affine-mapping maps the sites of a --reference");
  if (!args.failed() && !parsed.defects_output.empty() && !analysed) {
    args.fail("--defects needs --reference or --reference-lattice, whose analysis finds the defects");
  }
  if (!args.failed() && analysed && !parsed.by_species) {
    // The analysis finds V and I only: another key would never match.
    for (const auto& [key, type] : settings.types) {
      if (key != "V" && key != "I") {
        args.fail("--type-map: " + key + " is not a defect the analysis finds (V, I): it would never match");
        break;
      }
    }
  }
  if (!args.failed() && analysed && (!settings.type_column.empty() || !settings.size_column.empty())) {
    args.fail(
        "--type-column and --size-column name columns of defects, and the inputs are whole crystals here");
  }
  if (!args.failed() && inputs.empty()) args.fail("no input given");
  if (!args.failed() && r.output.empty()) args.fail("no output given (-o FILE, or -o PATTERN with %d)");
  // Fills parsed.pattern as it checks. A name without a number passes, as the number of frames is
  // not known at this point.
  if (!args.failed() && !read_pattern(r.output, parsed.pattern)) {
    args.fail("-o: '" + r.output + "' is not a file name or a pattern with one %d or %0Nd (%% for a '%')");
  }
  if (args.failed()) {
    write_all(2, args.error_text());
    return usage_status;
  }
  parsed.jobs = jobs_for("cascade-import", common.jobs);
  settings.lattice_unit = lattice.unit(default_lattice_unit);
  options.note_placement = true;
  // Needs the parsed type map and --by-species, so it cannot move above the checks.
  options.names = names_of_defect_types(parsed);
  settings.unit_chosen = lattice.chosen();
  settings.unit_from_file = !lattice.given();
  std::string described = "options: " + lattice.described(default_lattice_unit);
  // Each note brings its own leading space and is empty for an option not given, so plain joining
  // is enough. Notes come in table order, not in the order typed: --ntypes 3 --cluster-cutoff 2 is
  // written as " --cluster-cutoff 2 --ntypes 3", and equal options give equal text.
  for (const option_row& row : options_table) described += row.noted(parsed);
  options.comment.push_back(described);
  return -1;
}

}  // namespace cascade_app

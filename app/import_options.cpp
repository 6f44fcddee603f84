#include "import_options.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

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
    "\n"
    "  -o, --output OUTPUT    the cascade file of a single frame, or a pattern\n"
    "                         with one %d (or %0Nd) that frames 0, 1, ... fill\n"
    "                         in, counted over all inputs in turn\n"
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
    "                         halfway between its steps is refused\n"
    "  --cluster-cutoff R     defects of one type whose periodic distance is\n"
    "                         at most R lattice units form one cluster (one\n"
    "                         record); without it each defect is a record\n"
    "  --cluster-distance D   the same within D Angstrom, for any unit (hcp's\n"
    "                         differ per axis)\n"
    "  --type-map LIST        species or LAMMPS type to defect type, such as\n"
    "                         V=1,I=2 (default: the type column)\n"
    "  --ntypes N             ntypes of the outputs (default: the largest\n"
    "                         type of all frames of all inputs)\n"
    "  --position-columns A,B,C\n"
    "                         the columns of x, y and z by name (a dump's\n"
    "                         f_ref[1],f_ref[2],f_ref[3]; extended XYZ\n"
    "                         properties, NAME[k] for the k-th of a wider one)\n"
    "  --type-column NAME     the column of the defect type (default: type;\n"
    "                         a LAMMPS variable's v_kind, say)\n"
    "  --size-column NAME     the column of each defect's size (default:\n"
    "                         size; without one each is 1)\n"
    "  --reference-lattice    the INPUTs are whole crystals: a Wigner-Seitz\n"
    "                         analysis against the --lattice of\n"
    "                         --lattice-constant A filling each frame's box\n"
    "                         gives the defects, V at each empty site and I at\n"
    "                         a site for each atom beyond its first\n"
    "  --reference FILE       the same against the sites FILE lists: a LAMMPS\n"
    "                         data file (its Atoms, as write_data writes them),\n"
    "                         or the first frame of a dump or extended XYZ\n"
    "  --affine-mapping on|off\n"
    "                         on (default): the --reference's sites are\n"
    "                         mapped onto each frame's box along its periodic\n"
    "                         axes (a box that breathes, NPT); off: as given\n"
    "  --lattice-origin X,Y,Z a site of the --reference-lattice (default: the\n"
    "                         box's low corner)\n"
    "  --by-species           with --reference: each defect named by species,\n"
    "                         V_<site's>, I_<atom's>, A_<atom's>_<site's> (an\n"
    "                         antisite); --type-map gives each name that\n"
    "                         occurs a type, or none (V_Cu=1,A_Cu_Ni=none)\n"
    "  --species LIST         names for LAMMPS types, such as 1=Cu,2=Ni\n"
    "                         (default: a dump's element column, extended\n"
    "                         XYZ's species, else the type's number)\n"
    "  --defects FILE         also write each frame's defects as extended XYZ\n"
    "                         (species V and I at their sites, in Angstrom,\n"
    "                         with each site's occupancy; by species also X\n"
    "                         for an antisite, and each defect's name)\n"
    "  --time-zero T          subtracted from the times frames carry (LAMMPS\n"
    "                         counts time on across reset_timestep)\n"
    "  --start-time T         start time of frames that carry no time\n"
    "                         (default: 0)\n";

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

// The help.
std::string usage_text() {
  constexpr std::size_t column = 25;
  return std::string(usage_head) +
         help_entry(column, "-j, --jobs N",
                    {"at most N threads (default: every core); the", "outputs are the same whatever N"}) +
         help_and_version_entries(column) + usage_tail;
}

// The name `text` gives, with one %d or %0Nd (and %% for a '%'), or false.
bool read_pattern(std::string_view text, output_pattern& p) {
  std::string* part = &p.before;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *part += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      *part += '%';
      ++i;
      continue;
    }
    if (p.numbered) return false;  // a second number
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '0') {
      ++j;
      if (j >= text.size() || text[j] < '1' || text[j] > '9') return false;
      p.width = text[j] - '0';
      ++j;
    }
    if (j >= text.size() || text[j] != 'd') return false;
    p.numbered = true;
    part = &p.after;
    i = j;
  }
  return true;
}

// The names of the types an analysis gives its defects, for the readers
// that label them: V and I, or by species the kind (V or I) that all the
// names of a type share; none for a type of two kinds, or of antisites.
cascade::type_names names_of_defect_types(const import_options& parsed) {
  cascade::type_names names;
  if (!parsed.analysed()) return names;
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
      if (!type) continue;
      name(*type, defect.kind == cascade::defect_kind::vacancy        ? "V"
                  : defect.kind == cascade::defect_kind::interstitial ? "I"
                                                                      : "");
    }
  } else {
    const cascade::defect_types types = cascade::defect_types_of(parsed.settings.types);
    name(types.vacancy, "V");
    name(types.interstitial, "I");
  }
  std::erase_if(names, [](const auto& n) { return n.second.empty(); });
  return names;
}

}  // namespace

int parse_import_command_line(int argc, char** argv, import_options& parsed) {
  std::vector<std::string>& inputs = parsed.inputs;
  cascade::import_settings& settings = parsed.settings;
  cascade::frame_cascade_options& options = parsed.frames;
  lattice_options& lattice = parsed.lattice;
  bool& by_reference_lattice = parsed.by_reference_lattice;
  std::string& defects_output = parsed.defects_output;
  std::string& reference_file = parsed.reference_file;
  std::optional<cascade::position>& origin = parsed.origin;
  output_pattern& pattern = parsed.pattern;
  std::string output, value;
  std::optional<std::string> type_map_text;
  common_options common;
  std::int32_t ntypes = 0;
  command_line args("cascade-import", argc, argv);
  while (args.next()) {
    if (args.operand()) {
      inputs.emplace_back(args.arg());
    } else if (args.common(common, false)) {
      // read into common
    } else if (args.option("--output", "-o", "a file name or pattern", value)) {
      if (!output.empty()) args.fail("-o is given twice");
      output = value;
    } else if (lattice.take(args)) {
      // read into lattice
    } else if (args.option("--cluster-cutoff", {}, "a number of at least 0", value)) {
      double r = 0;
      if (!cascade::parse_double(value, r) || !(r >= 0))
        args.fail("--cluster-cutoff needs a number of at least 0");
      if (options.cutoff) args.fail("--cluster-cutoff and --cluster-distance both give the cutoff: give one");
      options.cutoff = r;
    } else if (args.option("--cluster-distance", {}, "a number of at least 0 (Angstrom)", value)) {
      double d = 0;
      if (!cascade::parse_double(value, d) || !(d >= 0) || !std::isfinite(d))
        args.fail("--cluster-distance needs a number of at least 0 (Angstrom)");
      if (options.cutoff) args.fail("--cluster-cutoff and --cluster-distance both give the cutoff: give one");
      options.cutoff = d;
      options.cutoff_in_angstrom = true;
    } else if (args.option("--position-columns", {}, "three column names A,B,C", value)) {
      settings.position_columns = comma_separated(value);
      if (settings.position_columns.size() != 3 ||
          std::find(settings.position_columns.begin(), settings.position_columns.end(), "") !=
              settings.position_columns.end()) {
        args.fail("--position-columns needs three column names A,B,C");
      }
    } else if (args.option("--type-column", {}, "a column name", value)) {
      if (value.empty()) args.fail("--type-column needs a column name");
      settings.type_column = value;
    } else if (args.option("--size-column", {}, "a column name", value)) {
      if (value.empty()) args.fail("--size-column needs a column name");
      settings.size_column = value;
    } else if (args.flag("--reference-lattice")) {
      by_reference_lattice = true;
    } else if (args.option("--reference", {}, "a file of the perfect lattice's sites", value)) {
      reference_file = value;
    } else if (args.option("--affine-mapping", {}, "on or off", value)) {
      if (value != "on" && value != "off") args.fail("--affine-mapping needs on or off");
      parsed.affine_mapping = value == "on";
    } else if (args.option("--lattice-origin", {}, "three numbers X,Y,Z", value)) {
      const std::vector<std::string> xyz = comma_separated(value);
      cascade::position at{};
      for (std::size_t k = 0; k < 3 && xyz.size() == 3; ++k) {
        if (!cascade::parse_double(xyz[k], at[k])) at[k] = NAN;
      }
      if (xyz.size() != 3 || !std::isfinite(at[0] + at[1] + at[2])) {
        args.fail("--lattice-origin needs three numbers X,Y,Z (Angstrom)");
      }
      origin = at;
    } else if (args.option("--defects", {}, "a file name", value)) {
      defects_output = value;
    } else if (args.option("--time-zero", {}, "a number", value)) {
      if (!cascade::parse_double(value, options.time_zero)) args.fail("--time-zero needs a number");
    } else if (args.option("--start-time", {}, "a number", value)) {
      double t = 0;
      if (!cascade::parse_double(value, t)) args.fail("--start-time needs a number");
      options.start_time = t;
    } else if (args.option("--type-map", {}, "a list such as V=1,I=2", value)) {
      type_map_text = value;
    } else if (args.flag("--by-species")) {
      parsed.by_species = true;
    } else if (args.option("--species", {}, "a list such as 1=Cu,2=Ni", value)) {
      cascade::result<cascade::species_names> names = cascade::parse_species_names(value);
      if (!names) {
        args.fail(names.error().what);
      } else {
        parsed.species = std::move(names).value();
      }
    } else if (args.number_option("--ntypes", {}, "a number from 0 to 64", 0, 64, ntypes)) {
      options.ntypes = ntypes;
    } else {
      args.unknown();
    }
  }
  if (common.help || common.version) {
    write_all(1, asked_text("cascade-import", common, usage_text));
    return 0;
  }
  lattice.check(args);
  if (!args.failed() && type_map_text) {
    if (parsed.by_species) {
      cascade::result<cascade::named_type_map> map = cascade::parse_named_types(*type_map_text);
      if (!map) {
        args.fail(map.error().what);
      } else {
        parsed.named_types = std::move(map).value();
      }
    } else if (cascade::result<cascade::type_map> map = cascade::parse_type_map(*type_map_text); !map) {
      args.fail(map.error().what);
    } else {
      settings.types = std::move(map).value();
    }
  }
  if (!args.failed() && parsed.by_species && reference_file.empty()) {
    args.fail(
        by_reference_lattice
            ? "--by-species needs the species of the sites: give them as --reference FILE (the generated "
              "lattice has none)"
            : "--by-species names the defects of a Wigner-Seitz analysis: give --reference FILE");
  }
  if (!args.failed() && !parsed.species.empty() && !parsed.by_species)
    args.fail("--species names the species of --by-species");
  if (!args.failed() && options.cutoff && !options.cutoff_in_angstrom &&
      !cascade::is_uniform(lattice.unit(default_lattice_unit))) {
    args.fail(
        "--cluster-cutoff is in lattice units, and these differ per axis: give the cutoff in Angstrom, "
        "--cluster-distance D");
  }
  if (!args.failed() && by_reference_lattice && !reference_file.empty()) {
    args.fail("--reference and --reference-lattice both give the reference: give one");
  }
  if (!args.failed() && by_reference_lattice && !lattice.lattice()) {
    args.fail("--reference-lattice needs --lattice bcc|fcc|sc|hcp and --lattice-constant A");
  }
  const bool analysed = parsed.analysed();
  if (!args.failed() && !reference_file.empty() && !lattice.chosen()) {
    // Sites of bcc or fcc read in units of the lattice constant would merge.
    args.fail(
        "--reference needs the lattice unit of its sites: --lattice bcc|fcc|sc|hcp with --lattice-constant "
        "A, "
        "or --lattice-unit U");
  }
  if (!args.failed() && origin && !by_reference_lattice)
    args.fail("--lattice-origin needs --reference-lattice");
  if (!args.failed() && !parsed.affine_mapping && reference_file.empty())
    args.fail("--affine-mapping maps the sites of a --reference");
  if (!args.failed() && !defects_output.empty() && !analysed) {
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
  if (!args.failed() && output.empty()) args.fail("no output given (-o FILE, or -o PATTERN with %d)");
  if (!args.failed() && !read_pattern(output, pattern)) {
    args.fail("-o: '" + output + "' is not a file name or a pattern with one %d or %0Nd (%% for a '%')");
  }
  if (args.failed()) {
    write_all(2, args.error_text());
    return usage_status;
  }
  parsed.jobs = jobs_for("cascade-import", common.jobs);
  settings.lattice_unit = lattice.unit(default_lattice_unit);
  options.note_placement = true;
  options.names = names_of_defect_types(parsed);
  settings.unit_chosen = lattice.chosen();
  settings.unit_from_file = !lattice.given();
  std::string described = "options: " + lattice.described(default_lattice_unit);
  if (options.cutoff) {
    described += options.cutoff_in_angstrom ? " --cluster-distance " : " --cluster-cutoff ";
    described += cascade::to_shortest(*options.cutoff);
  }
  if (parsed.by_species) described += " --by-species";
  if (!parsed.species.empty()) {
    described += " --species ";
    for (std::size_t i = 0; i < parsed.species.size(); ++i) {
      if (i > 0) described += ',';
      described.append(cascade::species_name(parsed.species[i].first))
          .append("=")
          .append(cascade::species_name(parsed.species[i].second));
    }
  }
  if (!parsed.named_types.empty()) {
    described += " --type-map ";
    for (std::size_t i = 0; i < parsed.named_types.size(); ++i) {
      const auto& [name, type] = parsed.named_types[i];
      if (i > 0) described += ',';
      described.append(cascade::name_of(name)).append("=").append(type ? std::to_string(*type) : "none");
    }
  }
  if (!settings.types.empty()) {
    described += " --type-map ";
    for (std::size_t i = 0; i < settings.types.size(); ++i) {
      described +=
          (i > 0 ? "," : "") + settings.types[i].first + "=" + std::to_string(settings.types[i].second);
    }
  }
  if (options.ntypes) described += " --ntypes " + std::to_string(*options.ntypes);
  if (options.start_time) described += " --start-time " + cascade::to_shortest(*options.start_time);
  if (!settings.position_columns.empty()) {
    described += " --position-columns " + settings.position_columns[0] + "," + settings.position_columns[1] +
                 "," + settings.position_columns[2];
  }
  if (!settings.type_column.empty()) described += " --type-column " + settings.type_column;
  if (!settings.size_column.empty()) described += " --size-column " + settings.size_column;
  if (options.time_zero != 0) described += " --time-zero " + cascade::to_shortest(options.time_zero);
  if (by_reference_lattice) described += " --reference-lattice";
  if (origin) {
    described += " --lattice-origin " + cascade::to_shortest((*origin)[0]) + "," +
                 cascade::to_shortest((*origin)[1]) + "," + cascade::to_shortest((*origin)[2]);
  }
  if (!reference_file.empty()) described += " --reference " + reference_file;
  if (!parsed.affine_mapping) described += " --affine-mapping off";
  options.comment.push_back(described);
  return -1;
}

}  // namespace cascade_app

// Defects from molecular dynamics: snapshot frames made into cascades,
// Wigner-Seitz occupancy and clusters of arrays.
#include "support.hpp"

#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <cascade/conversion/lattice_unit.hpp>
#include <cascade/import/clustering.hpp>
#include <cascade/import/frame_cascade.hpp>
#include <cascade/import/wigner_seitz.hpp>

namespace cascade_python {

namespace {

// The frames of a defect snapshot file, each made into the cascade that
// cascade-import writes for it, read without the GIL.
class frame_importer {
 public:
  // The frames are read on the threads of `run`, which the importer keeps.
  frame_importer(const std::string& path, cascade::import_settings settings,
                 cascade::frame_cascade_options options, std::optional<cascade::reference_lattice> reference,
                 std::unique_ptr<cascade::runtime> run)
      : path_(path), options_(std::move(options)), reference_(reference), run_(std::move(run)) {
    // With a reference lattice the defects come from analyse_frame(), so the file is read for
    // positions only and the type map is dropped here; the lattice took its own form of the map,
    // as defect types, before the importer was made.
    if (reference_) {
      settings.positions_only = true;
      settings.types.clear();
    }
    // Optional, as the result is made inside the lambda; an error is raised after it, since
    // building a Python exception needs the GIL.
    std::optional<cascade::result<cascade::frame_reader>> opened;
    without_gil([&] { opened = cascade::frame_reader::open(path, settings, *run_); });
    if (!*opened) raise(opened->error(), path);
    reader_.emplace(std::move(*opened).value());
  }

  // Reads one frame and returns its records as a cascade, or raises StopIteration after the last.
  // The work runs without the GIL and leaves its outcome in `reading` and `more`; only once the
  // GIL is held again are they turned into Python exceptions.
  std::shared_ptr<cascade_arrays> next() {
    auto arrays = std::make_shared<cascade_arrays>();
    cascade::status reading;
    bool more = false;
    without_gil([&] {
      cascade::result<bool> got = reader_->next(frame_);
      if (!got) {
        reading = std::move(got).error();
        return;
      }
      more = got.value();
      if (!more) return;
      const cascade::defect_frame* frame = &frame_;
      // A copy for each frame: the summary pushed below belongs to this frame alone, and on
      // options_ itself the second frame would carry the first one's comment as well.
      cascade::frame_cascade_options options = options_;
      if (reference_) {
        cascade::result<cascade::lattice_analysis> found =
            cascade::analyse_frame(frame_, *reference_, *run_, defects_);
        if (!found) {
          reading = std::move(found).error();
          return;
        }
        options.comment.push_back(found->summary(*reference_));
        frame = &defects_;
      }
      cascade::result<cascade::cascade_header> header = cascade::frame_header(*frame, options);
      if (!header) {
        reading = std::move(header).error();
        return;
      }
      arrays->header.start_time = header->start_time;
      arrays->header.sx = header->box[0];
      arrays->header.sy = header->box[1];
      arrays->header.sz = header->box[2];
      arrays->header.ntypes = header->ntypes;
      arrays->header.nparameters = header->nparameters;
      const auto width = static_cast<std::size_t>(header->nparameters);
      // The callback appends to the arrays without a lock, so it relies on the batches coming one
      // at a time; their order is the order of the rows.
      cascade::status records =
          cascade::for_each_frame_record(*frame, options, *run_, [&](cascade::record_batch batch) {
            for (const cascade::cluster_record& r : batch) {
              arrays->positions.insert(arrays->positions.end(), r.pos.begin(), r.pos.end());
              // Adds one zeroed row of `width` floats and fills its first two columns, type then
              // size. With width 5 and 10 floats held, the vector grows to 15 and indices 10 and
              // 11 are written; columns 2 to 4 stay 0.
              arrays->params.resize(arrays->params.size() + width, 0.0F);
              arrays->params[arrays->params.size() - width] = static_cast<float>(r.type);
              arrays->params[arrays->params.size() - width + 1] = static_cast<float>(r.size);
            }
          });
      reading = std::move(records);
    });
    // The error is checked before the end: a failed read also leaves `more` false, and would
    // otherwise pass for the end of the file.
    if (!reading) raise(reading.error(), path_);
    if (!more) throw py::stop_iteration();
    // Three coordinates a record, so 12 values make 4 records. The header's 32-bit count stops at
    // INT32_MAX while `records` keeps the full number.
    arrays->records = static_cast<std::int64_t>(arrays->positions.size() / 3);
    arrays->header.defect_count =
        static_cast<std::int32_t>(std::min<std::int64_t>(arrays->records, INT32_MAX));
    return arrays;
  }

 private:
  std::string path_;
  cascade::frame_cascade_options options_;
  std::optional<cascade::reference_lattice> reference_;
  std::unique_ptr<cascade::runtime> run_;  // before the reader, which ends first
  std::optional<cascade::frame_reader> reader_;
  cascade::defect_frame frame_, defects_;
};

// Each site's occupancy by the atoms nearest it (Wigner-Seitz).
py::array_t<std::uint32_t> occupancy_arrays(
    const py::array_t<double, py::array::c_style | py::array::forcecast>& atoms,
    const py::array_t<double, py::array::c_style | py::array::forcecast>& sites, std::array<double, 3> lo,
    std::array<double, 3> length, unsigned jobs) {
  for (const auto* a : {&atoms, &sites}) {
    if (a->ndim() != 2 || a->shape(1) != 3)
      throw py::value_error("positions and sites must be (N, 3) arrays");
  }
  const auto as_positions = [](const py::array_t<double, py::array::c_style | py::array::forcecast>& a) {
    // No copy: the rows are read in place as positions, which needs `position` to be three packed
    // doubles and the array to be contiguous, as c_style with forcecast makes it. The span is good
    // only while the array argument lives, which here is the whole call.
    return std::span<const cascade::position>(reinterpret_cast<const cascade::position*>(a.data()),
                                              static_cast<std::size_t>(a.shape(0)));
  };
  std::optional<cascade::result<cascade::site_occupancy>> got;
  without_gil([&] {
    const cascade::runtime run(jobs);
    got = cascade::occupy_sites(as_positions(atoms), as_positions(sites), cascade::periodic_box{lo, length},
                                run);
  });
  if (!*got) throw py::value_error(got->error().what);
  // Made only now, with the GIL held again, as creating a NumPy array needs it; the counts are
  // then copied in, one for each site.
  py::array_t<std::uint32_t> out(static_cast<py::ssize_t>((*got)->size()));
  std::copy((*got)->begin(), (*got)->end(), out.mutable_data());
  return out;
}

// Labels and records of defects given as arrays.
py::tuple cluster_arrays(
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& positions,
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& types,
    std::array<std::int32_t, 3> box, double cutoff, const py::object& sizes, std::array<double, 3> step,
    unsigned jobs) {
  if (positions.ndim() != 2 || positions.shape(1) != 3)
    throw py::value_error("positions must be an (N, 3) array");
  const auto n = static_cast<std::size_t>(positions.shape(0));
  if (types.ndim() != 1 || static_cast<std::size_t>(types.shape(0)) != n) {
    throw py::value_error("types must be an array of N values");
  }
  std::vector<std::array<std::uint16_t, 3>> pos(n);
  std::vector<std::int32_t> type(n);
  std::vector<std::int64_t> size;
  const auto p = positions.unchecked<2>();
  const auto t = types.unchecked<1>();
  for (std::size_t i = 0; i < n; ++i) {
    for (py::ssize_t k = 0; k < 3; ++k) {
      const std::int64_t v = p(static_cast<py::ssize_t>(i), k);
      // Checked at full width before the narrowing to 16 bits, where 65536 would wrap to 0 and
      // pass for a place inside the box. For a box side of 100, 0 to 99 pass, and -1 or 100 is
      // refused.
      if (v < 0 || v >= box[static_cast<std::size_t>(k)] || v > cascade::largest_coordinate) {
        throw py::value_error("positions: row " + std::to_string(i) + " lies outside the box (0 to box - 1)");
      }
      pos[i][static_cast<std::size_t>(k)] = static_cast<std::uint16_t>(v);
    }
    const std::int64_t v = t(static_cast<py::ssize_t>(i));
    if (v < INT32_MIN || v > INT32_MAX)
      throw py::value_error("types: row " + std::to_string(i) + " is out of range");
    type[i] = static_cast<std::int32_t>(v);
  }
  // None leaves `size` empty, and the set below is then given no sizes. Otherwise the values are
  // copied, since `s` may be a converted temporary that ends with this block.
  if (!sizes.is_none()) {
    const auto s = sizes.cast<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>();
    if (s.ndim() != 1 || static_cast<std::size_t>(s.shape(0)) != n)
      throw py::value_error("sizes must be N values");
    size.assign(s.data(), s.data() + n);
  }
  // Results gather in plain vectors because Python objects cannot be made without the GIL; they
  // are copied into arrays afterwards.
  std::vector<std::int32_t> labels;
  std::vector<std::uint16_t> rpos;
  std::vector<std::int64_t> rtype, rsize, rfirst;
  cascade::status found;
  without_gil([&] {
    const cascade::defect_set set{.pos = pos, .type = type, .size = size, .box = box, .step = step};
    const cascade::runtime run(jobs);
    found = cascade::for_each_cluster(
        set, cutoff, run,
        [&](cascade::record_batch batch) {
          for (const cascade::cluster_record& r : batch) {
            rpos.insert(rpos.end(), r.pos.begin(), r.pos.end());
            rtype.push_back(r.type);
            rsize.push_back(r.size);
            rfirst.push_back(r.first);
          }
        },
        &labels);
  });
  if (!found) throw py::value_error(found.error().what);
  // Two lengths are in play: the label array has n entries, one for each defect given, and the
  // record arrays have m rows, one for each cluster record received.
  const auto m = static_cast<py::ssize_t>(rtype.size());
  py::array_t<std::int64_t> label_array(static_cast<py::ssize_t>(n));
  std::copy(labels.begin(), labels.end(), label_array.mutable_data());
  py::array_t<std::uint16_t> pos_array({m, py::ssize_t{3}});
  std::copy(rpos.begin(), rpos.end(), pos_array.mutable_data());
  py::dict records;
  records["positions"] = pos_array;
  // Given no base object, array_t copies the data, so these arrays outlive the vectors.
  records["types"] = py::array_t<std::int64_t>(m, rtype.data());
  records["sizes"] = py::array_t<std::int64_t>(m, rsize.data());
  records["first"] = py::array_t<std::int64_t>(m, rfirst.data());
  return py::make_tuple(label_array, records);
}

}  // namespace

// Binds the importer and the two array functions. The constructor's lambda turns flat Python
// arguments into the library's settings, options and lattice, and refuses text it cannot parse
// before the frame file is opened.
void bind_importing(py::module_& m) {
  py::class_<frame_importer>(m, "FrameImporter")
      .def(py::init([](const std::string& path, cascade::axis_units lattice_unit, bool unit_chosen,
                       std::vector<std::pair<std::string, std::int32_t>> type_map,
                       std::optional<double> cutoff, bool cutoff_in_angstrom,
                       std::optional<std::int32_t> ntypes, std::optional<double> start_time, double time_zero,
                       std::optional<std::tuple<std::string, double, double, std::string>> reference,
                       unsigned jobs, bool unit_from_file, bool affine_mapping,
                       std::optional<std::pair<std::string, std::string>> by_species) {
        cascade::import_settings settings;
        settings.lattice_unit = lattice_unit;
        settings.unit_chosen = unit_chosen;
        settings.unit_from_file = unit_from_file;
        settings.types = std::move(type_map);
        // Made here, not in the importer, because reading a sites file needs the runtime first;
        // ownership passes to the importer at the end.
        auto run = std::make_unique<cascade::runtime>(jobs);
        cascade::frame_cascade_options options;
        options.cutoff = cutoff;
        options.cutoff_in_angstrom = cutoff_in_angstrom;
        options.ntypes = ntypes;
        options.start_time = start_time;
        options.time_zero = time_zero;
        options.note_placement = true;
        std::optional<cascade::reference_lattice> lattice;
        // By species: the --species and the --type-map lists, as the tool reads them.
        cascade::species_names names;
        cascade::named_type_map named_types;
        // Species names are optional even then: an empty list keeps the default `names`, while the
        // type list is parsed whatever it holds.
        if (by_species) {
          settings.species = true;
          if (!by_species->first.empty()) {
            cascade::result<cascade::species_names> read = cascade::parse_species_names(by_species->first);
            if (!read) throw py::value_error(read.error().what);
            names = std::move(read).value();
          }
          cascade::result<cascade::named_type_map> read = cascade::parse_named_types(by_species->second);
          if (!read) throw py::value_error(read.error().what);
          named_types = std::move(read).value();
        }
        if (reference) {
          const auto& [name, constant, c_over_a, sites_file] = *reference;
          const std::optional<cascade::lattice_kind> kind = cascade::lattice_named(name);
          if (!kind) throw py::value_error("lattice must be 'bcc', 'fcc', 'sc' or 'hcp'");
          // The type map is taken from `settings` now, before `settings` is moved away and the
          // importer clears its types.
          lattice = cascade::reference_lattice{.kind = *kind,
                                               .constant = constant,
                                               .c_over_a = c_over_a,
                                               .origin = std::nullopt,
                                               .listed = {},
                                               .name = sites_file,
                                               .unit = lattice_unit,
                                               .types = cascade::defect_types_of(settings.types),
                                               .affine = affine_mapping,
                                               .by_species = by_species.has_value(),
                                               .names = names,
                                               .named_types = named_types};
          // With no sites file the lattice stays as its kind, constant and c_over_a describe it.
          // An error names the sites file rather than the frame file, unless it carries a file of
          // its own.
          if (!sites_file.empty()) {
            cascade::status read;
            without_gil([&] { read = cascade::use_reference_file(*lattice, sites_file, *run); });
            if (!read) raise(read.error(), sites_file);
          }
        }
        return std::make_unique<frame_importer>(path, std::move(settings), std::move(options), lattice,
                                                std::move(run));
      }))
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &frame_importer::next);
  m.def("occupancy", &occupancy_arrays, py::arg("positions"), py::arg("sites"), py::arg("lo"),
        py::arg("length"), py::arg("jobs"), "Each site's occupancy by the atoms nearest it.");
  // No argument has a default, so a caller without sizes must pass None for them.
  m.def("cluster", &cluster_arrays, py::arg("positions"), py::arg("types"), py::arg("box"), py::arg("cutoff"),
        py::arg("sizes"), py::arg("step"), py::arg("jobs"), "Clusters of defects: (labels, records).");
}

}  // namespace cascade_python

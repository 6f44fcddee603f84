// The Cascade class: a cascade file's arrays, and what the movies and the
// statistics make of them.
#include "support.hpp"

#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <cascade/analysis/report.hpp>
#include <cascade/analysis/statistics.hpp>
#include <cascade/visual/capture_radius.hpp>
#include <cascade/visual/cluster_points.hpp>
#include <cascade/visual/xyz_writer.hpp>

namespace cascade_python {

namespace {

// Gives Python a cascade's flat arrays and the results worked out from them. Positions and
// parameters go out through view() together with the Python object itself, while types, sizes and
// capture radii are computed into new arrays at each access. Cluster points are the exception: the
// first request for points or point_record places them all and stores both arrays in the object,
// and later requests reuse them. The statistics and the HTML view go through the records again at
// each call.
void compute_points(cascade_arrays& a) {
  // An engaged a.points marks both arrays as done. A cascade that draws nothing still gets an
  // empty vector, so the scan is not repeated, and a filled array is not rebuilt here under a view
  // already handed out.
  if (a.points) return;
  std::vector<double> xyz;
  std::vector<std::int64_t> owners;
  // Declared outside the loop so that records of one shape share their offsets; inside it, the
  // cache would start empty for each record.
  cascade::cluster_patterns patterns;
  for (std::size_t k = 0; k < static_cast<std::size_t>(a.records); ++k) {
    const cascade::defect_class d = a.record(k);
    const cascade::cluster_shape shape = cascade::shape_of(d);
    // cluster_patterns::offsets needs at least one point. A skipped record leaves a gap in the
    // owners: sizes 2, 0, 1 give point_record 0, 0, 2.
    if (shape.points <= 0) continue;
    cascade::for_each_point_of(d, shape, 0, shape.points, patterns, [&](double x, double y, double z) {
      // Three coordinates go in for each owner, so xyz stays exactly three times as long as owners
      // and entry i of one matches row i of the other.
      xyz.insert(xyz.end(), {x, y, z});
      owners.push_back(static_cast<std::int64_t>(k));
    });
  }
  a.points = std::move(xyz);
  a.point_records = std::move(owners);
}

// Reads one parameter of every record from the row-major params: at width 3, the size (index 1) of
// record 2 is element 2 * 3 + 1 = 7. A negative size is kept here, although shape_of counts it as
// 0 when points are drawn.
std::vector<std::int64_t> column(const cascade_arrays& a, std::size_t index) {
  std::vector<std::int64_t> out(static_cast<std::size_t>(a.records), 0);
  // A file with too few parameters yields zeros, one per record, in line with shape_of, where a
  // missing parameter counts as 0.
  if (index >= a.width()) return out;
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = cascade::integer_parameter(a.params[k * a.width() + index]);
  return out;
}

// A parameter column, truncated, as a NumPy array of int64.
py::array_t<std::int64_t> column_array(const cascade_arrays& a, std::size_t index) {
  const std::vector<std::int64_t> v = column(a, index);
  // With no base object given, pybind11 copies the data, so the array outlives the local vector.
  return py::array_t<std::int64_t>(static_cast<py::ssize_t>(v.size()), v.data());
}

// A number, or None.
py::object or_none(const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::none(); }

// Feeds the records one by one to a statistics_builder, then turns its result into plain Python
// dicts, lists and numbers.
py::dict statistics(const cascade_arrays& a,
                    const std::optional<std::variant<double, std::array<double, 3>>>& lattice_unit) {
  cascade::statistics_builder builder;
  builder.set_header(a.header);
  if (lattice_unit) {
    // A single number applies to all three axes; an array gives one per axis. With None, set_unit
    // is not called and the choice is left to the builder.
    builder.set_unit(std::holds_alternative<double>(*lattice_unit)
                         ? cascade::same_units(std::get<double>(*lattice_unit))
                         : std::get<std::array<double, 3>>(*lattice_unit));
  }
  for (std::size_t k = 0; k < static_cast<std::size_t>(a.records); ++k) {
    // Positions are packed three to a record and parameters a.width() to a record, so the pointer
    // marks the start of row k and the width bounds what may be read from it.
    builder.add({a.positions[3 * k], a.positions[3 * k + 1], a.positions[3 * k + 2]},
                a.params.data() + k * a.width(), a.width());
  }
  const cascade::cascade_statistics& s = builder.result();
  py::dict types;
  for (const auto& [type, t] : s.types) {
    py::dict sizes;
    // Sizes, like the types below, are keyed by decimal strings rather than integers, so a lookup
    // reads types["1"]["sizes"]["4"].
    for (const auto& [size, n] : t.sizes) sizes[py::str(std::to_string(size))] = n;
    py::dict entry;
    entry["clusters"] = t.clusters;
    entry["defects"] = t.defects;
    entry["largest"] = t.largest;
    entry["sizes"] = sizes;
    // None tells a figure that has no value apart from a real 0; linearity and planarity below do
    // the same.
    entry["clustered"] = or_none(cascade::clustered(t));
    types[py::str(std::to_string(type))] = entry;
  }
  py::dict out;
  out["records"] = s.records;
  out["ntypes"] = s.ntypes;
  out["nparameters"] = s.nparameters;
  out["start_time"] = s.start_time;
  py::list box;
  for (const double side : s.box) box.append(side);
  out["box"] = box;
  out["types"] = types;
  py::list variances;
  for (const double v : s.variances) variances.append(v);
  out["variances"] = variances;
  out["linearity"] = or_none(cascade::linearity(s));
  out["planarity"] = or_none(cascade::planarity(s));
  return out;
}

}  // namespace

void bind_cascade(py::module_& m) {
  py::class_<cascade_arrays, std::shared_ptr<cascade_arrays>>(m, "Cascade")
      .def_property_readonly("start_time", [](const cascade_arrays& a) { return a.header.start_time; })
      .def_property_readonly(
          "box",
          [](const cascade_arrays& a) { return py::make_tuple(a.header.sx, a.header.sy, a.header.sz); })
      .def_property_readonly("ntypes", [](const cascade_arrays& a) { return a.header.ntypes; })
      .def_property_readonly("nparameters", [](const cascade_arrays& a) { return a.header.nparameters; })
      .def("__len__", [](const cascade_arrays& a) { return a.records; })
      .def_property_readonly(
          "positions",
          [](py::object self) {
            auto& a = self.cast<cascade_arrays&>();
            return view(a.positions, {a.records, 3}, self);
          },
          "Lattice positions, (N, 3) uint16.")
      .def_property_readonly(
          "params",
          [](py::object self) {
            auto& a = self.cast<cascade_arrays&>();
            return view(a.params, {a.records, static_cast<py::ssize_t>(a.width())}, self);
          },
          "Parameter values, (N, nparameters) float32; column 0 is the type, 1 the size.")
      .def_property_readonly(
          "types", [](const cascade_arrays& a) { return column_array(a, 0); },
          "Defect types, the first parameter truncated, int64.")
      .def_property_readonly(
          "sizes", [](const cascade_arrays& a) { return column_array(a, 1); },
          "Cluster sizes, the second parameter truncated, int64.")
      .def(
          "points",
          [](py::object self) {
            auto& a = self.cast<cascade_arrays&>();
            // Must run before a.points is dereferenced, since the optional is empty until then.
            compute_points(a);
            return view(*a.points, {static_cast<py::ssize_t>(a.points->size() / 3), 3}, self);
          },
          "The movie's cluster points in lattice units, (M, 3) float64.")
      .def(
          "point_record",
          [](py::object self) {
            auto& a = self.cast<cascade_arrays&>();
            // point_records is a plain vector, so without this call a first access would return an
            // empty array instead of failing.
            compute_points(a);
            return view(a.point_records, {static_cast<py::ssize_t>(a.point_records.size())}, self);
          },
          "The record index of each point, (M,) int64.")
      .def(
          "capture_radii",
          [](const cascade_arrays& a) {
            // Records that draw no points get an entry too, so index k here matches row k of
            // positions and params.
            std::vector<double> r(static_cast<std::size_t>(a.records));
            for (std::size_t k = 0; k < r.size(); ++k)
              r[k] = cascade::capture_radius_of(cascade::shape_of(a.record(k)));
            return py::array_t<double>(static_cast<py::ssize_t>(r.size()), r.data());
          },
          "The capture radius of each record in lattice units, (N,) float64.")
      .def(
          "view_html",
          [](const cascade_arrays& a, const cascade::type_names& names,
             std::optional<std::array<double, 3>> unit) {
            // Works on a copy of the header, so filling in the defect list leaves the shared
            // object unchanged.
            cascade::run_state state = a.header;
            state.defect.clear();
            state.defect.reserve(static_cast<std::size_t>(a.records));
            for (std::size_t k = 0; k < static_cast<std::size_t>(a.records); ++k)
              state.defect.push_back(a.record(k));
            // Has to agree with the list just filled: records_to_draw takes the smaller of the
            // two, so a lower count would drop records.
            state.defect_count = a.records;
            cascade::result<std::string> html = cascade::cascade_view_html(state, names, unit);
            // raise must not return, because the next line dereferences the result.
            if (!html) raise(html.error(), "");
            return *html;
          },
          py::arg("names"), py::arg("lattice_unit"),
          "The page fragment of the report's 3D view of this cascade, its libraries inside.")
      .def("statistics", &statistics, py::arg("lattice_unit") = py::none(),
           "Per-type figures and the defects' spread, as cascade-stats --json gives them (the variances in "
           "Angstrom^2 at `lattice_unit`: one number or three, else the unit the file notes, else 3.17).");

  m.def(
      "species", [](std::int64_t type) { return std::string(cascade::extxyz_species(type)); },
      py::arg("type"), "The element symbol of a defect type, as in the extended XYZ movie.");
}

}  // namespace cascade_python

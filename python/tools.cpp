// What the command-line tools do, for Python: convert a file, write one
// from arrays, report statistics as cascade-stats does.
#include "support.hpp"

#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <cascade/analysis/report.hpp>
#include <cascade/analysis/statistics.hpp>
#include <cascade/conversion/cascade_writer.hpp>
#include <cascade/files/file_list.hpp>
#include <cascade/files/file_replace.hpp>

namespace cascade_python {

// The lambdas receive their strings, lists and options as C++ values that pybind11 has already
// converted, so the stretches inside without_gil touch no Python object.
void bind_tools(py::module_& m) {
  m.def(
      "convert",
      [](const std::string& path, std::optional<std::string> output) {
        const std::string target = output.value_or(path);
        // Kept outside the lambda because without_gil returns nothing. If Ctrl-C was heard,
        // without_gil throws and this status is never looked at.
        cascade::status out;
        without_gil([&] {
          out = cascade::convert_file(path, target, cascade::runtime(cascade::available_cores())).as_status();
        });
        // Raised only here, with the GIL held again, since raising builds a Python exception.
        if (!out) raise(out.error(), path);
      },
      py::arg("path"), py::arg("output") = py::none(),
      "Converts a cascade file, replacing `output` (by default the file itself) whole.");
  // Naming c_style alone drops pybind11's default forcecast: an array in another memory order is
  // copied into C order, but one whose values would need a lossy cast, such as int64 to uint16, is
  // refused.
  m.def(
      "write",
      [](const std::string& path, const py::array_t<std::uint16_t, py::array::c_style>& positions,
         const py::array_t<float, py::array::c_style>& params, double start_time,
         std::array<std::int32_t, 3> box, std::int32_t ntypes, std::vector<std::string> comment) {
        cascade::cascade_header header;
        header.comment = std::move(comment);
        header.start_time = start_time;
        header.box = box;
        header.ntypes = ntypes;
        // Only a two-dimensional params has columns to count: shape (N, 4) gives 4, while any
        // other number of dimensions gives 0 and records without parameters.
        header.nparameters = static_cast<std::int32_t>(params.ndim() == 2 ? params.shape(1) : 0);
        // Checked before replace_file is called, so a header that fails becomes a ValueError with
        // the target untouched.
        if (const cascade::status checked = cascade::check_cascade_header(header); !checked) {
          throw py::value_error(checked.error().what);
        }
        // The row count comes from positions alone. The loop reads 3 * n positions and n * width
        // parameters unchecked, so the caller must pass shapes (n, 3) and (n, width).
        const auto n = static_cast<std::size_t>(positions.shape(0));
        // The pointers are taken while the GIL is held; the arguments keep both arrays alive until
        // the call returns.
        const std::uint16_t* pos = positions.data();
        const float* values = params.data();
        const auto width = static_cast<std::size_t>(header.nparameters);
        cascade::status written;
        without_gil([&] {
          written = cascade::replace_file(path, {}, [&](cascade::block_writer& out) {
            cascade::write_cascade_header(header, out);
            for (std::size_t k = 0; k < n; ++k) {
              // With a width of 4, record 2 takes pos[6] to pos[8] and the four values from values
              // + 8.
              cascade::write_cascade_record({pos[3 * k], pos[3 * k + 1], pos[3 * k + 2]}, values + width * k,
                                            width, out);
            }
            return cascade::status{};
          });
        });
        if (!written) raise(written.error(), path);
      },
      py::arg("path"), py::arg("positions"), py::arg("params"), py::arg("start_time"), py::arg("box"),
      py::arg("ntypes"), py::arg("comment"), "Writes a cascade file whole (checked by cascade_tools.write).");
  m.def(
      "statistics_report",
      [](const std::vector<std::string>& files, const std::string& form, bool total, bool total_only) {
        cascade::statistics_options options;
        // Any form other than "json" or "csv" gives the table.
        options.form = form == "json"  ? cascade::statistics_form::json
                       : form == "csv" ? cascade::statistics_form::csv
                                       : cascade::statistics_form::table;
        options.total = total;
        options.total_only = total_only;
        cascade::statistics_report r;
        without_gil([&] {
          r = cascade::report_statistics(files, options, cascade::runtime(cascade::available_cores()));
        });
        // The texts go back as bytes, leaving the decoding to the caller, and a failing status is
        // returned, not raised.
        return py::make_tuple(py::bytes(r.out), py::bytes(r.err), r.status);
      },
      py::arg("files"), py::arg("form"), py::arg("total") = false, py::arg("total_only") = false,
      "What cascade-stats prints: (stdout, stderr, status).");
  m.def(
      "write_report",
      [](const std::vector<std::string>& paths, const std::string& page, std::optional<std::string> group_by,
         cascade::type_names names, std::optional<std::array<double, 3>> unit, bool skip_rejected,
         unsigned jobs) {
        cascade::report_options options;
        options.page = page;
        options.group_by = std::move(group_by);
        options.names = std::move(names);
        options.lattice_unit = unit;
        options.skip_rejected = skip_rejected;
        // write_report sets this only when it succeeds, so it stays 0 after any failure.
        std::size_t listed = 0;
        options.files_listed = &listed;
        std::string err;
        int status = 0;
        without_gil([&] {
          cascade::result<std::vector<std::string>> files =
              cascade::expand_folders(paths, cascade::report_outputs(page));
          // A failure to expand the folders is reported as write_report's own failures are, by a
          // message and status 1, not by an exception.
          if (!files) {
            err = cascade::message(files.error()) + "\n";
            status = 1;
            return;
          }
          status = cascade::write_report(*files, options, cascade::runtime(jobs),
                                         [&](std::string_view text) { err += text; });
        });
        return py::make_tuple(py::bytes(err), status, listed);
      },
      py::arg("paths"), py::arg("page"), py::arg("group_by"), py::arg("names"), py::arg("lattice_unit"),
      py::arg("skip_rejected"), py::arg("jobs"),
      "Writes cascade-stats --html's page: (the messages, the status, the files it lists).");
}

}  // namespace cascade_python

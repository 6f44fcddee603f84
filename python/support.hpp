// What the parts of cascade_tools._core share: the library's errors as
// Python exceptions, work done without the GIL, and a cascade file held as
// arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <cascade/base/error.hpp>
#include <cascade/base/interruption.hpp>
#include <cascade/conversion/convert_file.hpp>
#include <cascade/conversion/defect_class.hpp>
#include <cascade/conversion/run_state.hpp>

namespace cascade_python {

namespace py = pybind11;

// The module's CascadeError, once the module has made it.
extern PyObject* cascade_error_type;

// The Python form of `e`: OSError (FileNotFoundError, IsADirectoryError,
// ...) for a file that could not be opened or a failed system call,
// CascadeError (a ValueError) with the tool's message for a rejected file.
// Both carry the file in `filename`, decoded as os.fsdecode does; the
// CascadeError's text names it too. `fallback` stands in for an error that
// names no file.
py::object exception_of(const cascade::error& e, const std::string& fallback);

// Raises exception_of(e, fallback).
[[noreturn]] void raise(const cascade::error& e, const std::string& fallback);

// Ctrl-C (or any signal with a Python handler that raises) stops the work:
// the readers ask between blocks and when a read is interrupted. Once the
// handler has raised, the exception stays set and every later ask says stop.
bool python_interrupted();

// The work of a call, with the GIL released and Ctrl-C heard; a Python
// exception raised meanwhile (KeyboardInterrupt) is the call's outcome.
template <class Work>
void without_gil(Work&& work) {
  {
    const py::gil_scoped_release unlocked;
    const cascade::interruption_scope interruptible(python_interrupted);
    work();
  }
  if (PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// A cascade file as arrays: N positions (uint16 x 3) and N x nparameters
// parameters (float32), in input order.
struct cascade_arrays {
  cascade::run_state header;
  std::vector<std::uint16_t> positions;
  std::vector<float> params;
  std::int64_t records = 0;
  // Filled on first use: the cluster points and the record of each.
  std::optional<std::vector<double>> points;
  std::vector<std::int64_t> point_records;

  [[nodiscard]] std::size_t width() const noexcept {
    return static_cast<std::size_t>(std::max(header.nparameters, 0));
  }
  // The record k as the movie writers see it.
  [[nodiscard]] cascade::defect_class record(std::size_t k) const {
    cascade::defect_class d;
    d.pos = {positions[3 * k], positions[3 * k + 1], positions[3 * k + 2]};
    for (std::size_t p = 0; p < width(); ++p) d.params.push_back(params[k * width() + p]);
    d.record_no = static_cast<std::int32_t>(k + 1);
    return d;
  }
};

// A NumPy view of `data`, kept alive by `owner`.
template <class T>
py::array_t<T> view(std::vector<T>& data, std::vector<py::ssize_t> shape, py::handle owner) {
  return py::array_t<T>(shape, data.data(), owner);
}

// The module's parts, each adding its classes and functions.
void bind_cascade(py::module_& m);    // the Cascade class
void bind_reading(py::module_& m);    // read, ManyReader, check
void bind_tools(py::module_& m);      // convert, write, statistics_report
void bind_importing(py::module_& m);  // FrameImporter, occupancy, cluster

}  // namespace cascade_python

/*
 * Turns the library's errors into Python exceptions, and tells whether Ctrl-C has come.
 * exception_of() builds the exception object; raise() sets it as the current Python error and
 * throws, so that pybind11 passes it on. Both need the GIL held, while python_interrupted() takes
 * it itself.
 */
#include "support.hpp"

#include <cstring>

namespace cascade_python {

// Null until the module's initialisation stores CascadeError here, which must come before
// exception_of() builds one.
PyObject* cascade_error_type = nullptr;

py::object exception_of(const cascade::error& e, const std::string& fallback) {
  const std::string& path = e.file.empty() ? fallback : e.file;
  const auto filename = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<py::ssize_t>(path.size())));
  if (e.kind != cascade::error_kind::rejected && e.system_error != 0) {
    // OSError(errno, text, filename) is the subclass the errno calls for.
    return py::handle(PyExc_OSError)(e.system_error, std::strerror(e.system_error), filename);
  }
  const std::string text = cascade::message_about(e, path);
  py::object error = py::handle(cascade_error_type)(py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<py::ssize_t>(text.size()), "backslashreplace")));
  error.attr("filename") = filename;
  return error;
}

[[noreturn]] void raise(const cascade::error& e, const std::string& fallback) {
  const py::object error = exception_of(e, fallback);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

bool python_interrupted() {
  const py::gil_scoped_acquire locked;
  // An error already set counts too, and stays set for the caller.
  return PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0;
}

}  // namespace cascade_python

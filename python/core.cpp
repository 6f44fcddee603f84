// cascade_tools._core: the library's reader, converter and statistics for
// Python. A cascade is read straight into NumPy arrays (positions and
// parameters), without the library's per-record objects. Each subject has
// its file: cascade_object.cpp, reading.cpp, tools.cpp, importing.cpp.
#include "support.hpp"

PYBIND11_MODULE(_core, m) {
  namespace py = pybind11;
  m.doc() = "Cascade files read into NumPy arrays, checked, converted and summarised.";
  static py::exception<std::runtime_error> error(m, "CascadeError", PyExc_ValueError);
  cascade_python::cascade_error_type = error.ptr();
  error.attr("filename") = py::none();

  cascade_python::bind_cascade(m);
  cascade_python::bind_reading(m);
  cascade_python::bind_tools(m);
  cascade_python::bind_importing(m);
}

// Raising Python exceptions of exact types from C++: the engine and callers catch them by name.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orbisto {
namespace py = pybind11;

// `type()` with no message, e.g. NotImplementedError().
[[noreturn]] inline void raise_bare(PyObject *type) {
  PyErr_SetNone(type);
  throw py::error_already_set();
}

[[noreturn]] inline void raise(PyObject *type, const std::string &message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// KeyError(key), the key kept as the one argument even when it is a tuple.
[[noreturn]] inline void raise_key_error(py::handle key) {
  PyErr_SetObject(PyExc_KeyError, py::make_tuple(key).ptr());
  throw py::error_already_set();
}

// Whether the Python error `e` is an instance of the class `type` (a Python class object).
inline bool error_matches(const py::error_already_set &e, py::handle type) {
  return PyErr_GivenExceptionMatches(e.value().ptr(), type.ptr()) != 0;
}

// Sets Python's TypeError for pybind11's cast error ("'float' object cannot be converted"), so
// that pybind11's "Unable to cast ..." text never reaches a caller.
void set_cast_error(const py::cast_error &error);

}  // namespace orbisto

// The entry point of every extension module of the package. Write
//
//     ORBISTO_MODULE(name, m) { ... }
//
// where pybind11 has PYBIND11_MODULE(name, m) { ... }. The body runs the same way; what differs
// is the error a failed import raises: pybind11 raises a bare "ImportError: initialization
// failed" and hides the cause in the chained traceback, whereas here the body's own error
// reaches the importer, as from a module written in Python, and a missing package is named:
// "ModuleNotFoundError: the vantor engine is required: No module named 'vantor'".
#pragma once

#include <pybind11/pybind11.h>

namespace orbisto {
namespace py = pybind11;

// Given the result of pybind11's module execution (0, or -1 with its error set), puts the
// module's own error in place of pybind11's wrapper and names a missing package. Returns `rc`.
int explain_load_failure(int rc);

// Registers, for the module being built, the last-resort translation of pybind11's cast error
// into Python's TypeError: a conversion a module did not guard still reads as Python's own kind
// of error, never as pybind11's "Unable to cast ..." RuntimeError. Modules convert outside
// values through orbisto/convert.hpp, which raises the exact error; this only backs that up.
void translate_cast_errors();

}  // namespace orbisto

// pybind11's own entry point, whose execution slot passes the result of pybind11's module
// execution (run under another name) through explain_load_failure.
#define ORBISTO_MODULE(name, variable)                                                          \
  static int PYBIND11_CONCAT(pybind11_exec_orbisto_, name)(PyObject *);                         \
  PYBIND11_MODULE_PYINIT(name)                                                                  \
  int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * module) {                                \
    ::orbisto::translate_cast_errors();                                                         \
    return ::orbisto::explain_load_failure(PYBIND11_CONCAT(pybind11_exec_orbisto_, name)(module)); \
  }                                                                                             \
  PYBIND11_MODULE_EXEC(orbisto_##name, variable)

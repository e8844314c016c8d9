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

// Makes `exception` the one being handled until the scope ends, as an except block does:
// sys.exc_info() gives it, a bare `raise` raises it again, and an error raised meanwhile takes it
// as its context. The end of the scope, however reached, gives back exactly what this thread's
// innermost frame was handling before; PyErr_GetHandledException would also see the exception of
// an outer frame, which would then stay behind in a suspended Python generator that called us.
class HandlingScope {
 public:
  explicit HandlingScope(py::handle exception)
      : previous_(Py_XNewRef(PyThreadState_Get()->exc_info->exc_value)) {
    PyErr_SetHandledException(exception.ptr());
  }
  ~HandlingScope() {
    PyErr_SetHandledException(previous_ != nullptr ? previous_ : Py_None);  // None: nothing
    Py_XDECREF(previous_);
  }
  HandlingScope(const HandlingScope &) = delete;
  HandlingScope &operator=(const HandlingScope &) = delete;

 private:
  PyObject *previous_;
};

// Sets Python's TypeError for pybind11's cast error ("'float' object cannot be converted"), so
// that pybind11's "Unable to cast ..." text never reaches a caller.
void set_cast_error(const py::cast_error &error);

// The body of __getstate__ of a type whose state lives in C++: the host's refusal to pickle an
// object of a C type ("cannot pickle 'pkg.mod.C' object"). Protocols 2 and up refuse a type
// that makes no instance by themselves; 0 and 1 ask for the state, and would otherwise write a
// pickle that no load can rebuild.
PyObject *refuse_pickling(PyObject *self);

}  // namespace orbisto

// Small helpers over the host's C API for the hot paths (per-tick and per-bar calls), where
// pybind11's attribute and call wrappers would build a host string or an argument tuple each time.
// Every helper turns a NULL result into the pending Python error thrown as error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include "orbisto/errors.hpp"

#include <exception>
#include <initializer_list>

namespace orbisto {
namespace py = pybind11;

// A new reference owned by the result; NULL throws the pending error.
inline py::object steal(PyObject *value) {
  if (value == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

// An interned host string, kept for the life of the process: names read on every call.
inline PyObject *interned(const char *text) {
  PyObject *s = PyUnicode_InternFromString(text);
  if (s == nullptr) {
    throw py::error_already_set();
  }
  return s;
}

inline py::object get(PyObject *obj, PyObject *name) { return steal(PyObject_GetAttr(obj, name)); }

inline void set(PyObject *obj, PyObject *name, PyObject *value) {
  if (PyObject_SetAttr(obj, name, value) < 0) {
    throw py::error_already_set();
  }
}

// A module global read now from the module's __dict__, as Python code reads its globals
// (NameError when it has been removed).
inline py::object global(PyObject *globals, PyObject *name) {
  PyObject *value = PyDict_GetItemWithError(globals, name);
  if (value == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

// isinstance(obj, cls).
inline bool is_instance(py::handle obj, py::handle cls) {
  int matches = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (matches < 0) {
    throw py::error_already_set();
  }
  return matches == 1;
}

// `item in container`, the container's own error passed on.
inline bool contains(py::handle container, py::handle item) {
  int found = PySequence_Contains(container.ptr(), item.ptr());
  if (found < 0) {
    throw py::error_already_set();
  }
  return found == 1;
}

// f(args...) through the vectorcall protocol: no argument tuple is built. With `kwnames`, the
// last len(kwnames) arguments are passed by those keywords.
inline py::object call(PyObject *f, std::initializer_list<PyObject *> args,
                       PyObject *kwnames = nullptr) {
  Py_ssize_t positional =
      static_cast<Py_ssize_t>(args.size()) - (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  return steal(PyObject_Vectorcall(f, const_cast<PyObject *const *>(args.begin()), positional,
                                   kwnames));
}

// f(args...) with pybind11 handles.
template <typename... Args>
py::object fast_call(py::handle f, const Args &...args) {
  PyObject *argv[] = {py::handle(args).ptr()...};
  return steal(PyObject_Vectorcall(f.ptr(), argv, sizeof...(Args), nullptr));
}

// obj.name(args...) without building a bound method.
template <typename... Args>
py::object call_method(PyObject *obj, PyObject *name, Args... args) {
  PyObject *stack[] = {obj, args...};
  return steal(PyObject_VectorcallMethod(name, stack, 1 + sizeof...(Args), nullptr));
}

// Runs `body` inside a C-level function, turning a C++ exception into the pending Python error
// the function returns NULL for.
template <typename Body>
PyObject *guarded(Body body) {
  try {
    return body();
  } catch (py::error_already_set &e) {
    e.restore();
  } catch (const py::cast_error &e) {
    set_cast_error(e);
  } catch (py::builtin_exception &e) {
    e.set_error();
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

}  // namespace orbisto

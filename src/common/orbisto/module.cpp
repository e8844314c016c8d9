#include "orbisto/module.hpp"

#include "orbisto/errors.hpp"

#include <exception>
#include <string>

namespace orbisto {
namespace {

// What a user installs to get a missing top-level package.
std::string what_provides(const std::string &top) {
  if (top == "vantor") {
    return "the vantor engine";
  }
  if (top == "lumeqc") {
    return "the lumeqc data-service client";
  }
  return "the package '" + top + "'";
}

// pybind11's wrapper: exactly ImportError("initialization failed") with the real error as cause.
bool is_pybind11_wrapper(PyObject *error) {
  if (Py_TYPE(error) != reinterpret_cast<PyTypeObject *>(PyExc_ImportError)) {
    return false;
  }
  PyObject *args = PyException_GetArgs(error);
  bool match = args != nullptr && PyTuple_GET_SIZE(args) == 1 &&
               PyUnicode_Check(PyTuple_GET_ITEM(args, 0)) &&
               PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(args, 0), "initialization failed") == 0;
  Py_XDECREF(args);
  return match;
}

// For Python's own "No module named 'x'" of a top-level package x, i.e. one not installed, a
// ModuleNotFoundError saying what provides x, caused by the original; else a new reference to
// `error` itself (a missing part of an installed package is told precisely enough already, and
// a sibling module's explanation is passed on as it is).
PyObject *named_missing_package(PyObject *error) {
  if (!PyErr_GivenExceptionMatches(error, PyExc_ModuleNotFoundError)) {
    return Py_NewRef(error);
  }
  py::object original = py::reinterpret_borrow<py::object>(error);
  py::object name = original.attr("name");
  if (!py::isinstance<py::str>(name)) {
    return Py_NewRef(error);
  }
  auto missing = name.cast<std::string>();
  auto text = py::str(original).cast<std::string>();
  if (missing.find('.') != std::string::npos || text != "No module named '" + missing + "'") {
    return Py_NewRef(error);
  }
  py::object explained = py::reinterpret_borrow<py::object>(PyExc_ModuleNotFoundError)(
      what_provides(missing) + " is required: " + text, py::arg("name") = name,
      py::arg("path") = original.attr("path"));
  PyException_SetCause(explained.ptr(), Py_NewRef(error));
  return explained.release().ptr();
}

}  // namespace

void translate_cast_errors() {
  py::register_local_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) {
        std::rethrow_exception(raised);
      }
    } catch (const py::cast_error &e) {
      set_cast_error(e);
    }
  });
}

int explain_load_failure(int rc) {
  if (rc == 0 || !PyErr_Occurred()) {
    return rc;
  }
  PyObject *raised = PyErr_GetRaisedException();
  PyObject *error = raised;
  PyObject *cause = PyException_GetCause(raised);
  if (cause != nullptr && is_pybind11_wrapper(raised)) {
    error = cause;
  }
  PyObject *result = nullptr;
  try {
    result = named_missing_package(error);
  } catch (const std::exception &) {  // error_already_set included
    PyErr_Clear();
    result = Py_NewRef(error);  // nothing better to say: the module's own error goes on
  }
  Py_XDECREF(cause);
  Py_DECREF(raised);
  PyErr_SetRaisedException(result);
  return rc;
}

}  // namespace orbisto

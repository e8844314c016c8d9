// Reading the bundle's HDF5 files through the engine's h5_file context (h5py underneath), looked
// up at each use. The body runs inside the context; the file is closed on every way out, and an
// error of the body reaches the context's exit as it would in a `with` block.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "orbisto/imports.hpp"

namespace local_stores {
namespace py = pybind11;

template <typename Body>
py::object with_h5_file(const py::object &path, Body &&body) {
  py::object context = orbisto::module_attr("vantor.data.base_data_source.storages", "h5_file")(path);
  py::object exit = context.attr("__exit__");
  py::object file = context.attr("__enter__")();
  py::object result;
  try {
    result = std::forward<Body>(body)(file);
  } catch (py::error_already_set &e) {
    py::object value = e.value();
    py::object suppressed = exit(py::type::handle_of(value), value, value.attr("__traceback__"));
    if (!suppressed.is_none() && PyObject_IsTrue(suppressed.ptr()) == 1) {
      return py::none();
    }
    throw;
  } catch (...) {
    exit(py::none(), py::none(), py::none());
    throw;
  }
  exit(py::none(), py::none(), py::none());
  return result;
}

// `"Missing data for {}.".format(order_book_id)` as a RuntimeError.
[[noreturn]] inline void raise_missing_data(py::handle order_book_id) {
  py::object message = py::str("Missing data for {}.").attr("format")(order_book_id);
  PyErr_SetObject(PyExc_RuntimeError, message.ptr());
  throw py::error_already_set();
}

}  // namespace local_stores

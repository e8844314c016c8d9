// HDF5 access of the stores, all through h5py: the engine's h5_file context looked up at each
// use, a `with` block around any context manager, and closing of the h5py objects the stores
// open themselves. Every file is closed on every way out, and an error of the body reaches the
// context's exit as it would in a `with` block.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "orbisto/convert.hpp"
#include "orbisto/imports.hpp"

namespace local_stores {
namespace py = pybind11;

// `with manager as entered: return body(entered)` for a manager already entered: the caller
// can tell a failure to enter (opening the file) from a failure of the body.
template <typename Body>
py::object within_context(const py::object &manager, const py::object &entered, Body &&body) {
  py::object exit = manager.attr("__exit__");
  py::object result;
  try {
    result = std::forward<Body>(body)(entered);
  } catch (py::error_already_set &e) {
    py::object value = e.value();
    py::object suppressed = exit(py::type::handle_of(value), value, value.attr("__traceback__"));
    if (!suppressed.is_none() && orbisto::truth(suppressed)) {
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

// `with manager as entered: return body(entered)`.
template <typename Body>
py::object with_context(const py::object &manager, Body &&body) {
  py::object entered = manager.attr("__enter__")();
  return within_context(manager, entered, std::forward<Body>(body));
}

// The engine's h5_file(*args, **kwargs), looked up now.
template <typename... Args>
py::object h5_file(Args &&...args) {
  return orbisto::module_attr("vantor.data.base_data_source.storages", "h5_file")(
      std::forward<Args>(args)...);
}

// `with h5_file(path) as file: return body(file)`.
template <typename Body>
py::object with_h5_file(const py::object &path, Body &&body) {
  return with_context(h5_file(path), std::forward<Body>(body));
}

// Runs `body(handle)` and closes the handle (an h5py file, or a low-level file id) on every way
// out.
template <typename Body>
auto closing(const py::object &handle, Body &&body) -> decltype(body(handle)) {
  try {
    auto result = std::forward<Body>(body)(handle);
    handle.attr("close")();
    return result;
  } catch (...) {
    handle.attr("close")();
    throw;
  }
}

// `"Missing data for {}.".format(order_book_id)` as a RuntimeError.
[[noreturn]] inline void raise_missing_data(py::handle order_book_id) {
  py::object message = py::str("Missing data for {}.").attr("format")(order_book_id);
  PyErr_SetObject(PyExc_RuntimeError, message.ptr());
  throw py::error_already_set();
}

}  // namespace local_stores

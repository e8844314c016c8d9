// Typed kernels over one-dimensional numpy arrays, used by bar resampling to place a futures
// contract's minute bars into clock-time buckets. Each reads the array's memory in place,
// following its stride (field views of bar arrays and read-only arrays included), and returns a
// new int64 array; the argument is never modified.
#include <pybind11/pybind11.h>

#define FAST_KERNELS_IMPORT_ARRAY
#include "numpy_api.hpp"

#include "minute_kernels.hpp"
#include "orbisto/capi.hpp"
#include "orbisto/module.hpp"
#include "orbisto/python_call.hpp"

namespace py = pybind11;
namespace mk = minute_kernels;

namespace {

py::object new_int64_array(npy_intp n) {
  PyObject *out = PyArray_SimpleNew(1, &n, NPY_INT64);
  if (out == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(out);
}

std::int64_t *int64_data(const py::object &arr) {
  return static_cast<std::int64_t *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(arr.ptr())));
}

py::object to_minutes(py::handle dt_array) {
  PyArrayObject *arr = mk::checked_array(dt_array.ptr(), "dt_array", mk::Element::kUint64);
  if (arr == nullptr) {
    throw py::error_already_set();
  }
  const npy_intp n = PyArray_DIM(arr, 0);
  py::object out = new_int64_array(n);
  mk::to_minutes(PyArray_BYTES(arr), PyArray_STRIDE(arr, 0), n, int64_data(out));
  return out;
}

py::object unique_sorted(py::handle array) {
  PyArrayObject *arr = mk::checked_array(array.ptr(), "array", mk::Element::kInt64);
  if (arr == nullptr) {
    throw py::error_already_set();
  }
  const char *data = PyArray_BYTES(arr);
  const npy_intp stride = PyArray_STRIDE(arr, 0);
  const npy_intp n = PyArray_DIM(arr, 0);
  // Two passes rather than a list of Python integers: the result is allocated once, at size.
  py::object out = new_int64_array(mk::count_runs(data, stride, n));
  mk::unique_runs(data, stride, n, int64_data(out));
  return out;
}

}  // namespace

ORBISTO_MODULE(fast_kernels, m) {
  m.attr("np") = py::module_::import("numpy");
  if (_import_array() < 0) {
    throw py::error_already_set();
  }
  using orbisto::python_call::function;
  m.attr("to_minutes") = function<&to_minutes>(
      m, "to_minutes", "(dt_array)",
      "Minute offsets (int64) of datetime numbers from the time of day of the first one.");
  m.attr("unique_sorted") = function<&unique_sorted>(
      m, "unique_sorted", "(array)",
      "The int64 values of `array` in order, each run of equal neighbours reduced to one.");
}

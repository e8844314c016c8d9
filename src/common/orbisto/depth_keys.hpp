// The depth lists of a tick or snapshot record under both spellings.
#pragma once

#include <pybind11/pybind11.h>

namespace orbisto {
namespace py = pybind11;

// Both spellings of the depth lists reach the readers: the plural member a record lacks is
// taken from its singular one (a new empty list when that is missing too); a plural member
// already present is kept as it is. `record` is a dict.
inline void fill_depth_keys(PyObject *record) {
  static const char *const pairs[][2] = {
      {"asks", "ask"}, {"bids", "bid"}, {"ask_vols", "ask_vol"}, {"bid_vols", "bid_vol"}};
  for (const auto &pair : pairs) {
    py::str plural(pair[0]);
    int present = PyDict_Contains(record, plural.ptr());
    if (present < 0) {
      throw py::error_already_set();
    }
    if (present) {
      continue;
    }
    py::str singular(pair[1]);
    PyObject *value = PyDict_GetItemWithError(record, singular.ptr());  // borrowed
    py::object filled;
    if (value != nullptr) {
      filled = py::reinterpret_borrow<py::object>(value);
    } else if (PyErr_Occurred()) {
      throw py::error_already_set();
    } else {
      filled = py::list();
    }
    if (PyDict_SetItem(record, plural.ptr(), filled.ptr()) < 0) {
      throw py::error_already_set();
    }
  }
}

}  // namespace orbisto

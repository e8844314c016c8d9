// Filling the result's columns, one aggregation rule per field name.
#pragma once

#include <pybind11/pybind11.h>

#include "groups.hpp"
#include "numpy_api.hpp"

namespace resampler {

// numpy's reducing functions that have typed loops here; any other reducing rule goes through
// its own reduceat.
struct Ufuncs {
  PyObject *maximum;
  PyObject *minimum;
  PyObject *add;
};

// Fills every field of `result` (groups.count > 0 rows) from `bars` by the rule that `table`
// holds for the field's name: "first", "last" or a ufunc whose reduceat reduces each group.
// A field name the table lacks raises KeyError, at the first such field in the record order.
void aggregate(PyArrayObject *bars, PyArrayObject *result, const Groups &groups,
               PyObject *table, const Ufuncs &ufuncs);

}  // namespace resampler

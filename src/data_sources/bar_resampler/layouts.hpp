// Record layouts, worked out once per dtype: the output record type of a field list and where
// each output field sits in the input and output records. Day-sized resamplings spend more on
// this than on the bars themselves, and callers ask with the same dtypes and lists every time.
#pragma once

#include <pybind11/pybind11.h>

#include "numpy_api.hpp"

#include <vector>

namespace resampler {

struct FieldLayout {
  PyObject *name;         // the output field's name (held by the output dtype)
  PyArray_Descr *descr;   // its element type, the input field's
  npy_intp in_offset;
  npy_intp out_offset;
  bool same_type;         // input and output element types are equivalent
};

// The fields of `out`, in its order, located in `in` and `out`. A name `in` lacks raises
// KeyError.
const std::vector<FieldLayout> &field_layouts(PyArray_Descr *in, PyArray_Descr *out);

// A record type of the fields `names` (a tuple, which holds them) in the order given, each
// with the input's element type. A name the input lacks raises KeyError, one that is not a str
// TypeError.
pybind11::object record_of_fields(PyArray_Descr *in, PyObject *names);

}  // namespace resampler

// Today's Redis records as packed bar arrays: `datetime` an unsigned datetime number, every
// other field a float, one row per record in the list's order.
#include <cstring>
#include <limits>

#include "live_sim_source.hpp"
#include "orbisto/convert.hpp"

namespace live_sim_source {
namespace {

// float() of a member, as numpy converts a value into a float field: a JSON null is NaN, a
// text is parsed (ValueError when it holds no number), anything else is float()'s own error.
double to_f8(PyObject *value) {
  if (PyFloat_CheckExact(value)) {
    return PyFloat_AS_DOUBLE(value);
  }
  if (value == Py_None) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  double number;
  if (PyLong_Check(value)) {
    number = PyLong_AsDouble(value);  // OverflowError beyond the double range
  } else {
    PyObject *converted = PyNumber_Float(value);
    if (converted == nullptr) {
      throw py::error_already_set();
    }
    number = PyFloat_AS_DOUBLE(converted);
    Py_DECREF(converted);
  }
  if (number == -1.0 && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return number;
}

// int() of a member into an unsigned field, as numpy converts it: int()'s own TypeError or
// ValueError (None, NaN, a text that is no number), OverflowError for a negative number or one
// beyond 64 bits.
std::uint64_t to_u8(PyObject *value) {
  if (PyFloat_CheckExact(value)) {
    const double x = PyFloat_AS_DOUBLE(value);
    // Only a value whose whole part fits converts in C++ (a cast of any other is undefined).
    if (x > -1.0 && x < 18446744073709551616.0) {
      return static_cast<std::uint64_t>(x);
    }
  }
  return orbisto::as_uint64(value);
}

py::dtype packed_dtype(const py::list &fields) {
  py::list descr;
  for (py::handle name : fields) {
    descr.append(py::make_tuple(name, is_datetime_field(name) ? "<u8" : "<f8"));
  }
  return py::dtype::from_args(descr);
}

void store(char *at, PyObject *value, bool datetime) {
  if (datetime) {
    std::uint64_t n = to_u8(value);
    std::memcpy(at, &n, sizeof n);
  } else {
    double x = to_f8(value);
    std::memcpy(at, &x, sizeof x);
  }
}

}  // namespace

bool is_datetime_field(py::handle name) {
  int same = PyObject_RichCompareBool(name.ptr(), names().datetime.ptr(), Py_EQ);
  if (same < 0) {
    throw py::error_already_set();
  }
  return same == 1;
}

py::list names_of(py::handle fields) {
  if (PyUnicode_Check(fields.ptr())) {
    py::list one;
    one.append(fields);
    return one;
  }
  // Always a new list: the caller's own is never changed.
  auto copy = py::reinterpret_steal<py::list>(PySequence_List(fields.ptr()));
  if (!copy) {
    throw py::error_already_set();
  }
  return copy;
}

py::object records_to_array(const py::list &records, const py::list &fields) {
  const py::ssize_t rows = py::len(records);
  const std::size_t width = static_cast<std::size_t>(py::len(fields));
  py::dtype dtype = packed_dtype(fields);
  py::array array(dtype, std::vector<py::ssize_t>{rows});
  char *data = static_cast<char *>(array.mutable_data());
  std::vector<PyObject *> keys;
  std::vector<bool> datetime;
  for (py::handle name : fields) {
    keys.push_back(name.ptr());
    datetime.push_back(is_datetime_field(name));
  }
  for (py::ssize_t i = 0; i < rows; ++i) {
    PyObject *record = PyList_GET_ITEM(records.ptr(), i);
    char *row = data + static_cast<std::size_t>(i) * width * 8;
    for (std::size_t j = 0; j < width; ++j) {
      py::object value = member(record, keys[j]);
      store(row + j * 8, value.ptr(), datetime[j]);
    }
  }
  return std::move(array);
}

py::object records_to_column(const py::list &records, py::handle name) {
  const py::ssize_t rows = py::len(records);
  const bool datetime = is_datetime_field(name);
  py::array array(py::dtype(datetime ? "<u8" : "<f8"), std::vector<py::ssize_t>{rows});
  char *data = static_cast<char *>(array.mutable_data());
  for (py::ssize_t i = 0; i < rows; ++i) {
    py::object value = member(PyList_GET_ITEM(records.ptr(), i), name);
    store(data + static_cast<std::size_t>(i) * 8, value.ptr(), datetime);
  }
  return std::move(array);
}

py::object project(py::handle array, const py::list &fields) {
  py::object types = array.attr("dtype").attr("fields");
  py::list descr;
  for (py::handle name : fields) {
    descr.append(py::make_tuple(name, types[name][py::int_(0)]));
  }
  py::object out = numpy_attr("empty")(py::len(array), numpy_attr("dtype")(descr));
  for (py::handle name : fields) {
    out[name] = array[name];
  }
  return out;
}

}  // namespace live_sim_source

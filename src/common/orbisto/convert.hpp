// Python values to C++ values with the errors Python itself raises for the same conversion
// (TypeError, ValueError, OverflowError, UnicodeEncodeError), never pybind11's cast error. Use
// these, not handle.cast<T>(), for any value that comes from a caller, a file or a peer.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace orbisto {
namespace py = pybind11;

namespace detail {

// The value of `number`, a new reference to an int (or NULL with an error set), which is
// released: OverflowError when it does not fit.
inline std::int64_t take_int64(PyObject *number) {
  if (number == nullptr) {
    throw py::error_already_set();
  }
  long long result = PyLong_AsLongLong(number);
  Py_DECREF(number);
  if (result == -1 && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return result;
}

}  // namespace detail

// int(value) as a signed 64-bit integer: int()'s own TypeError / ValueError (None, NaN, a text
// that is no number), OverflowError when the whole number does not fit.
inline std::int64_t as_int64(py::handle value) {
  return detail::take_int64(PyNumber_Long(value.ptr()));
}

// operator.index(value) as a signed 64-bit integer: only integers (TypeError for a float),
// OverflowError when it does not fit.
inline std::int64_t as_index64(py::handle value) {
  return detail::take_int64(PyNumber_Index(value.ptr()));
}

// int(value) as an unsigned 64-bit integer: as as_int64, and a negative number is OverflowError.
inline std::uint64_t as_uint64(py::handle value) {
  PyObject *number = PyNumber_Long(value.ptr());
  if (number == nullptr) {
    throw py::error_already_set();
  }
  unsigned long long result = PyLong_AsUnsignedLongLong(number);
  Py_DECREF(number);
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return result;
}

// float(value) for a real number (int, float, numpy scalars, __float__/__index__ objects):
// TypeError for None or text, OverflowError for an int too large for a double.
inline double as_double(py::handle value) {
  double result = PyFloat_AsDouble(value.ptr());
  if (result == -1.0 && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return result;
}

// bool(value), the value's own error passed on when its truth test raises.
inline bool truth(py::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) {
    throw py::error_already_set();
  }
  return result == 1;
}

// The UTF-8 bytes of a str, borrowed from the str (valid while it lives): TypeError for any
// other type, UnicodeEncodeError for a lone surrogate.
inline std::string_view utf8_view(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) {
    PyErr_Format(PyExc_TypeError, "expected str, not %.200s", Py_TYPE(text.ptr())->tp_name);
    throw py::error_already_set();
  }
  Py_ssize_t size = 0;
  const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    throw py::error_already_set();
  }
  return {data, static_cast<std::size_t>(size)};
}

inline std::string utf8(py::handle text) { return std::string(utf8_view(text)); }

// The UTF-8 bytes of a str, a lone surrogate written as its own three bytes ("surrogatepass"):
// every text has them, for keys and scans that must not fail on such a text. TypeError for any
// other type.
inline std::string utf8_surrogatepass(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) {
    return utf8(text);  // its TypeError
  }
  Py_ssize_t size = 0;
  if (const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) {
    return std::string(data, static_cast<std::size_t>(size));
  }
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
    throw py::error_already_set();
  }
  PyErr_Clear();
  PyObject *bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (bytes == nullptr) {
    throw py::error_already_set();
  }
  std::string result(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return result;
}

}  // namespace orbisto

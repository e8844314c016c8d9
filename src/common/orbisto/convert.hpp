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

// ---- a caller's containers -----------------------------------------------------------------
// pybind11 walks a py::list, py::dict, py::tuple or py::sequence through borrowed pointers into
// the container itself (a py::list's end even read once), py::list(x) / py::dict(x) share a list
// or dict rather than copy it, and PyDict_GetItemWithError lends its value. Any Python code run
// meanwhile (an item's __hash__, __eq__, __str__, __index__...) may empty or resize that
// container and free the item in use. So a caller's container (an argument, an attribute a
// caller can set, a callback's answer) is walked through what these give: a container of this
// code's own that holds every item, as CPython's own functions take one (tuple(x), list(x),
// dict.items()). A plain `for (py::handle h : some_py_object)` goes through the container's own
// iterator, which holds the current item, and stays fine where the walk must be Python's own.

// tuple(iterable), owned: a caller's tuple as it is (it cannot change), any other iterable's
// items at this moment. `not_iterable`, when given, is the TypeError's text for a value that is
// no iterable.
inline py::tuple tuple_of(py::handle iterable, const char *not_iterable = nullptr) {
  py::handle source = iterable;
  py::object iterator;  // asked first only to say `not_iterable` for a value that is none
  if (not_iterable != nullptr && !PyTuple_Check(iterable.ptr()) && !PyList_Check(iterable.ptr())) {
    iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(iterable.ptr()));
    if (!iterator) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_SetString(PyExc_TypeError, not_iterable);
      }
      throw py::error_already_set();
    }
    source = iterator;
  }
  PyObject *items = PySequence_Tuple(source.ptr());
  if (items == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::tuple>(items);
}

// list(iterable): always a new list of this code's own, never the caller's (for a result that
// must be a list, such as a numpy field-list index).
inline py::list list_of(py::handle iterable) {
  PyObject *items = PySequence_List(iterable.ptr());
  if (items == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::list>(items);
}

// tuple(mapping.items()) as (key, value) pairs, owned: a plain dict's pairs copied without
// running any Python code, any other mapping's (a dict subclass's too) through its items().
inline py::tuple items_of(py::handle mapping) {
  PyObject *pairs = PyDict_CheckExact(mapping.ptr()) ? PyDict_Items(mapping.ptr())
                                                : PyMapping_Items(mapping.ptr());
  if (pairs == nullptr) {
    throw py::error_already_set();
  }
  PyObject *owned = PyList_AsTuple(pairs);
  Py_DECREF(pairs);
  if (owned == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::tuple>(owned);
}

// dict.get(key) of a dict (or dict subclass, whose own __getitem__ is not asked) as a new
// reference: a null object when the key is missing, the lookup's own error (a key's __hash__ or
// __eq__) passed on. Unlike PyDict_GetItemWithError's borrowed value, it outlives any Python
// code run later.
inline py::object dict_get(py::handle dict, py::handle key) {
  PyObject *value = nullptr;
  if (PyDict_GetItemRef(dict.ptr(), key.ptr(), &value) < 0) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace orbisto

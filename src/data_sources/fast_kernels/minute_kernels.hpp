// The minute-array kernels and their argument checks, as inline code: fast_kernels exposes them
// to Python and bar_resampler runs the same code on a bar array's datetime field in place.
// Include the module's numpy set-up (numpy/arrayobject.h) before this header.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace minute_kernels {

enum class Element { kUint64, kInt64 };

inline const char *element_name(Element e) { return e == Element::kUint64 ? "uint64_t" : "int64_t"; }

// Fields of a structured array may sit at any offset: loads go through memcpy, which compiles
// to a plain move where the address is aligned.
template <typename T>
inline T load(const char *p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Whether `descr` is a native-order 64-bit integer of the wanted signedness (any numpy type
// number of that size: long and long long alike).
inline bool element_matches(PyArray_Descr *descr, Element e) {
  if (!PyArray_ISNBO(descr->byteorder) || PyDataType_ELSIZE(descr) != 8) {
    return false;
  }
  return e == Element::kUint64 ? PyTypeNum_ISUNSIGNED(descr->type_num)
                               : PyTypeNum_ISSIGNED(descr->type_num);
}

// The checks a kernel makes on its argument, in order: a numpy array (None passes the type
// test, then fails where its length is taken), one dimension, the element type. Returns the
// array, or nullptr with a Python error set.
inline PyArrayObject *checked_array(PyObject *obj, const char *param, Element e) {
  if (obj == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return nullptr;
  }
  if (!PyArray_Check(obj)) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%s' has incorrect type (expected numpy.ndarray, got %s)", param,
                 Py_TYPE(obj)->tp_name);
    return nullptr;
  }
  auto *arr = reinterpret_cast<PyArrayObject *>(obj);
  if (PyArray_NDIM(arr) != 1) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 1, got %d)",
                 PyArray_NDIM(arr));
    return nullptr;
  }
  if (!element_matches(PyArray_DESCR(arr), e)) {
    PyObject *given = PyObject_Str(reinterpret_cast<PyObject *>(PyArray_DESCR(arr)));
    if (given != nullptr) {
      PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got '%U'",
                   element_name(e), given);
      Py_DECREF(given);
    }
    return nullptr;
  }
  return arr;
}

// Minutes of the time of day (hours and minutes of HHMMSS, the last six digits) after those of
// the first element, plus 1440 once when negative. `data` points at element 0, `stride` bytes
// apart (any sign); `out` receives n values.
inline void to_minutes(const char *data, std::ptrdiff_t stride, std::ptrdiff_t n, std::int64_t *out) {
  if (n == 0) {
    return;
  }
  // hour·60 + minute, where hour = t div 10000 and minute = (t mod 10000) div 100 of
  // t = v mod 1000000, kept as its digits HH and MM.
  struct Clock {
    std::uint32_t hh, mm;
    std::int64_t minute() const { return static_cast<std::int64_t>(hh * 60u + mm); }
  };
  auto clock_of = [](std::uint64_t v) {
    const auto t = static_cast<std::uint32_t>(v % 1000000u);  // HHMMSS fits 32 bits
    const std::uint32_t hhmm = t / 100u;
    const std::uint32_t hh = hhmm / 100u;
    return Clock{hh, hhmm - 100u * hh};
  };
  std::uint64_t prev = load<std::uint64_t>(data);
  Clock clock = clock_of(prev);
  const std::int64_t start = clock.minute();
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const std::uint64_t v = load<std::uint64_t>(data + i * stride);
    // Consecutive minute bars mostly differ by exactly 100 (one minute, same seconds): then,
    // below minute digits 99, HHMMSS grows by 100 without any carry into HH or past 999999,
    // so only MM moves. Every other step is computed in full.
    if (v - prev == 100u && v > prev && clock.mm < 99u) {
      ++clock.mm;
    } else {
      clock = clock_of(v);
    }
    prev = v;
    std::int64_t d = clock.minute() - start;
    if (d < 0) {
      d += 1440;
    }
    out[i] = d;
  }
}

// The number of values unique_sorted keeps: one per run of equal neighbours.
inline std::ptrdiff_t count_runs(const char *data, std::ptrdiff_t stride, std::ptrdiff_t n) {
  if (n == 0) {
    return 0;
  }
  std::ptrdiff_t kept = 1;
  std::int64_t prev = load<std::int64_t>(data);
  for (std::ptrdiff_t i = 1; i < n; ++i) {
    const std::int64_t v = load<std::int64_t>(data + i * stride);
    kept += (v != prev);
    prev = v;
  }
  return kept;
}

// Writes the last member of each run of equal neighbours to `out` (count_runs values).
inline void unique_runs(const char *data, std::ptrdiff_t stride, std::ptrdiff_t n, std::int64_t *out) {
  if (n == 0) {
    return;
  }
  std::ptrdiff_t k = 0;
  std::int64_t prev = load<std::int64_t>(data);
  for (std::ptrdiff_t i = 1; i < n; ++i) {
    const std::int64_t v = load<std::int64_t>(data + i * stride);
    if (v != prev) {
      out[k++] = prev;
    }
    prev = v;
  }
  out[k] = prev;
}

}  // namespace minute_kernels

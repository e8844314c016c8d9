#include "groups.hpp"

#include "../fast_kernels/minute_kernels.hpp"

namespace py = pybind11;
namespace mk = minute_kernels;

namespace resampler {

Groups count_groups(std::int64_t n, std::int64_t r, bool include_last) {
  Groups g;
  g.step = r;
  g.count = include_last ? n / r + (n % r != 0) : n / r;
  g.bars = include_last ? n : g.count * r;
  return g;
}

Minutes minute_offsets(PyArrayObject *bars) {
  PyArray_Descr *descr = PyArray_DESCR(bars);
  PyObject *fields = PyDataType_HASFIELDS(descr) ? PyDataType_FIELDS(descr) : nullptr;
  static PyObject *key = nullptr;  // kept for the process; made again if it could not be
  if (key == nullptr && (key = PyUnicode_InternFromString("datetime")) == nullptr) {
    throw py::error_already_set();
  }
  PyObject *entry = fields != nullptr ? PyDict_GetItemWithError(fields, key) : nullptr;
  if (entry == nullptr && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  const npy_intp n = PyArray_DIM(bars, 0);
  Minutes minutes(n);
  if (entry != nullptr && PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) >= 2) {
    auto *field_descr = reinterpret_cast<PyArray_Descr *>(PyTuple_GET_ITEM(entry, 0));
    const Py_ssize_t offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
    if (offset == -1 && PyErr_Occurred()) {
      throw py::error_already_set();
    }
    if (mk::element_matches(field_descr, mk::Element::kUint64)) {
      // The common case, read in place: no field view is built.
      mk::to_minutes(PyArray_BYTES(bars) + offset, PyArray_STRIDE(bars, 0), n, minutes.data());
      return minutes;
    }
  }
  // Anything else goes through numpy's field access and the kernel's checks, so the errors
  // are theirs (no such field; wrong element type or dimensions).
  py::object view = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(bars))["datetime"];
  PyArrayObject *arr = mk::checked_array(view.ptr(), "dt_array", mk::Element::kUint64);
  if (arr == nullptr) {
    throw py::error_already_set();
  }
  mk::to_minutes(PyArray_BYTES(arr), PyArray_STRIDE(arr, 0), n, minutes.data());
  return minutes;
}

namespace {

// numpy's searchsorted (side "left") of the ascending keys 0, r, 2r, ... in `minutes`, step for
// step, so that the positions are numpy's for any input, sorted or not: each search starts from
// the previous key's position.
std::vector<std::int64_t> bucket_positions(const Minutes &minutes,
                                           std::int64_t r, std::int64_t buckets) {
  std::vector<std::int64_t> positions(static_cast<std::size_t>(buckets));
  const std::int64_t n = minutes.size();
  std::int64_t lo = 0;
  for (std::int64_t b = 0; b < buckets; ++b) {
    const std::int64_t key = b * r;
    std::int64_t hi = n;
    while (lo < hi) {
      const std::int64_t mid = lo + ((hi - lo) >> 1);
      if (minutes[mid] < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    positions[static_cast<std::size_t>(b)] = lo;
  }
  return positions;
}

}  // namespace

// Sorted offsets (a day's bars in time order) are grouped in one pass: a bar starts a group
// when a bucket start lies in (previous offset, its offset]. For sorted offsets these are
// exactly the distinct leftmost positions of the bucket starts, which numpy's search finds.
// Returns false at the first offset below its predecessor.
bool scan_sorted(const Minutes &minutes, std::int64_t r, std::vector<std::int64_t> &starts) {
  starts.push_back(0);
  std::int64_t boundary = (minutes[0] / r + 1) * r;
  std::int64_t prev = minutes[0];
  const std::int64_t n = minutes.size();
  for (std::int64_t i = 1; i < n; ++i) {
    const std::int64_t m = minutes[i];
    if (m < prev) {
      starts.clear();
      return false;
    }
    if (m >= boundary) {
      starts.push_back(i);
      boundary = (m / r + 1) * r;
    }
    prev = m;
  }
  return true;
}

Groups clock_groups(const Minutes &minutes, std::int64_t r, bool include_last) {
  Groups g;
  const std::int64_t n = minutes.size();
  const std::int64_t last = minutes.back();
  g.bars = n;
  if (last < 0) {
    // No bucket start at all (only time digits beyond 23:59 give this): one group of every
    // bar, or nothing.
    if (include_last) {
      g.starts.push_back(0);
    }
    g.count = static_cast<std::int64_t>(g.starts.size());
    return g;
  }
  if (!scan_sorted(minutes, r, g.starts)) {
    std::vector<std::int64_t> positions = bucket_positions(minutes, r, last / r + 1);
    g.starts.resize(static_cast<std::size_t>(
        mk::count_runs(reinterpret_cast<const char *>(positions.data()), sizeof(std::int64_t),
                       static_cast<std::ptrdiff_t>(positions.size()))));
    mk::unique_runs(reinterpret_cast<const char *>(positions.data()), sizeof(std::int64_t),
                    static_cast<std::ptrdiff_t>(positions.size()), g.starts.data());
  }
  if (!include_last && (last + 1) % r != 0) {
    g.bars = g.starts.back();
    g.starts.pop_back();
  }
  g.count = static_cast<std::int64_t>(g.starts.size());
  return g;
}

}  // namespace resampler

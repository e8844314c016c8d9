// Today's row of a daily history, built from the instrument's snapshot.
#include <limits>

#include "live_sim_source.hpp"

namespace live_sim_source {

py::object get_item(py::object obj, py::object key, py::object default_value) {
  // Today's close is the last price so far.
  py::object name = key.equal(names().close) ? py::reinterpret_borrow<py::object>(names().last) : key;
  PyObject *found = PyObject_GetItem(obj.ptr(), name.ptr());
  if (found == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    return default_value;
  }
  auto value = py::reinterpret_steal<py::object>(found);
  if (name.equal(names().datetime)) {
    // A millisecond datetime number becomes the datetime number of its second.
    py::str text(value);
    py::object head = text[py::slice(0, 14, 1)];
    return py::int_(head);
  }
  return value;
}

py::object append_snapshot(py::object bars, py::object fields, py::object snapshot) {
  if (snapshot.is_none() || bars.is_none() || py::len(bars) == 0) {
    return bars;
  }
  py::object tick = snapshot.attr(names().tick_dict);
  py::object row = numpy_attr("empty_like")(bars);
  const py::ssize_t n = py::len(bars);
  // The oldest day leaves; every other row moves up one.
  row[py::slice(0, n - 1, 1)] = bars[py::slice(1, n, 1)];
  py::float_ nan(std::numeric_limits<double>::quiet_NaN());
  py::int_ last(n - 1);
  if (PyUnicode_Check(fields.ptr())) {
    row[last] = get_item(tick, fields, nan);
    return row;
  }
  py::object newest = row[last];
  for (py::handle name : py::object(bars.attr("dtype").attr("names"))) {
    newest[name] = get_item(tick, py::reinterpret_borrow<py::object>(name), nan);
  }
  return row;
}

}  // namespace live_sim_source

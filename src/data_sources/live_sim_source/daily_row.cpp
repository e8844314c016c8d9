// Today's row of a daily history, built from the instrument's snapshot.
#include <cmath>
#include <limits>
#include <string>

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

namespace {

// Whether `value`, bound for a field of `type`, is a NaN that the field cannot hold: integer
// and boolean fields cannot, and numpy would raise (or, for a boolean, store true).
bool nan_in_exact_field(py::handle value, py::handle type) {
  if (!PyFloat_Check(value.ptr()) || !std::isnan(PyFloat_AS_DOUBLE(value.ptr()))) {
    return false;
  }
  const std::string kind = py::str(type.attr("kind"));
  return kind == "i" || kind == "u" || kind == "b";
}

}  // namespace

py::object append_snapshot(py::object bars, py::object fields, py::object snapshot) {
  if (snapshot.is_none() || bars.is_none() || py::len(bars) == 0) {
    return bars;
  }
  py::object tick = snapshot.attr(names().tick_dict);
  const py::ssize_t n = py::len(bars);
  py::float_ nan(std::numeric_limits<double>::quiet_NaN());
  py::int_ last(n - 1);
  py::slice moved(0, n - 1, 1), kept(1, n, 1);
  py::object dtype = bars.attr("dtype");

  // Today's values first: a field the snapshot lacks holds NaN, so an integer field that
  // must hold one becomes a float field (its other rows keep their values exactly).
  if (PyUnicode_Check(fields.ptr())) {
    py::object value = get_item(tick, fields, nan);
    py::object row = nan_in_exact_field(value, dtype)
                         ? numpy_attr("empty")(n, py::arg("dtype") = "f8")
                         : numpy_attr("empty_like")(bars);
    // The oldest day leaves; every other row moves up one.
    row[moved] = bars[kept];
    row[last] = value;
    return row;
  }
  py::object field_names = dtype.attr("names");
  py::object types = dtype.attr("fields");
  py::list values;
  py::list descr;
  bool widened = false;
  for (py::handle name : field_names) {
    py::object value = get_item(tick, py::reinterpret_borrow<py::object>(name), nan);
    py::object type = types[name][py::int_(0)];
    if (nan_in_exact_field(value, type)) {
      type = numpy_attr("dtype")("f8");
      widened = true;
    }
    values.append(value);
    descr.append(py::make_tuple(name, type));
  }
  py::object row;
  if (widened) {
    row = numpy_attr("empty")(n, numpy_attr("dtype")(descr));
    for (py::handle name : field_names) {
      py::object column = row[name];
      column[moved] = py::object(bars[name])[kept];
    }
  } else {
    row = numpy_attr("empty_like")(bars);
    row[moved] = bars[kept];
  }
  py::object newest = row[last];
  py::ssize_t i = 0;
  for (py::handle name : field_names) {
    newest[name] = values[i++];
  }
  return row;
}

}  // namespace live_sim_source

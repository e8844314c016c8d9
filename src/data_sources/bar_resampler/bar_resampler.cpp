// Resampling one trading day's one-minute bars of an instrument into bars of N minutes: by clock
// time for futures (but those of the financial-futures exchange), by bar count otherwise. Each
// output field is aggregated by the rule FIELD_AGG_FUNCTIONS holds for its name.
#include <pybind11/pybind11.h>

#define BAR_RESAMPLER_IMPORT_ARRAY
#include "numpy_api.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "aggregate.hpp"
#include "groups.hpp"
#include "layouts.hpp"
#include "orbisto/capi.hpp"
#include "orbisto/convert.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/module.hpp"
#include "orbisto/python_call.hpp"

namespace py = pybind11;

namespace resampler {
namespace {

// The module's globals, read at every call as a Python function reads its globals, so that
// FIELD_AGG_FUNCTIONS can be extended. Held for the life of the process.
PyObject *g_globals = nullptr;
Ufuncs g_ufuncs{};

// Names and texts used at every call, made once.
struct Keys {
  PyObject *table, *type, *exchange, *future, *cffex, *ccfx;
};
Keys g_keys{};

using orbisto::interned;

PyArrayObject *as_bars(const py::handle &bars) {
  if (!PyArray_Check(bars.ptr())) {
    throw py::type_error(std::string("bars must be a numpy structured array, not ") +
                         Py_TYPE(bars.ptr())->tp_name);
  }
  auto *arr = reinterpret_cast<PyArrayObject *>(bars.ptr());
  if (PyArray_NDIM(arr) != 1) {
    throw py::value_error("bars must be a one-dimensional array");
  }
  return arr;
}

// A group size of zero or below would divide by zero or never end: refused. Any integer
// (operator.index) is taken; one beyond 64 bits is larger than any day's bars and minutes, so
// it groups exactly as the largest 64-bit size does: everything in one first group.
std::int64_t group_size(const py::handle &resample) {
  py::object index = orbisto::steal(PyNumber_Index(resample.ptr()));
  int overflow = 0;
  long long r = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (r == -1 && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  if (overflow > 0) {
    r = std::numeric_limits<std::int64_t>::max();
  }
  if (overflow < 0 || r <= 0) {
    PyErr_Format(PyExc_ValueError, "resample must be a positive number of bars or minutes, got %S",
                 index.ptr());
    throw py::error_already_set();
  }
  return r;
}

bool truth(const py::handle &value) {
  const int t = PyObject_IsTrue(value.ptr());
  if (t < 0) {
    throw py::error_already_set();
  }
  return t != 0;
}

// The output record type: the input's own for no fields; otherwise a record of the named
// fields in the order given, each with the input's element type. `single` receives the name
// when `fields` is one text.
py::object output_descr(PyArrayObject *bars, const py::handle &fields, py::object &single) {
  PyArray_Descr *in = PyArray_DESCR(bars);
  if (fields.is_none()) {
    if (!PyDataType_HASFIELDS(in)) {
      throw py::type_error("bars must be a numpy structured array of named fields");
    }
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(in));
  }
  py::object names;
  if (PyUnicode_Check(fields.ptr())) {
    single = py::reinterpret_borrow<py::object>(fields);
    names = py::make_tuple(fields);
  } else {
    // A tuple of the names as they stand now: a name's own hashing (the record type's lookup)
    // may change the caller's list.
    names = orbisto::tuple_of(fields, "fields must be None, a field name or an iterable of field names");
  }
  return record_of_fields(in, names.ptr());
}

// An uninitialised record array of `rows` rows, as np.empty makes it.
py::object new_result(const py::object &descr, npy_intp rows) {
  Py_INCREF(descr.ptr());  // PyArray_Empty takes a reference
  PyObject *arr = PyArray_Empty(1, &rows, reinterpret_cast<PyArray_Descr *>(descr.ptr()), 0);
  if (arr == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(arr);
}

PyArrayObject *as_array(const py::object &arr) { return reinterpret_cast<PyArrayObject *>(arr.ptr()); }

py::object fill(PyArrayObject *bars, py::object result, const Groups &groups, const py::object &single) {
  if (groups.count == 0) {
    return result;  // zero rows stay a record array, whatever `fields` is
  }
  // Held for the call: a rule's own code could rebind the module's table meanwhile.
  auto table = py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(g_globals, g_keys.table));
  if (!table) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_NameError, "name 'FIELD_AGG_FUNCTIONS' is not defined");
    }
    throw py::error_already_set();
  }
  aggregate(bars, as_array(result), groups, table.ptr(), g_ufuncs);
  if (single) {
    return result[single];
  }
  return result;
}

py::object simple_resample_bars(py::handle bars, py::handle fields, py::handle resample,
                                py::handle include_last) {
  PyArrayObject *arr = as_bars(bars);
  const std::int64_t r = group_size(resample);
  const Groups groups = count_groups(PyArray_DIM(arr, 0), r, truth(include_last));
  py::object single;
  py::object descr = output_descr(arr, fields, single);
  return fill(arr, new_result(descr, groups.count), groups, single);
}

py::object resample_future_bars(py::handle bars, py::handle fields, py::handle resample,
                                py::handle include_last) {
  PyArrayObject *arr = as_bars(bars);
  const std::int64_t r = group_size(resample);
  const bool keep_last = truth(include_last);
  py::object single;
  if (PyArray_DIM(arr, 0) == 0) {
    return new_result(output_descr(arr, fields, single), 0);
  }
  const Minutes minutes = minute_offsets(arr);
  py::object descr = output_descr(arr, fields, single);
  const Groups groups = clock_groups(minutes, r, keep_last);
  return fill(arr, new_result(descr, groups.count), groups, single);
}

// The host's equality of an attribute with a text.
bool equals_text(PyObject *value, PyObject *text) {
  PyObject *result = PyObject_RichCompare(value, text, Py_EQ);
  if (result == nullptr) {
    throw py::error_already_set();
  }
  const int t = PyObject_IsTrue(result);
  Py_DECREF(result);
  if (t < 0) {
    throw py::error_already_set();
  }
  return t != 0;
}

py::object attribute(py::handle obj, PyObject *name) {
  PyObject *value = PyObject_GetAttr(obj.ptr(), name);
  if (value == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

// Futures are grouped by clock time, except those of the financial-futures exchange (coded
// "CFFEX" or "CCFX"), which are grouped by count like every other instrument.
py::object resample_bars(py::handle instrument, py::handle bars, py::handle fields,
                         py::handle resample, py::handle include_last) {
  if (equals_text(attribute(instrument, g_keys.type).ptr(), g_keys.future)) {
    py::object exchange = attribute(instrument, g_keys.exchange);
    if (!equals_text(exchange.ptr(), g_keys.cffex) && !equals_text(exchange.ptr(), g_keys.ccfx)) {
      return resample_future_bars(bars, fields, resample, include_last);
    }
  }
  return simple_resample_bars(bars, fields, resample, include_last);
}

py::dict field_agg_functions(const py::module_ &np) {
  py::dict table;
  table["datetime"] = "last";
  table["open"] = "first";
  table["close"] = "last";
  table["high"] = np.attr("maximum");
  table["low"] = np.attr("minimum");
  table["limit_up"] = "first";
  table["limit_down"] = "first";
  table["total_turnover"] = np.attr("add");
  table["volume"] = np.attr("add");
  table["acc_net_value"] = "last";
  table["unit_net_value"] = "last";
  table["discount_rate"] = "last";
  table["settlement"] = "last";
  table["prev_settlement"] = "last";
  table["open_interest"] = "last";
  table["basis_spread"] = "last";
  table["trading_date"] = "last";
  return table;
}

}  // namespace
}  // namespace resampler

ORBISTO_MODULE(bar_resampler, m) {
  using namespace resampler;
  py::module_ np = py::module_::import("numpy");
  m.attr("np") = np;
  const std::string package = orbisto::package_of(m);
  py::module_ kernels =
      py::module_::import((package.empty() ? std::string("fast_kernels") : package + ".fast_kernels").c_str());
  m.attr("to_minutes") = kernels.attr("to_minutes");
  m.attr("unique_sorted") = kernels.attr("unique_sorted");
  if (_import_array() < 0) {
    throw py::error_already_set();
  }
  g_keys = {interned("FIELD_AGG_FUNCTIONS"), interned("type"), interned("exchange"),
            interned("Future"), interned("CFFEX"), interned("CCFX")};
  g_globals = m.attr("__dict__").ptr();
  Py_INCREF(g_globals);
  auto held = [&np](const char *name) { return py::object(np.attr(name)).release().ptr(); };
  g_ufuncs = {held("maximum"), held("minimum"), held("add")};
  m.attr("FIELD_AGG_FUNCTIONS") = field_agg_functions(np);

  using orbisto::python_call::function;
  m.attr("resample_bars") = function<&resample_bars>(
      m, "resample_bars", "(instrument, bars, fields, resample, include_last=True)",
      "One trading day's one-minute bars of `instrument`, resampled into bars of `resample` "
      "minutes (clock time for futures outside CFFEX, bar count otherwise).");
  m.attr("_simple_resample_bars") = function<&simple_resample_bars>(
      m, "_simple_resample_bars", "(bars, fields, resample, include_last=True)",
      "Groups of `resample` consecutive bars from the oldest.");
  m.attr("_resample_future_bars") = function<&resample_future_bars>(
      m, "_resample_future_bars", "(bars, fields, resample, include_last=True)",
      "Buckets of `resample` minutes from the time of day of the first bar.");
}

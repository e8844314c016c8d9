// history_bars is the data source's hottest entry (every bar of every strategy asks it), so it
// is bound as a plain C method of the class: its arguments arrive through the host's fast call
// protocol instead of a general dispatcher, which for nine parameters costs as much as the
// rest of a warm one-day request.
#include "service_source.hpp"

namespace service_source {
namespace {

// Nine parameters in the order of the signature; the first kRequired of them (instrument,
// bar_count, frequency, fields, dt) have no default.
constexpr Py_ssize_t kParams = 9;
constexpr Py_ssize_t kRequired = 5;
constexpr const char *kNames[kParams] = {"instrument", "bar_count",   "frequency",
                                         "fields",     "dt",          "skip_suspended",
                                         "include_now", "adjust_type", "adjust_orig"};
// Filled by history_bars_method, which must run before the first call: find_parameter compares
// keyword names against these interned texts.
PyObject *g_names[kParams];
// Only the optional slots 5 to 8 are set; the required slots stay null and are never read.
PyObject *g_defaults[kParams];

// Interned names usually match by pointer, so the cheap identity pass runs first; the text
// comparison then catches equal names held in other string objects; -1 means no such parameter.
Py_ssize_t find_parameter(PyObject *name) {
  for (Py_ssize_t i = 0; i < kParams; ++i) {
    if (name == g_names[i]) {
      return i;
    }
  }
  for (Py_ssize_t i = 0; i < kParams; ++i) {
    if (PyUnicode_Check(name) && PyUnicode_Compare(name, g_names[i]) == 0) {
      return i;
    }
  }
  return -1;
}

// Under the fast call protocol, args holds nargs positional values followed by one value per name
// in kwnames, so keyword k sits at args[nargs + k].
PyObject *history_bars_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
  PyObject *values[kParams] = {nullptr};
  if (nargs > kParams) {
    PyErr_Format(PyExc_TypeError, "history_bars() takes at most %zd arguments (%zd given)",
                 kParams, nargs);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    values[i] = args[i];
  }
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject *name = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t i = find_parameter(name);
    if (i < 0) {
      PyErr_Format(PyExc_TypeError, "history_bars() got an unexpected keyword argument '%U'",
                   name);
      return nullptr;
    }
    // A keyword naming a slot already filled by position is rejected, e.g. history_bars(inst, 5,
    // bar_count=3) fails on bar_count.
    if (values[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "history_bars() got multiple values for argument '%U'",
                   name);
      return nullptr;
    }
    values[i] = args[nargs + k];
  }
  // After positionals and keywords, an empty slot below kRequired is an error; the others take
  // their defaults, e.g. five positionals leave slots 5 to 8 as True, False, "pre", None.
  for (Py_ssize_t i = 0; i < kParams; ++i) {
    if (values[i] == nullptr) {
      if (i < kRequired) {
        PyErr_Format(PyExc_TypeError, "history_bars() missing required argument '%s'",
                     kNames[i]);
        return nullptr;
      }
      values[i] = g_defaults[i];
    }
  }
  auto arg = [&values](Py_ssize_t i) { return py::reinterpret_borrow<py::object>(values[i]); };
  // The host expects a new reference from a C method, so the result is released from its wrapper.
  return orbisto::guarded([&] {
    return history_bars(py::reinterpret_borrow<py::object>(self), arg(0), arg(1), arg(2),
                        arg(3), arg(4), arg(5), arg(6), arg(7), arg(8))
        .release()
        .ptr();
  });
}

PyMethodDef g_history_bars = {
    "history_bars", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(history_bars_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    "history_bars($self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, "
    "include_now=False, adjust_type='pre', adjust_orig=None)\n--\n\n"
    "The last bar_count bars of the instrument up to dt: daily bars for \"1d\", bars of N "
    "minutes for \"Nm\"; None when no bar is found."};

}  // namespace

py::object history_bars_method(py::handle cls) {
  for (Py_ssize_t i = 0; i < kParams; ++i) {
    g_names[i] = PyUnicode_InternFromString(kNames[i]);
    if (g_names[i] == nullptr) {
      throw py::error_already_set();
    }
  }
  g_defaults[5] = Py_True;
  g_defaults[6] = Py_False;
  g_defaults[7] = PyUnicode_InternFromString("pre");
  g_defaults[8] = Py_None;
  // The descriptor is bound to cls and returned as a new reference, which the wrapper takes over.
  PyObject *method = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), &g_history_bars);
  if (method == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(method);
}

}  // namespace service_source

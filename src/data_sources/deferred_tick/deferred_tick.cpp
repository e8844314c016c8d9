// A tick of the engine whose day fields (open, prev_close, prev_settlement, limit_up,
// limit_down) come from the instrument's day bar of the tick's trading date, asked of the
// engine's data proxy only when one of them is first read: a backtest building many ticks pays
// for no day-bar request it does not use.
#include <pybind11/pybind11.h>

#include "orbisto/imports.hpp"
#include "orbisto/pyclass.hpp"

namespace py = pybind11;

namespace {

// The module's globals (`datetime`, `Environment`), read at each use as Python code reads its
// globals. Held for the life of the process.
PyObject *g_globals = nullptr;
PyObject *g_class = nullptr;

// The cached day bar, under the name Python gives a class-private `__bar`.
constexpr const char *kBarAttr = "_DeferredTick__bar";

py::object global(const char *name) {
  PyObject *value = PyDict_GetItemString(g_globals, name);
  if (value == nullptr) {
    PyErr_SetString(PyExc_NameError, name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

void init(py::object self, py::object instrument, py::object raw_tick, py::object trading_date) {
  py::module_::import("builtins").attr("super")(py::handle(g_class), self).attr("__init__")(instrument, raw_tick);
  self.attr("_trading_date") = trading_date;
  self.attr(kBarAttr) = py::none();
}

// The day bar, fetched on first use for the trading date's last second. An answer of None is
// kept as None, so the next read asks again.
py::object day_bar(py::object self) {
  py::object bar = self.attr(kBarAttr);
  if (!bar.is_none()) {
    return bar;
  }
  py::object dt = global("datetime");
  // combine takes only the date of a datetime given as the trading date
  py::object when = dt.attr("datetime").attr("combine")(self.attr("_trading_date"),
                                                       dt.attr("time")(23, 59, 59));
  py::object env = global("Environment").attr("get_instance")();
  bar = env.attr("data_proxy").attr("get_bar")(self.attr("order_book_id"), when,
                                                py::arg("frequency") = "1d");
  self.attr(kBarAttr) = bar;
  return bar;
}

}  // namespace

PYBIND11_MODULE(deferred_tick, m) {
  m.attr("datetime") = py::module_::import("datetime");
  m.attr("Environment") = orbisto::module_attr("vantor.environment", "Environment");
  py::object tick_object = orbisto::module_attr("vantor.model.tick", "TickObject");
  m.attr("TickObject") = tick_object;
  g_globals = m.attr("__dict__").ptr();
  Py_INCREF(g_globals);

  orbisto::PyClass cls(m, "DeferredTick", py::make_tuple(tick_object),
                       "A tick whose day fields are read from the day bar on first use.");
  g_class = cls.cls().ptr();
  Py_INCREF(g_class);
  cls.def_init(&init, py::arg("instrument"), py::arg("raw_tick"), py::arg("trading_date"))
      .def_property_readonly("_bar", &day_bar);
  for (const char *field : {"open", "prev_close", "prev_settlement", "limit_up", "limit_down"}) {
    cls.def_property_readonly(field, [field](py::object self) {
      return py::getattr(self.attr("_bar"), field);
    });
  }
  cls.finish();
}

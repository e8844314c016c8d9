// MinuteBoard: the price board of minute backtests. During the day it is the engine's bar board;
// from a day's AFTER_TRADING event to the next PRE_BEFORE_TRADING event it answers last prices
// with the close of the instrument's day bar, read once per instrument and day, so that pricing
// the instruments a strategy does not trade loads no intraday data after the close.
//
// The switch is an attribute of the instance (`get_last_price`) set by the listener: the day's
// pricing pays for no test, and the class keeps its own delegating method for every board.
#include <pybind11/pybind11.h>

#include <limits>

#include "orbisto/capi.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/module.hpp"
#include "orbisto/pyclass.hpp"

namespace py = pybind11;

namespace {

PyObject *g_globals = nullptr;  // the module's __dict__
PyObject *g_event = nullptr;    // "EVENT"
PyObject *g_class = nullptr;

// The module's EVENT, read at each use as Python code reads a global.
py::object events() { return orbisto::global(g_globals, g_event); }

// super(MinuteBoard, self)
py::object super_of(py::handle self) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PySuper_Type))(
      py::handle(g_class), self);
}

void init(py::handle self) {
  super_of(self).attr("__init__")();
  // First among the listeners of both events: the listeners registered earlier already price
  // with the function the event brings.
  py::object event = events();
  self.attr("_env").attr("event_bus").attr("prepend_listener")(
      event.attr("PRE_BEFORE_TRADING"), self.attr("_change_get_last_price"));
  self.attr("_env").attr("event_bus").attr("prepend_listener")(
      event.attr("AFTER_TRADING"), self.attr("_change_get_last_price"));
}

void change_get_last_price(py::handle self, py::handle event) {
  py::object event_type = event.attr("event_type");
  py::object kinds = events();
  if (event_type.equal(kinds.attr("PRE_BEFORE_TRADING"))) {
    self.attr("get_last_price") = super_of(self).attr("get_last_price");
  } else if (event_type.equal(kinds.attr("AFTER_TRADING"))) {
    self.attr("last_price_dict") = py::dict();
    self.attr("trading_dt") = event.attr("trading_dt");
    self.attr("get_last_price") = self.attr("get_last_price_from_day_bar");
  }
}

py::object get_last_price(py::handle self, py::handle order_book_id) {
  return super_of(self).attr("get_last_price")(order_book_id);
}

py::object get_last_price_from_day_bar(py::handle self, py::handle order_book_id) {
  py::object res = self.attr("last_price_dict").attr("get")(order_book_id, py::none());
  if (!res.is_none()) {
    return res;
  }
  py::object instrument = self.attr("_env").attr("data_proxy").attr("instruments")(order_book_id);
  // The installed source itself, not the data proxy: its raw day-bar record.
  py::object bar = self.attr("_env").attr("data_source").attr("get_bar")(
      instrument, self.attr("trading_dt"), "1d");
  if (bar.is_none()) {
    // Nothing kept: the next question asks the source again.
    return py::float_(std::numeric_limits<double>::quiet_NaN());
  }
  // The close is the third field of the day-bar record, taken by position.
  res = bar[py::int_(2)];
  self.attr("last_price_dict")[order_book_id] = res;
  return res;
}

}  // namespace

ORBISTO_MODULE(minute_board, m) {
  g_globals = py::object(m.attr("__dict__")).release().ptr();
  g_event = orbisto::interned("EVENT");
  py::object base = orbisto::module_attr("vantor.data.bar_dict_price_board", "BarDictPriceBoard");
  m.attr("BarDictPriceBoard") = base;
  m.attr("EVENT") = orbisto::module_attr("vantor.core.events", "EVENT");

  orbisto::PyClass cls(m, "MinuteBoard", py::make_tuple(base),
                       "For bt.\n"
                       "In the strategy, avoid loading tick data without operating on the object\n"
                       "Using day data instead of tick data to obtain close");
  g_class = py::object(cls.cls()).release().ptr();
  cls.def_fast<&init>("__init__", "(self, /)",
                      "The bar board, switched by PRE_BEFORE_TRADING and AFTER_TRADING, whose "
                      "listeners go first.")
      .def_fast<&change_get_last_price>("_change_get_last_price", "(self, event)",
                                        "Bar pricing from PRE_BEFORE_TRADING, day-bar closes from "
                                        "AFTER_TRADING.")
      .def_fast<&get_last_price>("get_last_price", "(self, order_book_id)", "The bar board's last price.")
      .def_fast<&get_last_price_from_day_bar>("get_last_price_from_day_bar", "(self, order_book_id)",
                                              "The close of the day bar at the latest AFTER_TRADING's "
                                              "trading_dt, read once per instrument; NaN without one.")
      .finish();
}

// The module `tick_quote_board`: the class TickQuoteBoard over the engine's AbstractPriceBoard.
#include "board.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/module.hpp"
#include "orbisto/pyclass.hpp"

namespace tick_quote_board {

// Zeroed until the module initializer below fills it, once; the board's functions read these
// interned names instead of building strings on each call.
Names g_names{};
PyObject *g_globals = nullptr;
PyObject *g_nan = nullptr;
PyObject *g_zero = nullptr;
PyObject *g_five = nullptr;

}  // namespace tick_quote_board

ORBISTO_MODULE(tick_quote_board, m) {
  using namespace tick_quote_board;
  using orbisto::interned;
  // The module attributes set here are what global() finds in the module's __dict__ at each call,
  // so replacing one later changes what the board uses.
  py::object numpy = py::module_::import("numpy");
  m.attr("np") = numpy;
  m.attr("Environment") = orbisto::module_attr("vantor.environment", "Environment");
  // Kept in a local as well, because it becomes the base class of TickQuoteBoard below.
  py::object base = orbisto::module_attr("vantor.interface", "AbstractPriceBoard");
  m.attr("AbstractPriceBoard") = base;
  m.attr("EVENT") = orbisto::module_attr("vantor.core.events", "EVENT");
  m.attr("NANDict") = orbisto::module_attr("vantor.model.bar", "NANDict");
  m.attr("TickObject") = orbisto::module_attr("vantor.model.tick", "TickObject");

  // release() hands each reference to its global, so these objects stay alive after the
  // initializer's locals are gone.
  g_globals = py::object(m.attr("__dict__")).release().ptr();
  g_nan = py::object(numpy.attr("nan")).release().ptr();
  // g_zero serves both as the index of the best level of a depth and as the result when there is
  // no best price.
  g_zero = orbisto::steal(PyLong_FromLong(0)).release().ptr();
  // Compared with total_seconds() only when the age is not an exact timedelta; exact timedeltas
  // are compared in microseconds against the same 5 seconds.
  g_five = orbisto::steal(PyLong_FromLong(5)).release().ptr();
  // Aggregate initialization assigns by position, so this order must match the fields of Names;
  // tick_member holds "TICK" and tick_object holds "TickObject".
  g_names = {interned("_env"), interned("_redis_quotes"), interned("_tick_board"),
             interned("_tick_updated_dt"), interned("_on_tick"), interned("_get_last"),
             interned("tick"), interned("order_book_id"), interned("datetime"),
             interned("calendar_dt"), interned("get_instance"), interned("Environment"),
             interned("event_bus"), interned("prepend_listener"), interned("EVENT"),
             interned("TICK"), interned("data_proxy"), interned("instrument"),
             interned("data_source"), interned("current_snapshot"), interned("get_snapshot"),
             interned("last"), interned("limit_up"), interned("limit_down"), interned("asks"),
             interned("bids"), interned("total_seconds"), interned("TickObject"),
             interned("NANDict")};

  orbisto::PyClass cls(m, "TickQuoteBoard", py::make_tuple(base),
                       "Prices of tick runs: from ticks at most 5 seconds old, else from the "
                       "Redis snapshot; from the data source's tick snapshot in backtests.");
  // Each entry binds a function from board.hpp under its Python name, and finish() completes the
  // class. __init__ looks up self._on_tick to register it, so _on_tick must be defined on the
  // class.
  cls.def_fast<&init>("__init__", "(self, redis_quotes)",
                      "Records every TICK event ahead of the earlier TICK listeners; prices fall back "
                      "on redis_quotes' snapshots (None: the data source's, backtests).")
      .def_fast<&on_tick>("_on_tick", "(self, event)",
                          "Records the event's tick and its datetime under its order_book_id.")
      .def_fast<&get_last>("_get_last", "(self, order_book_id)",
                           "The price record: the recorded tick while at most 5 seconds old, else the "
                           "quote store's snapshot (None when there is none); in backtests the data "
                           "source's tick snapshot or an all-NaN tick.")
      .def_fast<&get_last_price>("get_last_price", "(self, order_book_id)",
                                 "\"last\" of the price record; NaN when there is none.")
      .def_fast<&get_limit_up>("get_limit_up", "(self, order_book_id)",
                               "\"limit_up\" of the price record; NaN when there is none.")
      .def_fast<&get_limit_down>("get_limit_down", "(self, order_book_id)",
                                 "\"limit_down\" of the price record; NaN when there is none.")
      .def_fast<&get_a1>("get_a1", "(self, order_book_id)",
                         "The best ask of the latest recorded tick; 0 when there is none.")
      .def_fast<&get_b1>("get_b1", "(self, order_book_id)",
                         "The best bid of the latest recorded tick; 0 when there is none.")
      .finish();
}

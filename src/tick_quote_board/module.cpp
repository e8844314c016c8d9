// The module `tick_quote_board`: the class TickQuoteBoard over the engine's AbstractPriceBoard.
#include "board.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/module.hpp"
#include "orbisto/pyclass.hpp"

namespace tick_quote_board {

Names g_names{};
PyObject *g_globals = nullptr;
PyObject *g_nan = nullptr;
PyObject *g_zero = nullptr;
PyObject *g_five = nullptr;

namespace {

using orbisto::fast_method;
using orbisto::interned;

// Method tables must outlive the class.
PyMethodDef g_methods[] = {
    fast_method<init>("__init__",
                      "__init__($self, redis_quotes)\n--\n\n"
                      "Records every TICK event ahead of the earlier TICK listeners; prices "
                      "fall back on redis_quotes' snapshots (None: the data source's, "
                      "backtests)."),
    fast_method<on_tick>("_on_tick",
                         "_on_tick($self, event)\n--\n\n"
                         "Records the event's tick and its datetime under its order_book_id."),
    fast_method<get_last>("_get_last",
                          "_get_last($self, order_book_id)\n--\n\n"
                          "The price record: the recorded tick while at most 5 seconds old, "
                          "else the quote store's snapshot (None when there is none); in "
                          "backtests the data source's tick snapshot or an all-NaN tick."),
    fast_method<get_last_price>("get_last_price",
                                "get_last_price($self, order_book_id)\n--\n\n"
                                "\"last\" of the price record; NaN when there is none."),
    fast_method<get_limit_up>("get_limit_up",
                              "get_limit_up($self, order_book_id)\n--\n\n"
                              "\"limit_up\" of the price record; NaN when there is none."),
    fast_method<get_limit_down>("get_limit_down",
                                "get_limit_down($self, order_book_id)\n--\n\n"
                                "\"limit_down\" of the price record; NaN when there is none."),
    fast_method<get_a1>("get_a1",
                        "get_a1($self, order_book_id)\n--\n\n"
                        "The best ask of the latest recorded tick; 0 when there is none."),
    fast_method<get_b1>("get_b1",
                        "get_b1($self, order_book_id)\n--\n\n"
                        "The best bid of the latest recorded tick; 0 when there is none."),
};

}  // namespace
}  // namespace tick_quote_board

ORBISTO_MODULE(tick_quote_board, m) {
  using namespace tick_quote_board;
  py::object numpy = py::module_::import("numpy");
  m.attr("np") = numpy;
  m.attr("Environment") = orbisto::module_attr("vantor.environment", "Environment");
  py::object base = orbisto::module_attr("vantor.interface", "AbstractPriceBoard");
  m.attr("AbstractPriceBoard") = base;
  m.attr("EVENT") = orbisto::module_attr("vantor.core.events", "EVENT");
  m.attr("NANDict") = orbisto::module_attr("vantor.model.bar", "NANDict");
  m.attr("TickObject") = orbisto::module_attr("vantor.model.tick", "TickObject");

  g_globals = py::object(m.attr("__dict__")).release().ptr();
  g_nan = py::object(numpy.attr("nan")).release().ptr();
  g_zero = orbisto::steal(PyLong_FromLong(0)).release().ptr();
  g_five = orbisto::steal(PyLong_FromLong(5)).release().ptr();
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
  auto *type = reinterpret_cast<PyTypeObject *>(cls.cls().ptr());
  for (PyMethodDef &def : g_methods) {
    auto descr = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &def));
    if (!descr) {
      throw py::error_already_set();
    }
    cls.attr(def.ml_name, descr);
  }
  cls.finish();
}

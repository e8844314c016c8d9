// SnapshotBoard: the price board of minute runs that are not backtests. The last price is the
// instrument's latest snapshot, asked of the engine's data proxy at every question (in these runs
// the paper-trading source reads it from Redis), the limits come from the engine's current bar,
// and there is no order-book depth. Nothing is kept between questions.
#include <pybind11/pybind11.h>

#include "orbisto/imports.hpp"
#include "orbisto/module.hpp"
#include "orbisto/pyclass.hpp"

namespace py = pybind11;

namespace {

PyObject *g_nan = nullptr;  // numpy.nan

py::object nan() { return py::reinterpret_borrow<py::object>(g_nan); }

void init(py::handle self, py::handle env) { self.attr("_env") = env; }

py::object get_last_price(py::handle self, py::handle order_book_id) {
  py::object env = self.attr("_env");
  // Always "1m", whatever the run's frequency, at the calendar time of the question.
  py::object snapshot =
      env.attr("data_proxy").attr("current_snapshot")(order_book_id, "1m", env.attr("calendar_dt"));
  if (snapshot.is_none()) {
    return nan();
  }
  return snapshot.attr("last");
}

py::object get_a1(py::handle, py::handle) { return nan(); }

py::object get_b1(py::handle, py::handle) { return nan(); }

py::object get_limit_down(py::handle self, py::handle order_book_id) {
  return self.attr("_env").attr("get_bar")(order_book_id).attr("limit_down");
}

py::object get_limit_up(py::handle self, py::handle order_book_id) {
  return self.attr("_env").attr("get_bar")(order_book_id).attr("limit_up");
}

}  // namespace

ORBISTO_MODULE(snapshot_board, m) {
  py::object numpy = py::module_::import("numpy");
  m.attr("np") = numpy;
  py::object base = orbisto::module_attr("vantor.interface", "AbstractPriceBoard");
  m.attr("AbstractPriceBoard") = base;
  g_nan = py::object(numpy.attr("nan")).release().ptr();

  orbisto::PyClass cls(m, "SnapshotBoard", py::make_tuple(base),
                       "Prices of minute runs that are not backtests: the last price from the "
                       "instrument's latest snapshot, the limits from the current bar, no best "
                       "ask or bid.");
  cls.def_fast<&init>("__init__", "(self, env)", "Keeps env; nothing else.")
      .def_fast<&get_last_price>("get_last_price", "(self, order_book_id)",
                                 "\"last\" of the current snapshot; NaN without one.")
      .def_fast<&get_a1>("get_a1", "(self, order_book_id)", "NaN: no depth.")
      .def_fast<&get_b1>("get_b1", "(self, order_book_id)", "NaN: no depth.")
      .def_fast<&get_limit_down>("get_limit_down", "(self, order_book_id)",
                                 "limit_down of the engine's current bar.")
      .def_fast<&get_limit_up>("get_limit_up", "(self, order_book_id)",
                               "limit_up of the engine's current bar.")
      .finish();
}

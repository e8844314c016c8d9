// SnapshotBoard: the price board of minute runs that are not backtests. The last price is the
// instrument's latest snapshot, asked of the engine's data proxy at every question (in these runs
// the paper-trading source reads it from Redis), the limits come from the engine's current bar,
// and there is no order-book depth. Nothing is kept between questions.
#include <pybind11/pybind11.h>

#include "orbisto/imports.hpp"
#include "orbisto/module.hpp"
#include "orbisto/pyclass.hpp"
#include "../tick_quote_board/python_call.hpp"

#include <iterator>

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

using python_call::Signature;
using python_call::run_method;

const Signature<1> kInit{"SnapshotBoard.__init__", {"env"}, 1, true};
const Signature<1> kLastPrice{"SnapshotBoard.get_last_price", {"order_book_id"}, 1, true};
const Signature<1> kA1{"SnapshotBoard.get_a1", {"order_book_id"}, 1, true};
const Signature<1> kB1{"SnapshotBoard.get_b1", {"order_book_id"}, 1, true};
const Signature<1> kLimitDown{"SnapshotBoard.get_limit_down", {"order_book_id"}, 1, true};
const Signature<1> kLimitUp{"SnapshotBoard.get_limit_up", {"order_book_id"}, 1, true};

PyObject *init_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return run_method(kInit, self, args, nargs, kwnames, &init);
}
PyObject *last_price_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return run_method(kLastPrice, self, args, nargs, kwnames, &get_last_price);
}
PyObject *a1_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return run_method(kA1, self, args, nargs, kwnames, &get_a1);
}
PyObject *b1_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return run_method(kB1, self, args, nargs, kwnames, &get_b1);
}
PyObject *limit_down_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return run_method(kLimitDown, self, args, nargs, kwnames, &get_limit_down);
}
PyObject *limit_up_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return run_method(kLimitUp, self, args, nargs, kwnames, &get_limit_up);
}

using orbisto::fast_method;

// Method tables must outlive the class; in class order.
PyMethodDef g_methods[] = {
    fast_method<init_method>("__init__", "__init__($self, env)\n--\n\nKeeps env; nothing else."),
    fast_method<last_price_method>("get_last_price",
                                   "get_last_price($self, order_book_id)\n--\n\n"
                                   "\"last\" of the current snapshot; NaN without one."),
    fast_method<a1_method>("get_a1", "get_a1($self, order_book_id)\n--\n\nNaN: no depth."),
    fast_method<b1_method>("get_b1", "get_b1($self, order_book_id)\n--\n\nNaN: no depth."),
    fast_method<limit_down_method>("get_limit_down",
                                   "get_limit_down($self, order_book_id)\n--\n\n"
                                   "limit_down of the engine's current bar."),
    fast_method<limit_up_method>("get_limit_up",
                                 "get_limit_up($self, order_book_id)\n--\n\n"
                                 "limit_up of the engine's current bar."),
};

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
  python_call::add_methods(cls.cls(), g_methods, std::size(g_methods));
  cls.finish();
}

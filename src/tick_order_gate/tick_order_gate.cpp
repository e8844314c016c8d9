// TickOrderGate: the front-end validator of tick paper trading. A stock order (type "CS") of
// the two stock exchanges is refused outside 09:30-11:30 and 13:00-15:00 on the engine's
// calendar clock (starts included, ends excluded), and for ".XSHE" also from 14:47 to 15:00.
// Every other order and every cancellation passes.
#include <pybind11/pybind11.h>

#include "orbisto/capi.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/module.hpp"
#include "orbisto/pyclass.hpp"

namespace py = pybind11;

namespace {

PyObject *g_globals = nullptr;    // the module's __dict__
PyObject *g_translate = nullptr;  // "_"

// The bounds of the windows, as datetime.time values.
struct Bounds {
  PyObject *morning_start, *morning_end, *afternoon_start, *afternoon_end, *late_start;
};
Bounds g_bounds{};

py::object bound(PyObject *time) { return py::reinterpret_borrow<py::object>(time); }

void init(py::object self, py::object env) { self.attr("_env") = env; }

py::object validate_submission(py::object self, py::object order, py::object /*account*/) {
  py::object order_book_id = order.attr("order_book_id");
  py::object env = self.attr("_env");
  py::object instrument = env.attr("data_proxy").attr("instruments")(order_book_id);
  if (!py::object(instrument.attr("type")).equal(py::str("CS"))) {
    return py::none();
  }
  py::object calendar_dt = env.attr("calendar_dt");
  if (!order_book_id.attr("endswith")(".XSHE").cast<bool>() &&
      !order_book_id.attr("endswith")(".XSHG").cast<bool>()) {
    return py::none();
  }
  py::object t = calendar_dt.attr("time")();
  const bool in_morning = bound(g_bounds.morning_start) <= t && t < bound(g_bounds.morning_end);
  const bool in_afternoon = bound(g_bounds.afternoon_start) <= t && t < bound(g_bounds.afternoon_end);
  bool refused = !in_morning && !in_afternoon;
  if (!refused && order_book_id.attr("endswith")(".XSHE").cast<bool>()) {
    refused = bound(g_bounds.late_start) <= t && t <= bound(g_bounds.afternoon_end);
  }
  if (!refused) {
    return py::none();
  }
  // Translated before it is filled; the engine's `_` is read at each refusal.
  py::object translate = orbisto::global(g_globals, g_translate);
  py::object reason = translate("Not supported trading period for {order_book_id} on {date}");
  return reason.attr("format")(py::arg("order_book_id") = order_book_id,
                               py::arg("date") = env.attr("trading_dt"));
}

py::object validate_cancellation(py::object, py::object, py::object) { return py::none(); }

}  // namespace

ORBISTO_MODULE(tick_order_gate, m) {
  g_globals = py::object(m.attr("__dict__")).release().ptr();
  g_translate = orbisto::interned("_");
  py::object datetime = py::module_::import("datetime");
  m.attr("datetime") = datetime;
  m.attr("Optional") = orbisto::module_attr("typing", "Optional");
  py::object base = orbisto::module_attr("vantor.interface", "AbstractFrontendValidator");
  m.attr("AbstractFrontendValidator") = base;
  m.attr("Order") = orbisto::module_attr("vantor.model.order", "Order");
  m.attr("Account") = orbisto::module_attr("vantor.portfolio.account", "Account");
  m.attr("_") = orbisto::module_attr("vantor.utils.i18n", "gettext");

  py::object time = datetime.attr("time");
  g_bounds = {time(9, 30).release().ptr(), time(11, 30).release().ptr(),
              time(13, 0).release().ptr(), time(15, 0).release().ptr(),
              time(14, 47).release().ptr()};

  orbisto::PyClass(m, "TickOrderGate", py::make_tuple(base),
                   "Refuses stock orders outside the stock trading hours in tick paper trading.")
      .def_init(&init, py::arg("env"))
      .def("validate_submission", &validate_submission, py::arg("order"),
           py::arg("account") = py::none())
      .def("validate_cancellation", &validate_cancellation, py::arg("order"),
           py::arg("account") = py::none())
      .finish();
}

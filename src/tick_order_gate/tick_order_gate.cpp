// TickOrderGate: the front-end validator of tick paper trading. A stock order (type "CS") of
// the two stock exchanges is refused outside 09:30-11:30 and 13:00-15:00 on the engine's
// calendar clock (starts included, ends excluded), and for ".XSHE" also from 14:47 to 15:00.
// Every other order and every cancellation passes.
#include <pybind11/pybind11.h>

#include "orbisto/capi.hpp"
#include "orbisto/convert.hpp"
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

PyObject *g_endswith = nullptr;  // "endswith"
PyObject *g_xshe = nullptr;      // ".XSHE"
PyObject *g_xshg = nullptr;      // ".XSHG"
PyObject *g_stock = nullptr;     // "CS"

// `a op b` as an if-test reads it: the comparison's own result, then its truth, each error
// passed on as Python passes it.
bool compare(PyObject *a, PyObject *b, int op) {
  return orbisto::truth(orbisto::steal(PyObject_RichCompare(a, b, op)));
}

// `start <= t < end`.
bool within(PyObject *start, PyObject *t, PyObject *end) {
  return compare(start, t, Py_LE) && compare(t, end, Py_LT);
}

// `order_book_id.endswith(suffix)`, as an if-test reads it.
bool ends_with(const py::object &order_book_id, PyObject *suffix) {
  return orbisto::truth(orbisto::call_method(order_book_id.ptr(), g_endswith, suffix));
}

void init(py::object self, py::object env) { self.attr("_env") = env; }

py::object validate_submission(py::object self, py::object order, py::object /*account*/) {
  py::object order_book_id = order.attr("order_book_id");
  py::object env = self.attr("_env");
  py::object instrument = env.attr("data_proxy").attr("instruments")(order_book_id);
  if (compare(py::object(instrument.attr("type")).ptr(), g_stock, Py_NE)) {
    return py::none();
  }
  py::object calendar_dt = env.attr("calendar_dt");
  if (!ends_with(order_book_id, g_xshe) && !ends_with(order_book_id, g_xshg)) {
    return py::none();
  }
  py::object t = calendar_dt.attr("time")();
  bool refused = !within(g_bounds.morning_start, t.ptr(), g_bounds.morning_end) &&
                 !within(g_bounds.afternoon_start, t.ptr(), g_bounds.afternoon_end);
  if (!refused && ends_with(order_book_id, g_xshe)) {
    refused = compare(g_bounds.late_start, t.ptr(), Py_LE) &&
              compare(t.ptr(), g_bounds.afternoon_end, Py_LE);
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
  g_endswith = orbisto::interned("endswith");
  g_xshe = orbisto::interned(".XSHE");
  g_xshg = orbisto::interned(".XSHG");
  g_stock = orbisto::interned("CS");
  py::object datetime = py::module_::import("datetime");
  m.attr("datetime") = datetime;
  py::object optional = orbisto::module_attr("typing", "Optional");
  m.attr("Optional") = optional;
  py::object base = orbisto::module_attr("vantor.interface", "AbstractFrontendValidator");
  m.attr("AbstractFrontendValidator") = base;
  py::object order = orbisto::module_attr("vantor.model.order", "Order");
  py::object account = orbisto::module_attr("vantor.portfolio.account", "Account");
  m.attr("Order") = order;
  m.attr("Account") = account;
  m.attr("_") = orbisto::module_attr("vantor.utils.i18n", "gettext");

  py::object time = datetime.attr("time");
  g_bounds = {time(9, 30).release().ptr(), time(11, 30).release().ptr(),
              time(13, 0).release().ptr(), time(15, 0).release().ptr(),
              time(14, 47).release().ptr()};

  // The annotations of both checks: (order: Order, account: Optional[Account] = None)
  // -> Optional[str].
  py::dict annotations;
  annotations["order"] = order;
  annotations["account"] = optional[account];
  annotations["return"] = optional[py::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type))];

  orbisto::PyClass(m, "TickOrderGate", py::make_tuple(base),
                   "Refuses stock orders outside the stock trading hours in tick paper trading.")
      .def_init(&init, py::arg("env"))
      .def("validate_submission", &validate_submission, py::arg("order"),
           py::arg("account") = py::none())
      .annotate("validate_submission", annotations)
      .def("validate_cancellation", &validate_cancellation, py::arg("order"),
           py::arg("account") = py::none())
      .annotate("validate_cancellation", annotations)
      .finish();
}

// Suspension and ST flags, the tick size, the id check shared by the constructor, and the
// emptiness test of a data-service answer.
#include "orbisto/convert.hpp"
#include "service_source.hpp"

namespace service_source {
namespace {

// Builds a list of n False values, one flag per asked date. py::list(n) leaves every slot unset,
// so each is filled here before the list is returned. PyList_SET_ITEM takes over the reference it
// is given, which is why the bool is released rather than kept.
py::list false_flags(py::ssize_t n) {
  py::list flags(n);
  for (py::ssize_t i = 0; i < n; ++i) {
    PyList_SET_ITEM(flags.ptr(), i, py::bool_(false).release().ptr());
  }
  return flags;
}

// Passes a str through unchanged and turns any other value into str(value), so the service is
// always sent dates as text.
py::object as_text(py::object value) {
  return py::isinstance<py::str>(value) ? value : py::str(value);
}

}  // namespace

// Treats a None answer, or one whose `empty` attribute is truthy, as no data. That covers a frame
// or series with no rows.
bool none_or_empty(const py::object &answer) {
  return answer.is_none() || orbisto::truth(answer.attr(names().empty));
}

// Asks the service for one id's flags over its whole history, then keeps only that id's column.
// The module memoises this as _is_suspended (128 entries), and the cache is cleared before each
// trading day.
py::object is_suspended_series(py::object order_book_id) {
  py::object table = client("is_suspended")(order_book_id);
  return table[order_book_id];
}

py::object get_tick_size(py::object order_book_id) {
  return client("instruments")(order_book_id).attr("tick_size")();
}

// True only for a str of at least one character; any other type, or "", is rejected.
bool is_valid_order_book_ie(py::handle order_book_id) {
  return PyUnicode_Check(order_book_id.ptr()) && PyUnicode_GET_LENGTH(order_book_id.ptr()) > 0;
}

py::object is_st_stock(py::object /*self*/, py::object order_book_id, py::object dates) {
  py::ssize_t n = py::len(dates);
  // A single date goes to the one-date call, and its answer is wrapped in a one-element list.
  // Longer inputs are asked as one span from the first date to the last.
  if (n == 1) {
    py::list one;
    one.append(client("_is_st_stock")(order_book_id, dates[py::int_(0)]));
    return std::move(one);
  }
  py::object answer =
      client("is_st_stock")(order_book_id, dates[py::int_(0)], dates[py::int_(-1)]);
  if (none_or_empty(answer)) {
    return false_flags(n);
  }
  return answer.attr("values");
}

py::object is_suspended(py::object /*self*/, py::object order_book_id, py::object dates) {
  py::object instrument = engine_env().attr("get_instrument")(order_book_id);
  // Only instruments of type "CS" are looked up; every other type answers one False per date.
  if (!py::object(instrument.attr("type")).equal(py::str("CS"))) {
    return false_flags(py::len(dates));
  }
  // Only the first and last entries are sent, so they are taken as the bounds of the span.
  py::object first = as_text(dates[py::int_(0)]);
  py::object last = as_text(dates[py::int_(-1)]);
  py::object answer = py::none();
  try {
    answer = client("is_suspended")(order_book_id, first, last);
  } catch (py::error_already_set &e) {
    // The service refuses some spans with ValueError: that is no answer, not a failure.
    if (!e.matches(PyExc_ValueError)) {
      throw;
    }
    answer = py::none();
  }
  if (none_or_empty(answer)) {
    return false_flags(py::len(dates));
  }
  return py::object(answer[order_book_id]).attr("values");
}

}  // namespace service_source

// Construction, the dominant alias of continuous futures, the today filter and the current-day
// quotes (current bar, snapshot, opening auction, settlement price) read from Redis.
#include <limits>

#include "live_sim_source.hpp"
#include "orbisto/convert.hpp"
#include "orbisto/errors.hpp"

namespace live_sim_source {
namespace {

// The Redis quote reader stored by init; every current-day read in this file goes through it.
py::object quotes(py::handle self) { return self.attr(names().redis_quotes); }

// Python equality of the two objects. A comparison that raises is passed on as a C++ exception
// rather than read as unequal.
bool equals(py::handle value, py::handle expected) {
  int same = PyObject_RichCompareBool(value.ptr(), expected.ptr(), Py_EQ);
  if (same < 0) {
    throw py::error_already_set();
  }
  return same == 1;
}

// The value get_settle_price answers with when no Redis id can be formed for the instrument.
py::object nan() { return py::float_(std::numeric_limits<double>::quiet_NaN()); }

}  // namespace

std::int64_t int_of(py::handle value) { return orbisto::as_int64(value); }

// The date number YYYYMMDD built from a date-like object's fields. For example, year 2024, month
// 3, day 5 gives 2024·10000 + 3·100 + 5 = 20240305, the form compared with futures records'
// trading_date.
std::int64_t date_number_of(py::handle day) {
  return int_of(day.attr("year")) * 10000 + int_of(day.attr("month")) * 100 +
         int_of(day.attr("day"));
}

// Item lookup that raises on any failure, a missing key included; optional_member is the variant
// for keys that may be absent.
py::object member(py::handle record, py::handle key) {
  PyObject *value = PyObject_GetItem(record.ptr(), key.ptr());
  if (value == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

// Returns an empty object, not None, when the key is absent. An exact dict is searched without
// raising KeyError, while any other mapping has only its KeyError cleared. Every other error
// propagates.
py::object optional_member(py::handle record, py::handle key) {
  PyObject *value;
  if (PyDict_CheckExact(record.ptr())) {
    value = PyDict_GetItemWithError(record.ptr(), key.ptr());
    if (value == nullptr) {
      if (PyErr_Occurred()) {
        throw py::error_already_set();
      }
      return py::object();
    }
    return py::reinterpret_borrow<py::object>(value);
  }
  value = PyObject_GetItem(record.ptr(), key.ptr());
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(value);
}

bool is_future(py::handle instrument) {
  return equals(instrument.attr(names().type), names().future);
}

// Only futures can be aliases, and an alias is an id ending in "88". PyUnicode_Tailmatch with
// direction 1 tests the suffix; an id that is not a str is asked through its own endswith.
bool is_alias(py::handle instrument) {
  if (!is_future(instrument)) {
    return false;
  }
  py::object id = instrument.attr(names().order_book_id);
  if (PyUnicode_Check(id.ptr())) {
    Py_ssize_t tail = PyUnicode_Tailmatch(id.ptr(), py::str("88").ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (tail < 0) {
      throw py::error_already_set();
    }
    return tail == 1;
  }
  return orbisto::truth(id.attr("endswith")("88"));
}

// An alias resolves to the dominant contract for `when`, which may be None. Callers read a None id
// as no data.
py::object redis_id(py::handle self, py::handle instrument, py::handle when) {
  if (is_alias(instrument)) {
    return self.attr(names().dominant_future)(instrument.attr(names().underlying_symbol), when);
  }
  return instrument.attr(names().order_book_id);
}

// Builds its own ServiceSource and keeps it with the two given objects. The four named methods are
// then bound straight to that source, so calls to them skip this class.
void init(py::object self, py::object redis_quotes, py::object future_info) {
  py::object source = this_module().attr("ServiceSource")();
  self.attr(names().lumeq_source) = source;
  self.attr(names().redis_quotes) = redis_quotes;
  self.attr(names().future_info) = future_info;
  // These answer in place of the interface's own operations, as the owned source's.
  for (const char *name : {"is_st_stock", "is_suspended", "get_instruments", "get_trading_calendars"}) {
    self.attr(name) = source.attr(name);
  }
}

// Calls the owned source's method of that name with the positional arguments unpacked.
py::object forward(py::handle self, const char *name, py::tuple args) {
  py::object source = self.attr(names().lumeq_source);
  return source.attr(name)(*args);
}

// Only a pandas Series with exactly one entry yields a contract. Anything else, an empty series
// included, gives None.
py::object dominant_future(py::object /*self*/, py::object underlying_symbol, py::object date) {
  py::object answer = engine("lumeqc", "get_dominant_future")(underlying_symbol, date, date);
  py::object series = engine("pandas", "Series");
  if (!py::isinstance(answer, series) || py::len(answer) != 1) {
    return py::none();
  }
  return answer.attr("iloc")[py::int_(0)];
}

// Stocks keep records stamped on or after dt's midnight, while futures keep records whose
// trading_date equals dt's futures trading day. The order of the input is preserved.
py::list filter_out(py::object self, py::object instrument, py::object dt, py::object bars) {
  // Walked as Python walks it: the iterator holds each record while its own code runs.
  py::list kept;
  if (!is_future(instrument)) {
    // A record of today is stamped at or after 00:00:00 of dt's calendar date.
    py::object midnight = dt.attr("replace")(py::arg("hour") = 0, py::arg("minute") = 0,
                                             py::arg("second") = 0);
    py::object day_start = engine("vantor.utils.datetime_func", "convert_dt_to_int")(midnight);
    // Compared in C++ when the day start is an integer that fits, by the host otherwise.
    int start_overflow = 1;
    std::int64_t start = 0;
    if (PyLong_Check(day_start.ptr())) {
      start = PyLong_AsLongLongAndOverflow(day_start.ptr(), &start_overflow);
      if (start == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
      }
    }
    const bool small = start_overflow == 0;
    for (py::handle record : bars) {
      py::object value = member(record, names().datetime);
      bool today;
      if (small && PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        // A positive overflow means the value exceeds int64 and so lies above any start that fits;
        // a negative overflow lies below it.
        today = overflow > 0 || (overflow == 0 && n >= start);
      } else {
        int ge = PyObject_RichCompareBool(value.ptr(), day_start.ptr(), Py_GE);
        if (ge < 0) {
          throw py::error_already_set();
        }
        today = ge == 1;
      }
      if (today) {
        kept.append(record);
      }
    }
    return kept;
  }
  // Futures: records of the evening before carry today's trading day.
  py::object trading_day = self.attr(names().lumeq_source).attr(names().get_future_trading_date)(dt);
  const std::int64_t wanted = date_number_of(trading_day);
  py::int_ wanted_obj(wanted);
  for (py::handle record : bars) {
    py::object value = member(record, names().trading_date);
    bool today;
    if (PyLong_CheckExact(value.ptr())) {
      int overflow = 0;
      long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
      // An int too large for int64 can never equal the date number, so an overflow counts as not
      // today.
      today = overflow == 0 && n == wanted;
    } else {
      today = equals(value, wanted_obj);
    }
    if (today) {
      kept.append(record);
    }
  }
  return kept;
}

py::object current_snapshot(py::object self, py::object instrument, py::object /*frequency*/,
                            py::object dt) {
  // The answer is None when there is no id or no snapshot; otherwise the raw snapshot is wrapped
  // in a TickObject for the instrument.
  py::object id = redis_id(self, instrument, dt);
  if (id.is_none()) {
    return id;
  }
  py::object snapshot = quotes(self).attr("get_snapshot")(id);
  if (snapshot.is_none()) {
    return snapshot;
  }
  return engine("vantor.model.tick", "TickObject")(instrument, snapshot);
}

py::object get_bar(py::object self, py::object instrument, py::object dt, py::object frequency) {
  // Daily bars are refused outright. A minute bar is returned only when it is non-empty and its
  // datetime, once converted, is at or after dt, so a stale bar reads as None.
  if (equals(frequency, py::str("1d"))) {
    orbisto::raise(PyExc_RuntimeError, "get current day bar in pt");
  }
  py::object id = redis_id(self, instrument, dt);
  if (id.is_none()) {
    return id;
  }
  py::object bar = quotes(self).attr("get_current_bar")(id);
  if (bar.is_none() || !orbisto::truth(bar)) {
    return py::none();
  }
  py::object stamped =
      engine("vantor.utils.datetime_func", "convert_int_to_datetime")(member(bar, names().datetime));
  int fresh = PyObject_RichCompareBool(stamped.ptr(), dt.ptr(), Py_GE);
  if (fresh < 0) {
    throw py::error_already_set();
  }
  return fresh == 1 ? bar : py::none();
}

py::object get_open_auction_bar(py::object self, py::object instrument, py::object dt) {
  // The engine's configured base frequency is passed along, although current_snapshot ignores it.
  // Each attribute named in OPEN_AUCTION_BAR_FIELDS is then copied into a plain dict.
  py::object frequency = engine_env().attr("config").attr("base").attr("frequency");
  py::object snapshot = current_snapshot(self, instrument, frequency, dt);
  if (snapshot.is_none()) {
    return snapshot;
  }
  py::dict bar;
  for (py::handle name : orbisto::tuple_of(self.attr("OPEN_AUCTION_BAR_FIELDS"))) {
    bar[name] = snapshot.attr(name);
  }
  return std::move(bar);
}

py::object get_settle_price(py::object self, py::object instrument, py::object date) {
  py::object id = redis_id(self, instrument, date);
  if (id.is_none()) {
    return nan();
  }
  return quotes(self).attr("get_settle_price")(id);
}

// A configured entry for the underlying symbol wins. Only a KeyError falls back to the owned
// source; any other lookup error propagates.
py::object get_commission_info(py::object self, py::object instrument) {
  py::object configured = self.attr(names().future_info);
  py::object symbol = instrument.attr(names().underlying_symbol);
  PyObject *entry = PyObject_GetItem(configured.ptr(), symbol.ptr());
  if (entry != nullptr) {
    return py::reinterpret_steal<py::object>(entry);
  }
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
    throw py::error_already_set();
  }
  PyErr_Clear();
  return self.attr(names().lumeq_source).attr("get_commission_info")(instrument);
}

// A fixed range, the same for every frequency, from 2005-01-04 up to the largest date.
py::object available_data_range(py::object /*self*/, py::object /*frequency*/) {
  py::object date = engine("datetime", "date");
  return py::make_tuple(date(2005, 1, 4), date.attr("max"));
}

}  // namespace live_sim_source

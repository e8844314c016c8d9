// The minute-bar cache: one entry per (order_book_id, day, adjust_type) holding the day's
// one-minute service bar array, or None when the service has no bars for it; and the bulk
// prefetch that fills many missing days with one service query.
//
// A day on or after the engine's current trading date is never stored: the service may not
// have all of its bars yet, and an entry would be served for good once the day is history.
#include <map>
#include <unordered_set>

#include "orbisto/convert.hpp"
#include "service_source.hpp"

namespace service_source {
namespace {

py::object cache_key(py::handle order_book_id, py::handle day, py::handle adjust_type) {
  PyObject *key = PyTuple_Pack(3, order_book_id.ptr(), day.ptr(), adjust_type.ptr());
  if (key == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(key);
}

}  // namespace

std::int64_t StoreLimit::get() {
  if (!known) {
    py::object trading_dt = engine_env().attr("trading_dt");
    // Before the run has a trading date there is no unfinished day to keep out.
    first_unstorable_ns = trading_dt.is_none() ? INT64_MAX : floor_day(to_ns(trading_dt));
    known = true;
  }
  return first_unstorable_ns;
}

py::object minute_bars_of_day(py::handle /*self*/, py::handle cache, py::handle order_book_id,
                              py::handle day, std::int64_t day_ns, py::handle adjust_type,
                              StoreLimit &limit) {
  py::object key = cache_key(order_book_id, day, adjust_type);
  PyObject *held = PyObject_GetItem(cache.ptr(), key.ptr());
  if (held != nullptr) {
    return py::reinterpret_steal<py::object>(held);
  }
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
    throw py::error_already_set();
  }
  PyErr_Clear();

  py::object answer = client("get_price")(order_book_id, day, day, py::arg("frequency") = "1m",
                                          py::arg("adjust_type") = adjust_type);
  py::object bars = py::none();
  if (!none_or_empty(answer)) {
    bars = ndarray_from_df(answer.attr("droplevel")(0), py::none());
  }
  if (day_ns < limit.get()) {
    if (PyObject_SetItem(cache.ptr(), key.ptr(), bars.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  return bars;
}

py::object get_minute_bars_of_day(py::object self, py::object order_book_id, py::object day,
                                  py::object adjust_type) {
  StoreLimit limit;
  return minute_bars_of_day(self, self.attr("_minute_bar_cache"), order_book_id, day,
                            floor_day(to_ns(day)), adjust_type, limit);
}

namespace {

// Days given as a list by a caller of _prepare_for.
struct DayList {
  std::vector<py::object> days;
  std::vector<std::int64_t> ns;
  std::size_t count() const { return days.size(); }
  py::handle day(std::size_t i) const { return days[i]; }
  std::int64_t day_ns(std::size_t i) const { return ns[i]; }
};

// `held`, when given, receives the entry of each day that is held (null for the others), so
// that a history walking the same days need not look them up again.
template <typename Days>
void prepare(py::handle self, py::handle instrument, py::handle order_book_id, py::handle cache,
             const Days &days, py::handle adjust_type, StoreLimit &limit,
             std::vector<py::object> *held) {
  const std::size_t count = days.count();
  if (held != nullptr) {
    held->assign(count, py::object());
  }
  if (count < 3) {
    return;  // fewer days than the 3 missing ones a bulk query needs
  }
  // Days that can be stored and are not held yet. Reading a held entry counts as a use.
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < count; ++i) {
    py::object key = cache_key(order_book_id, days.day(i), adjust_type);
    PyObject *entry = PyObject_GetItem(cache.ptr(), key.ptr());
    if (entry != nullptr) {
      if (held != nullptr) {
        (*held)[i] = py::reinterpret_steal<py::object>(entry);
      } else {
        Py_DECREF(entry);
      }
      continue;
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    if (floor_day(days.day_ns(i)) < limit.get()) {
      missing.push_back(i);
    }
  }
  const double n_missing = static_cast<double>(missing.size());
  if (missing.size() < 3 || n_missing / static_cast<double>(count) < 0.2) {
    return;
  }
  py::handle first = days.day(missing.front());
  py::handle last = days.day(missing.back());
  double span = static_cast<double>(py::len(self.attr("get_trading_dates")(first, last)));
  if (span / n_missing > 2) {
    return;
  }

  py::object frame = client("get_price")(order_book_id, first, last, py::arg("frequency") = "1m",
                                         py::arg("adjust_type") = adjust_type);
  if (none_or_empty(frame)) {
    return;
  }
  frame = frame.attr("droplevel")(0);
  py::object all_bars = ndarray_from_df(frame, py::none());
  const bool has_objects = orbisto::truth(all_bars.attr("dtype").attr("hasobject"));

  // A future's night bars belong to the trading day in their `trading_date`.
  bool future = py::object(instrument.attr("type")).equal(py::str("Future"));
  std::vector<std::int64_t> row_ns =
      values_ns(future ? py::object(frame[py::str("trading_date")]) : py::object(frame.attr("index")));
  std::map<std::int64_t, std::vector<std::int64_t>> rows_by_day;
  for (std::size_t r = 0; r < row_ns.size(); ++r) {
    if (row_ns[r] != kNaT) {
      rows_by_day[floor_day(row_ns[r])].push_back(static_cast<std::int64_t>(r));
    }
  }
  std::unordered_set<std::int64_t> wanted;
  for (std::size_t i : missing) {
    wanted.insert(floor_day(days.day_ns(i)));
  }
  for (auto &[day_ns, rows] : rows_by_day) {
    if (wanted.count(day_ns) == 0) {
      continue;  // held already, or outside the asked days
    }
    py::object key = cache_key(order_book_id, timestamp_of_day(day_ns), adjust_type);
    if (PyObject_SetItem(cache.ptr(), key.ptr(), gather_rows(all_bars, rows, has_objects).ptr()) != 0) {
      throw py::error_already_set();
    }
  }
}

}  // namespace

void prepare_days(py::handle self, py::handle instrument, py::handle order_book_id,
                  py::handle cache, const DaySpan &dates, py::handle adjust_type,
                  StoreLimit &limit, std::vector<py::object> *held) {
  prepare(self, instrument, order_book_id, cache, dates, adjust_type, limit, held);
}

void prepare_for(py::object self, py::object instrument, py::object dates,
                 py::object adjust_type) {
  DayList days;
  for (py::handle day : orbisto::tuple_of(dates)) {
    days.days.push_back(py::reinterpret_borrow<py::object>(day));
    days.ns.push_back(to_ns(day));
  }
  StoreLimit limit;
  prepare(self, instrument, instrument.attr(names().order_book_id),
          self.attr(names().minute_bar_cache), days, adjust_type, limit, nullptr);
}

}  // namespace service_source

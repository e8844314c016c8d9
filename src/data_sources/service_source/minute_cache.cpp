// The minute-bar cache: one entry per (order_book_id, day, adjust_type) holding the day's
// one-minute service bar array, or None when the service has no bars for it; and the bulk
// prefetch that fills many missing days with one service query.
//
// A day on or after the engine's current trading date is never stored: the service may not
// have all of its bars yet, and an entry would be served for good once the day is history.
#include <map>
#include <unordered_set>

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

bool none_or_empty(const py::object &answer) {
  return answer.is_none() || py::object(answer.attr("empty")).cast<bool>();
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

void prepare(py::handle self, py::handle instrument, const std::vector<py::object> &days,
             const std::vector<std::int64_t> &days_ns, py::handle adjust_type,
             StoreLimit &limit) {
  if (days.empty()) {
    return;
  }
  py::object order_book_id = instrument.attr("order_book_id");
  py::object cache = self.attr("_minute_bar_cache");

  // Days that can be stored and are not held yet.
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < days.size(); ++i) {
    if (floor_day(days_ns[i]) >= limit.get()) {
      continue;
    }
    int held = PySequence_Contains(cache.ptr(), cache_key(order_book_id, days[i], adjust_type).ptr());
    if (held < 0) {
      throw py::error_already_set();
    }
    if (held == 0) {
      missing.push_back(i);
    }
  }
  const double n_missing = static_cast<double>(missing.size());
  if (missing.size() < 3 || n_missing / static_cast<double>(days.size()) < 0.2) {
    return;
  }
  const py::object &first = days[missing.front()];
  const py::object &last = days[missing.back()];
  double span = static_cast<double>(py::len(self.attr("get_trading_dates")(first, last)));
  if (span / n_missing > 2) {
    return;
  }

  py::object frame = client("get_price")(order_book_id, first, last, py::arg("frequency") = "1m",
                                         py::arg("adjust_type") = adjust_type);
  if (frame.is_none() || py::object(frame.attr("empty")).cast<bool>()) {
    return;
  }
  frame = frame.attr("droplevel")(0);
  py::object all_bars = ndarray_from_df(frame, py::none());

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
    wanted.insert(floor_day(days_ns[i]));
  }
  for (auto &[day_ns, rows] : rows_by_day) {
    if (wanted.count(day_ns) == 0) {
      continue;  // held already, or outside the asked days
    }
    py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(rows.size()), rows.data());
    py::object key = cache_key(order_book_id, timestamp_of_day(day_ns), adjust_type);
    if (PyObject_SetItem(cache.ptr(), key.ptr(), all_bars.attr("take")(positions).ptr()) != 0) {
      throw py::error_already_set();
    }
  }
}

}  // namespace

void prepare_days(py::handle self, py::handle instrument, const DaySpan &dates,
                  py::handle adjust_type, StoreLimit &limit) {
  std::vector<py::object> days;
  std::vector<std::int64_t> days_ns;
  days.reserve(dates.size);
  days_ns.reserve(dates.size);
  for (std::size_t i = 0; i < dates.size; ++i) {
    days.push_back(py::reinterpret_borrow<py::object>(dates.day(i)));
    days_ns.push_back(dates.day_ns(i));
  }
  prepare(self, instrument, days, days_ns, adjust_type, limit);
}

void prepare_for(py::object self, py::object instrument, py::object dates,
                 py::object adjust_type) {
  std::vector<py::object> days;
  std::vector<std::int64_t> days_ns;
  for (py::handle day : dates) {
    days.push_back(py::reinterpret_borrow<py::object>(day));
    days_ns.push_back(to_ns(day));
  }
  StoreLimit limit;
  prepare(self, instrument, days, days_ns, adjust_type, limit);
}

}  // namespace service_source

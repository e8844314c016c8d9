// Tick history: today's ticks of the instrument's Redis tick list as the engine's tick
// objects. There is no older part: the data service is never asked.
#include <cstdint>

#include "live_sim_source.hpp"
#include "orbisto/capi.hpp"
#include "orbisto/convert.hpp"
#include "orbisto/datetime_api.hpp"

namespace live_sim_source {
namespace {

constexpr std::int64_t kMsNumberFloor = 10000000000000000LL;  // 17 digits: milliseconds

void set_member(py::handle record, py::handle key, py::handle value) {
  if (PyObject_SetItem(record.ptr(), key.ptr(), value.ptr()) < 0) {
    throw py::error_already_set();
  }
}

// int() of a number for a comparison: a whole number beyond 64 bits compares as the nearest
// 64-bit bound, as it would in the host. int()'s own errors pass.
std::int64_t int_for_comparison(py::handle value) {
  py::object number = PyLong_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value)
                                                : orbisto::steal(PyNumber_Long(value.ptr()));
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  if (overflow != 0) {
    return overflow > 0 ? INT64_MAX : INT64_MIN;
  }
  return n;
}

// The calendar date of a tick: its own `date`, else the date part of its `datetime`, which
// the quote feeder writes in milliseconds or in seconds. A value too large for a date is
// kept, so that building its date-time fails with the host's own error.
std::int64_t tick_day(py::handle record) {
  py::object date = optional_member(record, names().date);
  if (date) {
    return int_for_comparison(date);
  }
  const std::int64_t stamp = int_for_comparison(member(record, names().datetime));
  return stamp >= kMsNumberFloor ? stamp / 1000000000 : stamp / 1000000;
}

// Today's ticks of an instrument that is not a future: those of dt's calendar date or later.
py::list ticks_of_today(const py::list &records, py::handle dt) {
  const std::int64_t today = date_number_of(dt);
  py::list kept;
  for (py::handle record : records) {
    if (tick_day(record) >= today) {
      kept.append(record);
    }
  }
  return kept;
}

bool small_int(PyObject *value, long long &out) {
  if (!PyLong_CheckExact(value)) {
    return false;
  }
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (out == -1 && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return overflow == 0 && out >= 0 && out < (1LL << 40);
}

// divmod with the host's semantics, for values that are not plain integers.
std::pair<py::object, py::object> divmod(py::handle value, long long by) {
  auto pair = py::reinterpret_steal<py::object>(PyNumber_Divmod(value.ptr(), py::int_(by).ptr()));
  if (!pair) {
    throw py::error_already_set();
  }
  return {pair[py::int_(0)], pair[py::int_(1)]};
}

}  // namespace

py::object convert_tick_datetime(py::object date, py::object time) {
  long long d = 0, t = 0;
  if (small_int(date.ptr(), d) && small_int(time.ptr(), t)) {
    orbisto::ensure_datetime_api();
    const long long year = d / 10000, month = d % 10000 / 100, day = d % 100;
    const long long hour = t / 10000000, minute = t % 10000000 / 100000;
    const long long second = t % 100000 / 1000, millisecond = t % 1000;
    if (year <= 9999 && hour < 1000) {
      PyObject *stamp = PyDateTime_FromDateAndTime(
          static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
          static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second),
          static_cast<int>(millisecond * 1000));
      if (stamp == nullptr) {
        throw py::error_already_set();
      }
      return py::reinterpret_steal<py::object>(stamp);
    }
  }
  auto [year, month_day] = divmod(date, 10000);
  auto [month, day] = divmod(month_day, 100);
  auto [hour, rest] = divmod(time, 10000000);
  auto [minute, rest2] = divmod(rest, 100000);
  auto [second, millisecond] = divmod(rest2, 1000);
  auto micro = py::reinterpret_steal<py::object>(PyNumber_Multiply(millisecond.ptr(), py::int_(1000).ptr()));
  if (!micro) {
    throw py::error_already_set();
  }
  return engine("datetime", "datetime")(year, month, day, hour, minute, second, micro);
}

py::list redis_ticks_history(py::object self, py::object instrument, py::object ticks_needed,
                             py::object dt) {
  py::object id = redis_id(self, instrument, dt);
  if (id.is_none()) {
    return py::list();
  }
  // A list of this code's own: the store's answer may be any iterable, or a list its records'
  // own code changes while they are read.
  return orbisto::list_of(self.attr(names().redis_quotes).attr(names().history_ticks)(id, ticks_needed));
}

py::list history_ticks(py::object self, py::object instrument, py::object count, py::object dt) {
  py::list records = redis_ticks_history(self, instrument, count, dt);
  py::list kept = is_future(instrument) ? filter_out(self, instrument, dt, records)
                                        : ticks_of_today(records, dt);
  py::list ticks;
  if (py::len(kept) == 0) {
    return ticks;
  }
  py::object tick_class = engine("vantor.model.tick", "TickObject");
  py::object from_ms;  // looked up on the first tick that needs it
  static const char *const depth[][2] = {
      {"asks", "ask"}, {"bids", "bid"}, {"ask_vols", "ask_vol"}, {"bid_vols", "bid_vol"}};
  py::str plural_names[4] = {py::str(depth[0][0]), py::str(depth[1][0]), py::str(depth[2][0]),
                             py::str(depth[3][0])};
  py::str singular_names[4] = {py::str(depth[0][1]), py::str(depth[1][1]), py::str(depth[2][1]),
                               py::str(depth[3][1])};
  for (py::handle record : kept) {
    py::object date = optional_member(record, names().date);
    py::object time = date ? optional_member(record, names().time) : py::object();
    py::object stamp;
    if (date && time) {
      stamp = convert_tick_datetime(date, time);
    } else {
      if (!from_ms) {
        from_ms = engine("vantor.utils.datetime_func", "convert_ms_int_to_datetime");
      }
      stamp = fast_call(from_ms, member(record, names().datetime));
    }
    set_member(record, names().datetime, stamp);
    // The engine reads the plural depth lists; the feeder writes the singular ones, or the
    // plural ones alone.
    for (int i = 0; i < 4; ++i) {
      py::object singular = optional_member(record, singular_names[i]);
      if (singular) {
        set_member(record, plural_names[i], singular);
      } else if (!optional_member(record, plural_names[i])) {
        set_member(record, plural_names[i], py::list());
      }
    }
    ticks.append(fast_call(tick_class, instrument, record));
  }
  return ticks;
}

}  // namespace live_sim_source

// Price limits of one-minute bars: each bar takes the limits of its trading day, from the daily
// bars for past days and from the snapshot for the current one, in the fixed eight-field layout.
#include <limits>
#include <unordered_map>
#include <vector>

#include "live_sim_source.hpp"
#include "orbisto/convert.hpp"

namespace live_sim_source {
namespace {

constexpr const char *kBarFields[] = {"datetime", "low", "open", "high", "volume", "close"};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double limit_of(const std::unordered_map<std::int64_t, double> &table, std::int64_t day) {
  auto found = table.find(day);
  return found == table.end() ? kNaN : found->second;
}

// A limit is a price, and a missing price is NaN: an absent member (a null handle), a null, or a
// value that is no number (float() refuses it with TypeError or ValueError). A number beyond the
// double range is float()'s OverflowError; any other error of the value passes too.
double limit_price(py::handle value) {
  if (!value || value.is_none()) {
    return kNaN;
  }
  if (PyFloat_CheckExact(value.ptr())) {
    return PyFloat_AS_DOUBLE(value.ptr());
  }
  PyObject *number = PyNumber_Float(value.ptr());
  if (number == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return kNaN;
    }
    throw py::error_already_set();
  }
  const double price = PyFloat_AS_DOUBLE(number);
  Py_DECREF(number);
  return price;
}

}  // namespace

py::list future_min_field_type_list() {
  py::list layout;
  for (const char *name : kBarFields) {
    layout.append(py::make_tuple(name, name[0] == 'd' ? "<u8" : "<f8"));
  }
  layout.append(py::make_tuple("limit_up", "<f8"));
  layout.append(py::make_tuple("limit_down", "<f8"));
  return layout;
}

py::object add_limit_fields(py::object self, py::object instrument, py::object day,
                            py::object adjust_type, py::object bars) {
  py::object env = engine_env();
  const std::int64_t current =
      date_number_of(engine("pandas", "Timestamp")(env.attr("trading_dt")));
  py::object previous_trading_date = env.attr("data_proxy").attr("get_previous_trading_date");

  // The six bar fields, converted to the layout's types (a missing one fails here).
  py::object layout = self.attr("future_min_field_type_list");
  py::object out = numpy_attr("empty")(py::len(bars), numpy_attr("dtype")(layout));
  for (const char *name : kBarFields) {
    out[name] = bars[name];
  }
  auto stamps = py::array_t<std::uint64_t>::ensure(out["datetime"]);
  if (!stamps) {
    throw py::error_already_set();
  }
  const py::ssize_t rows = stamps.size();
  auto stamp = stamps.unchecked<1>();

  // Trading day of each bar. Futures night bars belong to the next trading day (and those
  // after midnight to the day their session ends), so futures ask the calendar per date and
  // hour; other instruments per calendar date.
  py::object source = self.attr(names().lumeq_source);
  const bool future = is_future(instrument);
  const std::int64_t key_unit = future ? 10000 : 1000000;  // YYYYMMDDHH or YYYYMMDD
  std::unordered_map<std::int64_t, std::int64_t> trading_day_of;
  std::vector<std::int64_t> row_key(static_cast<std::size_t>(rows));
  std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
  bool has_current = false;
  py::object make_datetime = engine("datetime", "datetime");
  for (py::ssize_t i = 0; i < rows; ++i) {
    const std::int64_t key = static_cast<std::int64_t>(stamp(i) / static_cast<std::uint64_t>(key_unit));
    row_key[static_cast<std::size_t>(i)] = key;
    if (trading_day_of.count(key) != 0) {
      continue;
    }
    std::int64_t trading_day;
    if (future) {
      const std::int64_t date = key / 100;
      py::object at = make_datetime(date / 10000, date / 100 % 100, date % 100, key % 100);
      trading_day = date_number_of(source.attr(names().get_future_trading_date)(at));
      oldest = std::min(oldest, date);
    } else {
      // Unsigned: the key of any u8 datetime times 10^6 stays within 64 bits.
      py::str midnight(std::to_string(static_cast<std::uint64_t>(key) * 1000000ULL));
      trading_day = date_number_of(previous_trading_date(midnight, py::arg("n") = 0));
      oldest = std::min(oldest, key);
    }
    trading_day_of[key] = trading_day;
    has_current = has_current || trading_day == current;
  }

  // Daily rows enough to cover every trading day from the oldest bar's date to `day`, skipped
  // days included.
  std::unordered_map<std::int64_t, double> upper, lower;
  if (rows > 0) {
    py::object first_day = engine("datetime", "date")(oldest / 10000, oldest / 100 % 100, oldest % 100);
    py::ssize_t count = py::len(source.attr("get_trading_dates")(first_day, day));
    if (count < 1) {
      count = static_cast<py::ssize_t>(trading_day_of.size());
    }
    py::object frame = source.attr("_get_day_bars")(instrument, count, day, adjust_type);
    if (!frame.is_none()) {
      py::list index = orbisto::list_of(frame.attr("index"));
      // A column the daily rows lack leaves their limits missing.
      py::object up_column = optional_member(frame, names().limit_up);
      py::object down_column = optional_member(frame, names().limit_down);
      py::object ups = up_column ? up_column.attr("tolist")() : py::object();
      py::object downs = down_column ? down_column.attr("tolist")() : py::object();
      for (std::size_t i = 0; i < py::len(index); ++i) {
        const std::int64_t date = date_number_of(index[i]);
        upper[date] = ups ? limit_price(ups[py::int_(i)]) : kNaN;
        lower[date] = downs ? limit_price(downs[py::int_(i)]) : kNaN;
      }
    }
  }

  // Today's limits are the snapshot's; without a snapshot they are unknown.
  if (has_current) {
    py::object snapshot = current_snapshot(self, instrument, py::str("1m"), day);
    if (snapshot.is_none()) {
      upper.erase(current);
      lower.erase(current);
    } else {
      upper[current] = limit_price(optional_member(snapshot, names().limit_up));
      lower[current] = limit_price(optional_member(snapshot, names().limit_down));
    }
  }

  std::vector<double> up_values(static_cast<std::size_t>(rows)), down_values(static_cast<std::size_t>(rows));
  for (py::ssize_t i = 0; i < rows; ++i) {
    const std::int64_t trading_day = trading_day_of[row_key[static_cast<std::size_t>(i)]];
    up_values[static_cast<std::size_t>(i)] = limit_of(upper, trading_day);
    down_values[static_cast<std::size_t>(i)] = limit_of(lower, trading_day);
  }
  out["limit_up"] = py::array_t<double>(rows, up_values.data());
  out["limit_down"] = py::array_t<double>(rows, down_values.data());
  return out;
}

}  // namespace live_sim_source

// An instrument's trading period from the data service's tick trading hours, and the two
// conversions of tick time stamps to datetimes.
#include <pybind11/pybind11.h>

#include <array>
#include <string>
#include <vector>

#include "orbisto/datetime_api.hpp"
#include "orbisto/errors.hpp"
#include "tick_feed.hpp"

namespace tick_feed {
namespace {

py::object whole_number(py::handle text) {
  // int() of the text: blanks around the number and leading zeros are accepted.
  return orbisto::steal(PyNumber_Long(text.ptr()));
}

py::object divmod(py::handle a, long long b, py::object &remainder) {
  py::object pair = orbisto::steal(PyNumber_Divmod(a.ptr(), py::int_(b).ptr()));
  remainder = pair[py::int_(1)];
  return pair[py::int_(0)];
}

// datetime.datetime(year, ..., second, microsecond) from the quotients of successive divisions
// of two numbers, with Python's arithmetic (so floats, texts and huge values fail exactly as
// the integer formula does in Python).
py::object datetime_from_parts(py::handle date_number, long long date_divisors[2],
                               py::handle time_number, long long time_divisors[3]) {
  py::object rest;
  py::object year = divmod(date_number, date_divisors[0], rest);
  py::object day;
  py::object month = divmod(rest, date_divisors[1], day);
  py::object hour = divmod(time_number, time_divisors[0], rest);
  py::object rest2;
  py::object minute = divmod(rest, time_divisors[1], rest2);
  py::object millisecond;
  py::object second = divmod(rest2, time_divisors[2], millisecond);
  py::object microsecond = millisecond * py::int_(1000);
  return py::handle(modules().datetime)
      .attr("datetime")(year, month, day, hour, minute, second, microsecond);
}

bool small_natural(py::handle value, long long limit, long long &out) {
  if (!PyLong_CheckExact(value.ptr())) {
    return false;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0 || v < 0 || v >= limit) {
    if (v == -1 && PyErr_Occurred()) {
      throw py::error_already_set();
    }
    return false;
  }
  out = v;
  return true;
}

// The general reading, with Python's str and int semantics (and their errors).
py::list period_by_python_rules(const py::object &hours) {
  py::object time_type = py::handle(modules().datetime).attr("time");
  py::object time_range = py::handle(modules().utils).attr("TimeRange");
  py::list period;
  py::list spans = hours.attr("replace")("-", ":").attr("split")(",");
  for (py::handle span : spans) {
    py::list parts = span.attr("split")(":");
    if (parts.size() != 4) {
      PyErr_Format(PyExc_ValueError,
                   "a trading-hours range needs start and end as hour:minute, got %R", span.ptr());
      throw py::error_already_set();
    }
    py::object start = time_type(whole_number(parts[0]), whole_number(parts[1]));
    py::object end = time_type(whole_number(parts[2]), whole_number(parts[3]));
    if (start > end) {
      // A range across midnight: up to the day's last minute, then from midnight.
      period.append(time_range(start, time_type(23, 59)));
      period.append(time_range(time_type(0, 0), end));
    } else {
      period.append(time_range(start, end));
    }
  }
  return period;
}

// The usual text (digits, blanks and the separators only) read directly: a run misses the
// cache for every instrument beyond its 128th, so this is paid per tick in large universes.
// Returns false, having read nothing, for any other text.
bool read_plain_hours(const py::object &hours, std::vector<std::array<int, 4>> &ranges) {
  if (!PyUnicode_CheckExact(hours.ptr())) {
    return false;
  }
  Py_ssize_t size = 0;
  const char *text = PyUnicode_AsUTF8AndSize(hours.ptr(), &size);
  if (text == nullptr) {
    // A lone surrogate is no usual text: the general reading gives int()'s own error for it.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    return false;
  }
  std::array<int, 4> range{};
  int field = 0;
  int value = 0;
  int digits = 0;
  bool blank_after_digits = false;
  auto close_field = [&]() {
    if (digits == 0 || field > 3) {
      return false;
    }
    range[field++] = value;
    value = digits = 0;
    blank_after_digits = false;
    return true;
  };
  for (Py_ssize_t i = 0; i <= size; ++i) {
    char c = i < size ? text[i] : ',';
    if (c >= '0' && c <= '9') {
      if (blank_after_digits || ++digits > 4) {
        return false;
      }
      value = value * 10 + (c - '0');
    } else if (c == ' ') {
      blank_after_digits = digits > 0;
    } else if (c == ':' || c == '-') {
      if (!close_field()) {
        return false;
      }
    } else if (c == ',') {
      if (!close_field() || field != 4) {
        return false;
      }
      ranges.push_back(range);
      field = 0;
    } else {
      return false;
    }
  }
  return true;
}

py::object clock_time(int hour, int minute) {
  PyObject *value = PyTime_FromTime(hour, minute, 0, 0);
  return orbisto::steal(value);
}

// The ranges of the texts read lately (TimeRange values are immutable), for the class they were
// built with: most instruments share a handful of trading-hours texts.
class RecentRanges {
 public:
  py::list period(const py::object &hours, const py::object &time_range,
                  const std::vector<std::array<int, 4>> &ranges) {
    if (!time_range.is(time_range_)) {
      by_text_ = py::dict();
      time_range_ = time_range;
    }
    PyObject *known = PyDict_GetItemWithError(by_text_.ptr(), hours.ptr());  // borrowed
    if (known == nullptr && PyErr_Occurred()) {
      throw py::error_already_set();
    }
    if (known == nullptr) {
      py::list built = build(time_range, ranges);
      if (PyDict_GET_SIZE(by_text_.ptr()) >= kTexts) {
        PyDict_Clear(by_text_.ptr());
      }
      by_text_[hours] = py::tuple(built);
      return built;
    }
    return py::list(py::reinterpret_borrow<py::object>(known));
  }

 private:
  static constexpr Py_ssize_t kTexts = 64;

  static py::list build(const py::object &time_range, const std::vector<std::array<int, 4>> &ranges) {
    py::list period;
    for (const auto &r : ranges) {
      py::object start = clock_time(r[0], r[1]);
      py::object end = clock_time(r[2], r[3]);
      if (r[0] * 60 + r[1] > r[2] * 60 + r[3]) {
        // A range across midnight: up to the day's last minute, then from midnight.
        period.append(fast_call(time_range, start, clock_time(23, 59)));
        period.append(fast_call(time_range, clock_time(0, 0), end));
      } else {
        period.append(fast_call(time_range, start, end));
      }
    }
    return period;
  }

  py::dict by_text_;
  py::object time_range_ = py::none();
};

// Left to the process: its Python objects must not be freed after the interpreter.
RecentRanges &g_recent = *new RecentRanges();

}  // namespace

py::object tick_trading_period(py::object order_book_id) {
  // Made once for the life of the process (a failure throws, and the next call tries again).
  static PyObject *const get_trading_hours = orbisto::interned("get_trading_hours");
  static PyObject *const time_range_name = orbisto::interned("TimeRange");
  static PyObject *const frequency_kwnames = py::make_tuple("frequency").release().ptr();
  static PyObject *const tick_frequency = orbisto::interned("tick");
  py::object hours = orbisto::call(get(get(modules().self, names().lumeqc).ptr(), get_trading_hours).ptr(),
                                    {order_book_id.ptr(), tick_frequency}, frequency_kwnames);
  std::vector<std::array<int, 4>> ranges;
  if (!read_plain_hours(hours, ranges)) {
    return period_by_python_rules(hours);
  }
  orbisto::ensure_datetime_api();
  return g_recent.period(hours, get(modules().utils, time_range_name), ranges);
}

py::object convert_int_to_datetime_with_ms(py::object dt_int) {
  py::object n = whole_number(dt_int);
  py::object rest;
  py::object year = divmod(n, 10000000000000LL, rest);
  py::object month = divmod(rest, 100000000000LL, rest);
  py::object day = divmod(rest, 1000000000LL, rest);
  py::object hour = divmod(rest, 10000000LL, rest);
  py::object minute = divmod(rest, 100000LL, rest);
  py::object second = divmod(rest, 1000LL, rest);
  return py::handle(modules().datetime)
      .attr("datetime")(year, month, day, hour, minute, second, rest * py::int_(1000));
}

py::object convert_tick_datetime(py::object date, py::object time) {
  long long d = 0;
  long long t = 0;
  if (small_natural(date, 100000000LL, d) && small_natural(time, 1000000000LL, t)) {
    orbisto::ensure_datetime_api();
    long long r = t % 10000000LL;
    PyObject *result = PyDateTime_FromDateAndTime(
        static_cast<int>(d / 10000), static_cast<int>(d % 10000 / 100), static_cast<int>(d % 100),
        static_cast<int>(t / 10000000LL), static_cast<int>(r / 100000), static_cast<int>(r % 100000 / 1000),
        static_cast<int>(r % 1000) * 1000);
    return orbisto::steal(result);
  }
  long long date_divisors[2] = {10000, 100};
  long long time_divisors[3] = {10000000LL, 100000, 1000};
  return datetime_from_parts(date, date_divisors, time, time_divisors);
}

}  // namespace tick_feed

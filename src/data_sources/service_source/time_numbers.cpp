// Dates and times as nanosecond numbers, so that calendars, suspension series and frame
// indexes are compared and converted in C++ rather than one host object per row.
#include "service_source.hpp"

#include "orbisto/convert.hpp"
#include "orbisto/datetime_api.hpp"

#include <cstring>

namespace service_source {
namespace {

using orbisto::ensure_datetime_api;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that the leap day ends the year; January and February belong to the
  // year before. Eras are 400-year cycles of 146097 days, and 719468 is the day count from
  // 0000-03-01 to 1970-01-01. Example: 1970-01-01 gives y = 1969, era 4, yoe 369, doy 306, doe
  // 135080, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil: 0 gives 1970-01-01 and -1 gives 1969-12-31.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Rounds toward minus infinity, so -1 ns gives day -1, not 0, and times before 1970 fall on the
// right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// days * kNsPerDay + within_day_ns, false when it leaves 64 bits (the span pandas can hold).
bool checked_ns(std::int64_t days, std::int64_t within_day_ns, std::int64_t &out) {
  std::int64_t day_ns = 0;
  return !__builtin_mul_overflow(days, kNsPerDay, &day_ns) &&
         !__builtin_add_overflow(day_ns, within_day_ns, &out);
}

}  // namespace

// Only exact, naive datetime and date objects take the direct path. Subclasses, aware values and
// anything else are handed to pandas.Timestamp.
std::int64_t to_ns(py::handle value) {
  ensure_datetime_api();
  PyObject *p = value.ptr();
  std::int64_t ns = 0;
  // Dates beyond the 64-bit nanosecond span go through pandas, which refuses them with its
  // own OutOfBoundsDatetime.
  if (PyDateTime_CheckExact(p)) {
    // Aware datetimes skip the direct path; pandas then drops the zone, keeping the wall time.
    if (PyDateTime_DATE_GET_TZINFO(p) == Py_None) {
      std::int64_t days = days_from_civil(PyDateTime_GET_YEAR(p), PyDateTime_GET_MONTH(p),
                                          PyDateTime_GET_DAY(p));
      std::int64_t seconds = PyDateTime_DATE_GET_HOUR(p) * 3600LL +
                             PyDateTime_DATE_GET_MINUTE(p) * 60LL + PyDateTime_DATE_GET_SECOND(p);
      if (checked_ns(days, seconds * 1000000000LL + PyDateTime_DATE_GET_MICROSECOND(p) * 1000LL,
                     ns)) {
        return ns;
      }
    }
  } else if (PyDate_CheckExact(p)) {
    if (checked_ns(days_from_civil(PyDateTime_GET_YEAR(p), PyDateTime_GET_MONTH(p),
                                   PyDateTime_GET_DAY(p)),
                   0, ns)) {
      return ns;
    }
  }
  // Timestamp subclasses datetime, so its tzinfo can be read with the same macro. A naive
  // Timestamp's `value` is returned as is.
  if (Py_TYPE(p) == reinterpret_cast<PyTypeObject *>(timestamp_type().ptr()) &&
      PyDateTime_DATE_GET_TZINFO(p) == Py_None) {
    return orbisto::as_int64(value.attr(names().value));
  }
  py::object ts = timestamp_type()(value);
  if (!py::object(ts.attr("tz")).is_none()) {
    ts = ts.attr("tz_localize")(py::none());  // the wall time, as the datetime numbers read it
  }
  return orbisto::as_int64(ts.attr("value"));
}

// Example: 1970-01-02 10:00 gives the nanoseconds of 1970-01-02 00:00. Only kNaT makes the
// multiplication overflow, and it returns kNaT.
std::int64_t floor_day(std::int64_t ns) {
  std::int64_t day_ns = 0;
  // Only the missing time (the least number) has no day start within 64 bits.
  return checked_ns(floor_div(ns, kNsPerDay), 0, day_ns) ? day_ns : kNaT;
}

// Example: 2020-03-05 09:31:00 gives 20200305093100. The seconds lie in 0..86399 because the day
// is floored first.
std::uint64_t ns_to_datetime_number(std::int64_t ns) {
  std::int64_t days = floor_div(ns, kNsPerDay);
  std::int64_t seconds = (ns - days * kNsPerDay) / 1000000000LL;
  Civil c = civil_from_days(days);
  return static_cast<std::uint64_t>(c.year) * 10000000000ULL + c.month * 100000000ULL +
         c.day * 1000000ULL + static_cast<std::uint64_t>(seconds / 3600) * 10000ULL +
         static_cast<std::uint64_t>(seconds / 60 % 60) * 100ULL +
         static_cast<std::uint64_t>(seconds % 60);
}

std::int64_t ns_to_date_number(std::int64_t ns) {
  Civil c = civil_from_days(floor_div(ns, kNsPerDay));
  return c.year * 10000 + c.month * 100 + c.day;
}

bool is_datetime_index(py::handle index) {
  return py::isinstance(index, pandas_attr("DatetimeIndex"));
}

// Drops any zone while keeping the wall time. as_unit("ns") makes asi8 nanoseconds whatever unit
// the index stores, and asi8 gives NaT as INT64_MIN, which equals kNaT.
std::vector<std::int64_t> values_ns(py::handle values) {
  py::object index = is_datetime_index(values) ? py::reinterpret_borrow<py::object>(values)
                                               : pandas_attr("DatetimeIndex")(values);
  if (!py::object(index.attr("tz")).is_none()) {
    index = index.attr("tz_localize")(py::none());
  }
  auto raw = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>(
      index.attr("as_unit")("ns").attr("asi8"));
  std::vector<std::int64_t> out(static_cast<std::size_t>(raw.size()));
  if (!out.empty()) {
    std::memcpy(out.data(), raw.data(), out.size() * sizeof(std::int64_t));
  }
  return out;
}

// The Timestamp falls at midnight of the day, without zone.
py::object timestamp_of_day(std::int64_t ns) {
  Civil c = civil_from_days(floor_div(ns, kNsPerDay));
  return pandas_attr("Timestamp")(py::arg("year") = c.year, py::arg("month") = c.month,
                                  py::arg("day") = c.day);
}

}  // namespace service_source

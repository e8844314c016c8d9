/*
 * Packs host datetimes and dates into decimal numbers laid out as YYYYMMDDhhmmss and YYYYMMDD, and
 * unpacks such numbers back into naive host objects. Every function binds the datetime C API
 * before its first PyDateTime_* use, since datetime.h keeps that table per translation unit.
 * Packing keeps only whole seconds: microseconds and tzinfo are dropped. Unpacking builds the
 * fields from decimal digit pairs, so a field that is out of range surfaces as the host's own
 * error from the constructor.
 */
#include "orbisto/convert.hpp"

#include <datetime.h>

namespace orbisto {
namespace {

void ensure_datetime_api() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) {
      // The failed import leaves its Python error pending, and that error is what gets thrown.
      throw py::error_already_set();
    }
  }
}

}  // namespace

bool is_datetime(py::handle obj) {
  ensure_datetime_api();
  return PyDateTime_Check(obj.ptr());
}

std::uint64_t datetime_to_number(py::handle dt) {
  ensure_datetime_api();
  if (!PyDateTime_Check(dt.ptr())) {
    throw py::type_error("a datetime is required");
  }
  PyObject *p = dt.ptr();
  // For example, hour 9, minute 30 and second 15 fill the last six digits as 093015, and each
  // field above them takes the next pair.
  return static_cast<std::uint64_t>(PyDateTime_GET_YEAR(p)) * 10000000000ULL +
         static_cast<std::uint64_t>(PyDateTime_GET_MONTH(p)) * 100000000ULL +
         static_cast<std::uint64_t>(PyDateTime_GET_DAY(p)) * 1000000ULL +
         static_cast<std::uint64_t>(PyDateTime_DATE_GET_HOUR(p)) * 10000ULL +
         static_cast<std::uint64_t>(PyDateTime_DATE_GET_MINUTE(p)) * 100ULL +
         static_cast<std::uint64_t>(PyDateTime_DATE_GET_SECOND(p));
}

std::int64_t date_to_number(py::handle d) {
  ensure_datetime_api();
  // A datetime also passes this check, being a date subclass, and only its date part is packed.
  if (!PyDate_Check(d.ptr())) {
    throw py::type_error("a date is required");
  }
  PyObject *p = d.ptr();
  return static_cast<std::int64_t>(PyDateTime_GET_YEAR(p)) * 10000 +
         PyDateTime_GET_MONTH(p) * 100 + PyDateTime_GET_DAY(p);
}

py::object number_to_datetime(std::uint64_t n) {
  ensure_datetime_api();
  auto part = [&n](std::uint64_t div, std::uint64_t mod) { return static_cast<int>(n / div % mod); };
  // The year is every digit above the tenth, and each other field is one pair of digits.
  PyObject *p = PyDateTime_FromDateAndTime(static_cast<int>(n / 10000000000ULL), part(100000000ULL, 100),
                                           part(1000000ULL, 100), part(10000ULL, 100),
                                           part(100ULL, 100), part(1ULL, 100), 0);
  if (p == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(p);
}

py::object number_to_date(std::int64_t n) {
  ensure_datetime_api();
  PyObject *p = PyDate_FromDate(static_cast<int>(n / 10000), static_cast<int>(n / 100 % 100),
                                static_cast<int>(n % 100));
  if (p == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(p);
}

}  // namespace orbisto

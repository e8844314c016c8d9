// Conversions shared by the modules: datetime numbers and date numbers.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace orbisto {
namespace py = pybind11;

// datetime (or a subclass such as pandas.Timestamp) -> YYYYMMDDHHMMSS.
std::uint64_t datetime_to_number(py::handle dt);
// date or datetime -> YYYYMMDD.
std::int64_t date_to_number(py::handle d);
// YYYYMMDDHHMMSS -> datetime.
py::object number_to_datetime(std::uint64_t number);
// YYYYMMDD -> date.
py::object number_to_date(std::int64_t number);
// Whether `obj` is a datetime.datetime (subclasses included).
bool is_datetime(py::handle obj);

}  // namespace orbisto

// date_to_number and time_to_number: module functions memoised by the engine's lru_cache(1024).
// The attributes are combined with the host's own number operations, so whatever integers they
// hold are encoded without a range check, and a Python int and a Python float come back.
#include <pybind11/pybind11.h>

#include "local_stores.hpp"
#include "orbisto/capi.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/signature.hpp"

namespace local_stores {
namespace {

using orbisto::steal;

py::object add(const py::object &a, const py::object &b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

py::object times(const py::object &a, long factor) {
  return steal(PyNumber_Multiply(a.ptr(), py::int_(factor).ptr()));
}

py::object date_to_number(py::handle dt) {
  py::object year = dt.attr("year");
  py::object month = dt.attr("month");
  py::object day = dt.attr("day");
  py::object sum = add(add(times(year, 10000), times(month, 100)), day);
  // numpy integer attributes give numpy integers: the answer is a plain int all the same.
  return steal(PyNumber_Index(sum.ptr()));
}

py::object time_to_number(py::handle dt) {
  py::object hour = dt.attr("hour");
  py::object minute = dt.attr("minute");
  py::object second = dt.attr("second");
  py::object microsecond = dt.attr("microsecond");
  py::object whole = add(add(times(hour, 10000000), times(minute, 100000)), times(second, 1000));
  py::object millis = steal(PyNumber_TrueDivide(microsecond.ptr(), py::int_(1000).ptr()));
  py::object sum = add(whole, millis);
  if (PyFloat_CheckExact(sum.ptr())) {
    return sum;
  }
  return steal(PyNumber_Float(sum.ptr()));
}

}  // namespace

void register_number_encoders(py::module_ &m) {
  py::object lru_cache = orbisto::module_attr("vantor.utils.functools", "lru_cache")(1024);
  m.attr("date_to_number") = lru_cache(orbisto::inspectable(
      py::cpp_function(&date_to_number, py::name("date_to_number"), py::arg("dt"),
                       "The date number YYYYMMDD of an object with year, month and day."),
      m, "date_to_number"));
  m.attr("time_to_number") = lru_cache(orbisto::inspectable(
      py::cpp_function(&time_to_number, py::name("time_to_number"), py::arg("dt"),
                       "The time number HHMMSSmmm (a float keeping the fraction of a millisecond) "
                       "of an object with hour, minute, second and microsecond."),
      m, "time_to_number"));
}

}  // namespace local_stores

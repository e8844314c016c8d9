// LumeqTicksLoader: one trading day of an instrument's ticks from the data service, as the tick
// record of the bundle reader. It tries the client's raw tick call first and, after the first
// ordinary failure of it, uses the public price query for the rest of its life.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <algorithm>
#include <limits>
#include <utility>

#include "local_stores.hpp"
#include "numpy_names.hpp"
#include "number_encoders.hpp"
#include "orbisto/capi.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/pyclass.hpp"
#include "tick_record.hpp"

namespace local_stores {
namespace {

using orbisto::import_from;
using orbisto::module_attr;

constexpr std::int64_t kNanosPerDay = 86400LL * 1000000000LL;

PyObject *g_module = nullptr;  // local_stores: its date_to_number and time_to_number, read at each use

py::object system_log() { return module_attr("vantor.utils.logger", "system_log"); }

void init_loader(py::object /*self*/) { system_log().attr("debug")("LumeqTicksLoader initiated"); }

// Each field's column from the reply, paired row by row up to the shortest column.
py::object records_from_columns(const py::list &names, const py::list &columns) {
  Py_ssize_t rows = std::numeric_limits<Py_ssize_t>::max();
  for (py::handle column : columns) {
    rows = std::min(rows, static_cast<Py_ssize_t>(py::len(column)));
  }
  if (columns.empty()) {
    rows = 0;
  }
  py::object result = numpy().empty(rows, tick_dtypes());
  py::slice head(py::int_(0), py::int_(rows), py::none());
  for (size_t i = 0; i < names.size(); ++i) {
    result[names[i]] = py::object(columns[i])[head];
  }
  return result;
}

py::object get_data_by_client(py::object self, py::object order_book_id, py::object date) {
  py::object client = import_from("lumeqc", "client").attr("get_client")();
  py::list names = self.attr("FIELD_NAMES");
  py::object names_copy = orbisto::steal(PySequence_List(names.ptr()));
  py::object reply = client.attr("execute")("get_tickbar", order_book_id, date, date, names_copy, "cn");
  if (py::len(reply) == 0) {
    return py::none();
  }
  py::object buffers = py::object(reply[py::int_(0)])[py::int_(1)];
  py::list columns;
  for (py::handle name : names) {
    py::object args = orbisto::steal(PySequence_Tuple(py::object(buffers[name]).ptr()));
    columns.append(numpy().frombuffer(*args));
  }
  return records_from_columns(names, columns);
}

// The date and time numbers of every tick: computed in one pass from a plain datetime64[ns]
// column, with the encoders' own arithmetic; through the module's memoised encoders one value
// at a time for any other column (time zones, missing times).
std::pair<py::object, py::object> day_and_time_numbers(const py::object &stamps) {
  if (py::object(stamps.attr("dtype")).equal(numpy().datetime64_ns)) {
    auto nanos = py::array_t<std::int64_t>(stamps.attr("to_numpy")().attr("view")("i8"));
    const auto view = nanos.unchecked<1>();
    const py::ssize_t n = view.shape(0);
    py::array_t<std::int64_t> dates(n);
    py::array_t<double> times(n);
    auto date_out = dates.mutable_unchecked<1>();
    auto time_out = times.mutable_unchecked<1>();
    bool complete = true;
    for (py::ssize_t i = 0; i < n && complete; ++i) {
      const std::int64_t ns = view(i);
      if (ns == std::numeric_limits<std::int64_t>::min()) {  // NaT
        complete = false;
        break;
      }
      std::int64_t days = ns / kNanosPerDay;
      std::int64_t in_day = ns % kNanosPerDay;
      if (in_day < 0) {
        in_day += kNanosPerDay;
        days -= 1;
      }
      std::int64_t year, month, day;
      civil_from_days(days, year, month, day);
      const std::int64_t micros = in_day / 1000;  // the time of day keeps microseconds
      const std::int64_t seconds = micros / 1000000;
      date_out(i) = date_number(year, month, day);
      time_out(i) = time_number(seconds / 3600, seconds / 60 % 60, seconds % 60, micros % 1000000);
    }
    if (complete) {
      return {std::move(dates), std::move(times)};
    }
  }
  py::handle module(g_module);
  py::object date_to_number = module.attr("date_to_number");
  py::object time_to_number = module.attr("time_to_number");
  py::list dates;
  py::list times;
  for (py::handle stamp : stamps) {
    dates.append(date_to_number(stamp.attr("date")()));
    times.append(time_to_number(stamp.attr("time")()));
  }
  return {std::move(dates), std::move(times)};
}

py::object get_ticks_by_api(py::object self, py::object order_book_id, py::object date) {
  py::object frame = module_attr("lumeqc", "get_price")(order_book_id, date, date, "tick");
  if (frame.is_none()) {
    return py::none();
  }
  frame = frame.attr("reset_index")();
  // pandas takes a set-item on an object held by one reference alone for chained assignment
  // and warns; this frame is our own, held here twice.
  py::object held = frame;
  auto numbers = day_and_time_numbers(frame[py::str("datetime")]);
  frame[py::str("date")] = numbers.first;
  frame[py::str("time")] = numbers.second;
  if (!frame.attr("columns").contains(py::str("open_interest"))) {
    frame[py::str("open_interest")] = py::float_(0.0);
  }
  py::list names = self.attr("FIELD_NAMES");
  py::object selected = frame[py::list(names)];
  // Column by column into the record: the conversions of a row-by-row build (the time number
  // truncated into its unsigned 32-bit field), without a tuple per tick.
  py::object result = numpy().empty(py::len(selected), tick_dtypes());
  for (py::handle name : names) {
    result[name] = py::object(selected[name]).attr("to_numpy")();
  }
  return result;
}

// The current Python exception, as `except` sets it, for the duration of a scope: errors raised
// in it take that exception as their context.
class HandlingScope {
 public:
  explicit HandlingScope(py::handle exception) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exception.ptr());
  }
  ~HandlingScope() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
  }
  HandlingScope(const HandlingScope &) = delete;
  HandlingScope &operator=(const HandlingScope &) = delete;

 private:
  PyObject *previous_;
};

py::object get_ticks_by_date(py::object self, py::object order_book_id, py::object date) {
  try {
    return self.attr("get_data_by_client")(order_book_id, date);
  } catch (py::error_already_set &failure) {
    // Ctrl-C and SystemExit are no failure of the raw call: they pass, the loader unchanged.
    if (!failure.matches(PyExc_Exception)) {
      throw;
    }
    HandlingScope handling(failure.value());
    system_log().attr("info")("The underlying layer of lumeqc has changed and the data will be obtained through api");
    py::object slow_path = self.attr("get_ticks_by_api");
    self.attr("get_ticks_by_date") = slow_path;
    return slow_path(order_book_id, date);
  }
}

}  // namespace

void register_service_tick_loader(py::module_ &m) {
  g_module = m.ptr();  // the module outlives every loader
  orbisto::PyClass cls(m, "LumeqTicksLoader", py::tuple(), "通过访问pulsor获取tick相关数据");
  cls.attr("DISH_COUNT", py::int_(kDishCount));
  cls.attr("DTYPES", tick_dtypes());
  cls.attr("FIELD_NAMES", tick_names());
  cls.def_init(&init_loader);
  cls.def("get_ticks_by_date", &get_ticks_by_date, py::arg("order_book_id"), py::arg("date"));
  cls.def("get_data_by_client", &get_data_by_client, py::arg("order_book_id"), py::arg("date"));
  cls.def("get_ticks_by_api", &get_ticks_by_api, py::arg("order_book_id"), py::arg("date"));
  cls.finish();
}

}  // namespace local_stores

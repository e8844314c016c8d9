// LumeqTicksLoader: one trading day of an instrument's ticks from the data service, as the tick
// record of the bundle reader. It tries the client's raw tick call first and, after the first
// ordinary failure of it, uses the public price query for the rest of its life.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "local_stores.hpp"
#include "numpy_names.hpp"
#include "number_encoders.hpp"
#include "orbisto/capi.hpp"
#include "orbisto/convert.hpp"
#include "orbisto/errors.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/pyclass.hpp"
#include "tick_record.hpp"

namespace local_stores {
namespace {

using orbisto::import_from;
using orbisto::module_attr;

PyObject *g_module = nullptr;  // local_stores: its date_to_number and time_to_number, read at each use

py::object system_log() { return module_attr("vantor.utils.logger", "system_log"); }

void init_loader(py::object /*self*/) { system_log().attr("debug")("LumeqTicksLoader initiated"); }

bool is_text(py::handle value, const char *text) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

bool is_kind(const py::object &dtype, const char *kinds) {
  py::object kind = dtype.attr("kind");
  for (const char *k = kinds; *k != '\0'; ++k) {
    const char one[2] = {*k, '\0'};
    if (is_text(kind, one)) {
      return true;
    }
  }
  return false;
}

// Raises what converting each value into an integer field one by one would: ValueError for
// NaN, OverflowError for an infinity or a whole part outside the field's range. Reals are
// truncated on the way, as int() does.
void check_fits(const py::object &column, const py::object &target) {
  if (py::len(column) == 0) {
    return;
  }
  py::object lowest = column.attr("min")();
  py::object highest = column.attr("max")();
  if (is_kind(column.attr("dtype"), "f")) {
    // min and max carry a NaN through.
    if (!lowest.equal(lowest) || !highest.equal(highest)) {
      orbisto::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    }
    if (std::isinf(orbisto::as_double(lowest)) || std::isinf(orbisto::as_double(highest))) {
      orbisto::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    }
    lowest = orbisto::steal(PyNumber_Long(lowest.ptr()));
    highest = orbisto::steal(PyNumber_Long(highest.ptr()));
  }
  py::object range = numpy().iinfo(target);
  const bool below = lowest < range.attr("min");
  if (below || highest > range.attr("max")) {
    py::object whole = orbisto::steal(PyNumber_Long((below ? lowest : highest).ptr()));
    PyErr_Format(PyExc_OverflowError, "Python integer %S out of bounds for %S", whole.ptr(),
                 target.ptr());
    throw py::error_already_set();
  }
}

// One field's values of the record from a reply column (already cut to the record's rows),
// converted as building the record tick by tick converts each value: numbers are checked and
// cast in one go; any other kind (texts, complex numbers...) goes through numpy value by value.
py::object field_values(const py::object &column, const py::handle &name, const py::object &target) {
  if (is_kind(column.attr("dtype"), "biuf")) {
    if (is_kind(target, "iu")) {
      check_fits(column, target);
    }
    return column;
  }
  py::list rows;
  for (py::handle value : column) {
    rows.append(py::make_tuple(value));
  }
  py::list layout;
  layout.append(py::make_tuple(name, target));
  return numpy().array(rows, py::arg("dtype") = layout)[name];
}

// Each field's column from the reply, paired row by row up to the shortest column.
py::object records_from_columns(const py::tuple &names, const py::list &columns) {
  Py_ssize_t rows = std::numeric_limits<Py_ssize_t>::max();
  for (py::handle column : columns) {
    rows = std::min(rows, static_cast<Py_ssize_t>(py::len(column)));
  }
  if (columns.empty()) {
    rows = 0;
  }
  py::object result = numpy().empty(rows, tick_dtypes());
  py::object layout = result.attr("dtype");
  py::slice head(py::int_(0), py::int_(rows), py::none());
  for (size_t i = 0; i < names.size(); ++i) {
    py::object target = layout[names[i]];
    result[names[i]] = field_values(py::object(columns[i])[head], names[i], target);
  }
  return result;
}

py::object get_data_by_client(py::object self, py::object order_book_id, py::object date) {
  py::object client = import_from("lumeqc", "client").attr("get_client")();
  // The names as they stand now: FIELD_NAMES may be any caller's list, changed by the names' own
  // hashing while they are looked up.
  py::tuple names = orbisto::tuple_of(self.attr("FIELD_NAMES"));
  py::list names_copy = orbisto::list_of(names);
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

// Units per second of a plain (time-zone-free) datetime64 type of seconds or a decimal
// fraction of them; 0 for any other type.
std::int64_t units_per_second(const py::object &dtype) {
  const NumpyNames &np = numpy();
  const std::pair<const py::object *, std::int64_t> units[] = {
      {&np.datetime64_ns, 1000000000}, {&np.datetime64_us, 1000000},
      {&np.datetime64_ms, 1000}, {&np.datetime64_s, 1}};
  for (const auto &[type, per_second] : units) {
    if (dtype.equal(*type)) {
      return per_second;
    }
  }
  return 0;
}

// The date and time numbers of every tick: computed in one pass from a plain datetime64
// column, with the encoders' own arithmetic; through the module's memoised encoders one value
// at a time for any other column (time zones, missing times, years a date cannot hold).
std::pair<py::object, py::object> day_and_time_numbers(const py::object &stamps) {
  const std::int64_t per_second = units_per_second(stamps.attr("dtype"));
  if (per_second != 0) {
    const std::int64_t per_day = 86400 * per_second;
    auto counts = py::array_t<std::int64_t>(stamps.attr("to_numpy")().attr("view")("i8"));
    const auto view = counts.unchecked<1>();
    const py::ssize_t n = view.shape(0);
    py::array_t<std::int64_t> dates(n);
    py::array_t<double> times(n);
    auto date_out = dates.mutable_unchecked<1>();
    auto time_out = times.mutable_unchecked<1>();
    bool complete = true;
    for (py::ssize_t i = 0; i < n; ++i) {
      const std::int64_t count = view(i);
      if (count == std::numeric_limits<std::int64_t>::min()) {  // NaT
        complete = false;
        break;
      }
      std::int64_t days = count / per_day;
      std::int64_t in_day = count % per_day;
      if (in_day < 0) {
        in_day += per_day;
        days -= 1;
      }
      std::int64_t year, month, day;
      civil_from_days(days, year, month, day);
      if (year < 1 || year > 9999) {
        complete = false;
        break;
      }
      // The time of day keeps microseconds.
      const std::int64_t micros = per_second >= 1000000 ? in_day / (per_second / 1000000)
                                                         : in_day * (1000000 / per_second);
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

// A tick frame's columns by name as its reset_index() lays them out, index levels and columns
// alike, read where they stand: resetting would copy the whole frame. A frame whose index
// levels are not all named, or named like a column or like each other, is reset after all, so
// that pandas names the levels or raises its own error.
class FrameColumns {
 public:
  explicit FrameColumns(py::object frame) : frame_(std::move(frame)) {
    PyObject *found = nullptr;
    if (PyObject_GetOptionalAttrString(frame_.ptr(), "columns", &found) < 0) {
      throw py::error_already_set();
    }
    // A series has no columns: reset, it becomes a frame of its index levels and itself.
    bool plain = found != nullptr;
    py::object columns = py::reinterpret_steal<py::object>(found);
    py::object names = plain ? py::object(frame_.attr("index").attr("names")) : py::tuple();
    py::set seen;
    for (py::handle name : names) {
      if (name.is_none() || orbisto::contains(seen, name) || orbisto::contains(columns, name)) {
        plain = false;
        break;
      }
      if (PySet_Add(seen.ptr(), name.ptr()) < 0) {
        throw py::error_already_set();
      }
    }
    if (plain) {
      levels_ = std::move(seen);
    } else {
      frame_ = frame_.attr("reset_index")();
    }
  }

  Py_ssize_t rows() const { return static_cast<Py_ssize_t>(py::len(frame_)); }

  // The index level or column named `name` (pandas' own object), or None.
  py::object find(const py::handle &name) const {
    if (orbisto::contains(levels_, name)) {
      return frame_.attr("index").attr("get_level_values")(name);
    }
    if (orbisto::contains(frame_.attr("columns"), name)) {
      return frame_[name];
    }
    return py::none();
  }

 private:
  py::object frame_;
  py::set levels_;
};

py::object get_ticks_by_api(py::object self, py::object order_book_id, py::object date) {
  py::object frame = module_attr("lumeqc", "get_price")(order_book_id, date, date, "tick");
  if (frame.is_none()) {
    return py::none();
  }
  const FrameColumns source(frame);
  py::str datetime("datetime");
  py::object stamps = source.find(datetime);
  if (stamps.is_none()) {
    orbisto::raise_key_error(datetime);
  }
  // Straight into the record, column by column: the conversions of a row-by-row build (the
  // time number truncated into its unsigned 32-bit field), without a tuple per tick.
  py::object result = numpy().empty(source.rows(), tick_dtypes());
  auto numbers = day_and_time_numbers(stamps);
  result[py::str("date")] = numbers.first;
  result[py::str("time")] = numbers.second;
  py::tuple names = orbisto::tuple_of(self.attr("FIELD_NAMES"));  // as for the raw call
  py::list missing;
  std::vector<std::pair<py::object, py::object>> columns;
  for (py::handle name : names) {
    if (is_text(name, "date") || is_text(name, "time")) {
      continue;
    }
    py::object column = source.find(name);
    if (!column.is_none()) {
      columns.emplace_back(py::reinterpret_borrow<py::object>(name), std::move(column));
    } else if (is_text(name, "open_interest")) {
      columns.emplace_back(py::reinterpret_borrow<py::object>(name), py::float_(0.0));
    } else {
      missing.append(name);
    }
  }
  if (!missing.empty()) {
    // pandas' own words for a selection of columns it lacks.
    orbisto::raise_key_error(py::str("{} not in index").format(missing));
  }
  for (auto &[name, column] : columns) {
    result[name] = PyFloat_Check(column.ptr()) ? column : py::object(column.attr("to_numpy")());
  }
  return result;
}

py::object get_ticks_by_date(py::object self, py::object order_book_id, py::object date) {
  try {
    return self.attr("get_data_by_client")(order_book_id, date);
  } catch (py::error_already_set &failure) {
    // Ctrl-C and SystemExit are no failure of the raw call: they pass, the loader unchanged.
    if (!failure.matches(PyExc_Exception)) {
      throw;
    }
    orbisto::HandlingScope handling(failure.value());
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

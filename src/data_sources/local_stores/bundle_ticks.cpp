// H5TicksLoader: one trading day of an instrument's ticks from the tick folder's per-instrument
// files, one dataset per day, prices stored times 10000. A day is read whole and converted
// column by column; paths and days are memoised per loader.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "h5_access.hpp"
#include "local_stores.hpp"
#include "numpy_names.hpp"
#include "orbisto/capi.hpp"
#include "orbisto/convert.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/pyclass.hpp"
#include "tick_record.hpp"

namespace local_stores {
namespace {

using orbisto::module_attr;

struct Column {
  py::str name;
  py::str type;
  long scale;
  py::float_ divisor;
};

std::vector<Column> &columns() {
  static std::vector<Column> *all = [] {
    auto *out = new std::vector<Column>;
    for (py::handle field : tick_fields()) {
      py::tuple triple = py::reinterpret_borrow<py::tuple>(field);
      const long scale = triple[2].cast<long>();
      out->push_back(Column{triple[0], triple[1], scale, py::float_(static_cast<double>(scale))});
    }
    return out;
  }();
  return *all;
}

// An id is a file name inside the tick folder: one naming another folder (a separator, "..",
// an absolute path) or cut short by NUL would open a file elsewhere.
bool holds(const py::object &text, const py::object &part) { return orbisto::contains(text, part); }

// Tested on the text itself: an id that is no valid UTF-8 (a lone surrogate) is still just a
// name that has no file.
bool names_a_path(const py::object &order_book_id) {
  if (!PyUnicode_Check(order_book_id.ptr())) {
    return false;
  }
  if (holds(order_book_id, py::str("/")) || holds(order_book_id, py::str(std::string(1, '\0')))) {
    return true;
  }
  for (const char *name : {"sep", "altsep"}) {
    py::object separator = module_attr("os", name);
    if (!separator.is_none() && holds(order_book_id, separator)) {
      return true;
    }
  }
  return false;
}

void init_loader(py::object self, py::object h5_tick_path) { self.attr("_path") = h5_tick_path; }

py::object get_h5_file_path(py::object self, py::object order_book_id) {
  if (names_a_path(order_book_id)) {
    raise_missing_data(order_book_id);
  }
  py::object join = module_attr("os.path", "join");
  py::object exists = module_attr("os.path", "exists");
  for (const char *suffix : {".h5", "-sample.h5"}) {
    py::object name = orbisto::steal(PyNumber_Add(order_book_id.ptr(), py::str(suffix).ptr()));
    py::object path = join(self.attr("_path"), name);
    if (orbisto::truth(exists(path))) {
      return path;
    }
  }
  raise_missing_data(order_book_id);
}

// numpy's one-letter kind of a dtype ('f', 'i', 'u', 'b'...).
char kind_of(const py::object &dtype) {
  py::object kind = dtype.attr("kind");
  const std::string_view text = orbisto::utf8_view(kind);
  return text.empty() ? '\0' : text[0];
}

// A scale-1 column already in floating point, or integers going into a float64 field, gives
// the same numbers without the division; so does an unsigned count of at most 32 bits going
// into a 32-bit date or time field.
bool plain_copy(const Column &column, const py::object &source_dtype) {
  if (column.scale != 1) {
    return false;
  }
  const char kind = kind_of(source_dtype);
  const bool float_target = column.type.equal(py::str("<f8"));
  if (kind == 'f' || kind == 'b') {
    return true;
  }
  if (kind == 'i' || kind == 'u') {
    return float_target || (kind == 'u' && orbisto::as_index64(source_dtype.attr("itemsize")) <= 4);
  }
  return false;
}

void fill_column(py::object &result, const py::object &day, const Column &column) {
  py::object source = day[column.name];
  py::object source_dtype = source.attr("dtype");
  if (plain_copy(column, source_dtype)) {
    result[column.name] = source;
    return;
  }
  const char kind = kind_of(source_dtype);
  const bool float_target = column.type.equal(py::str("<f8"));
  if (float_target && (kind == 'i' || kind == 'u' || source_dtype.equal(numpy().float64))) {
    // Divided straight into the record's column: the same double division, no temporary.
    py::object target = result[column.name];
    numpy().divide(source, column.divisor, py::arg("out") = target);
    return;
  }
  result[column.name] = numpy().divide(source, column.divisor);
}

py::object convert_day(const py::object &day) {
  py::object result = numpy().zeros(py::len(day), tick_dtypes());
  for (const Column &column : columns()) {
    try {
      fill_column(result, day, column);
    } catch (py::error_already_set &e) {
      // A column the file lacks: the field stays 0.
      if (!e.matches(PyExc_ValueError)) {
        throw;
      }
    }
  }
  return result;
}

py::object get_ticks_by_date(py::object self, py::object order_book_id, py::object date) {
  py::object path = self.attr("_get_h5_file_path")(order_book_id);
  py::str dataset_name(date);
  return with_h5_file(path, [&](py::object file) -> py::object {
    py::object dataset;
    try {
      dataset = file[dataset_name];
    } catch (py::error_already_set &e) {
      if (e.matches(PyExc_KeyError)) {
        return py::none();
      }
      throw;
    }
    py::object day = dataset[py::tuple()];
    return convert_day(day);
  });
}

}  // namespace

void register_bundle_tick_reader(py::module_ &m) {
  orbisto::PyClass cls(m, "H5TicksLoader", py::tuple(),
                       "One trading day of an instrument's ticks from the bundle's tick files.");
  cls.attr("DISH_COUNT", py::int_(kDishCount));
  cls.attr("FIELDS", tick_fields());
  cls.attr("DTYPES", tick_dtypes());
  cls.attr("COLUMNS", tick_names());
  cls.def_init(&init_loader, py::arg("h5_tick_path"));
  cls.def_lru_cached("_get_h5_file_path", py::int_(1024), &get_h5_file_path, py::arg("order_book_id"));
  cls.def_lru_cached("get_ticks_by_date", py::int_(1024), &get_ticks_by_date, py::arg("order_book_id"),
                     py::arg("date"));
  cls.finish();
}

}  // namespace local_stores

// AbstractMinBarStore and H5MinBarStore: one instrument's one-minute bars of a day, the dates its
// file covers and empty results, read from the per-instrument files of the bundle's minute-bar
// folder. The file map is built once; the index of a file is read once and bisected.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <vector>

#include "h5_access.hpp"
#include "local_stores.hpp"
#include "numpy_names.hpp"
#include "number_encoders.hpp"
#include "orbisto/errors.hpp"
#include "orbisto/capi.hpp"
#include "orbisto/convert.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/pyclass.hpp"

namespace local_stores {
namespace {

using orbisto::module_attr;

constexpr long long kNoDataDate = 19800101;
// Rows converted to the answer's layout at a time: a few hundred kilobytes.
constexpr Py_ssize_t kConvertedRows = 4096;

bool is_limit(const py::handle &name) {
  return PyUnicode_Check(name.ptr()) &&
         (PyUnicode_CompareWithASCIIString(name.ptr(), "limit_up") == 0 ||
          PyUnicode_CompareWithASCIIString(name.ptr(), "limit_down") == 0);
}

bool is_named(const py::handle &name, const char *text) {
  return PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), text) == 0;
}

// ---- AbstractMinBarStore ----

void register_abstract(py::module_ &m) {
  orbisto::PyClass cls(m, "AbstractMinBarStore", py::tuple(),
                       "The interface of a store of one-minute bars by instrument and day.");
  cls.def("get_minute_bar", [](py::object, py::object, py::object, py::object) -> py::object {
    orbisto::raise_bare(PyExc_NotImplementedError);
  }, py::arg("order_book_id"), py::arg("date"), py::arg("fields"));
  cls.def("get_date_range", [](py::object, py::object) -> py::object {
    orbisto::raise_bare(PyExc_NotImplementedError);
  }, py::arg("order_book_id"));
  cls.def("get_empty", [](py::object, py::object, py::object) -> py::object {
    orbisto::raise_bare(PyExc_NotImplementedError);
  }, py::arg("fields"), py::arg("instrument_type"));
  cls.finish();
}

// ---- H5MinBarStore ----

// Every file under the folder by bare name, met as os.walk meets them (a folder's files before
// its subfolders'; links to folders not followed; unreadable folders skipped): the last wins.
void init_store(py::object self, py::object directory, py::object dtypes_map) {
  self.attr("_directory") = directory;
  self.attr("_dtypes_map") = dtypes_map;
  py::dict file_map;
  self.attr("_file_map") = file_map;
  py::object join = module_attr("os.path", "join");
  for (py::handle entry : module_attr("os", "walk")(self.attr("_directory"))) {
    py::tuple walked = py::reinterpret_borrow<py::tuple>(entry);
    py::object root = walked[0];
    for (py::handle name : walked[2]) {
      file_map[name] = join(root, name);
    }
  }
}

py::object get_h5_file_path(py::object self, py::object order_book_id) {
  py::dict file_map = self.attr("_file_map");
  for (const char *suffix : {".h5", "-sample.h5"}) {
    py::object name = orbisto::steal(PyNumber_Add(order_book_id.ptr(), py::str(suffix).ptr()));
    py::object path = file_map.attr("get")(name);
    if (orbisto::truth(path)) {
      return path;
    }
  }
  raise_missing_data(order_book_id);
}

py::object get_index(py::object self, py::object order_book_id) {
  py::object path = self.attr("_get_h5_file_path")(order_book_id);
  return with_h5_file(path, [](py::object file) -> py::object {
    py::object dataset;
    try {
      dataset = file[py::str("index")];
    } catch (py::error_already_set &e) {
      if (e.matches(PyExc_KeyError)) {
        return py::none();
      }
      throw;
    }
    return dataset[py::tuple()];
  });
}

// The fields asked for, or every field of `data` in file order when None or empty.
py::list requested_fields(const py::object &fields, const py::object &stored_dtype) {
  if (!fields.is_none() && py::len(fields) > 0) {
    return orbisto::list_of(fields);
  }
  py::list names;
  for (py::handle name : stored_dtype.attr("names")) {
    names.append(name);
  }
  return names;
}

py::object as_index(const py::object &value) { return orbisto::steal(PyNumber_Index(value.ptr())); }

// The answer's layout: the two limits, then the fields asked for (datetime as unsigned 64-bit,
// volume as float64, others as stored). Layouts are kept by (stored layout, fields), as a
// backtest asks the same few again and again.
py::object answer_layout(const py::object &stored, const py::list &names) {
  static PyObject *known = nullptr;  // kept for the process
  if (known == nullptr) {
    known = PyDict_New();
    if (known == nullptr) {
      throw py::error_already_set();
    }
  }
  constexpr Py_ssize_t kMaxKnown = 256;
  py::tuple key = py::make_tuple(stored, py::tuple(names));
  PyObject *hit = PyDict_GetItemWithError(known, key.ptr());
  if (hit != nullptr) {
    return py::reinterpret_borrow<py::object>(hit);
  }
  if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  py::list layout;
  layout.append(py::make_tuple("limit_up", "<f8"));
  layout.append(py::make_tuple("limit_down", "<f8"));
  for (py::handle name : names) {
    if (is_limit(name)) {
      continue;
    }
    if (is_named(name, "datetime")) {
      layout.append(py::make_tuple(name, "<u8"));
    } else if (is_named(name, "volume")) {
      layout.append(py::make_tuple(name, "<f8"));
    } else {
      layout.append(py::make_tuple(name, stored[name]));
    }
  }
  py::object dtype = numpy().dtype(layout);
  if (PyDict_Size(known) >= kMaxKnown) {
    PyDict_Clear(known);
  }
  if (PyDict_SetItem(known, key.ptr(), dtype.ptr()) < 0) {
    throw py::error_already_set();
  }
  return dtype;
}

// The rows of the index's days `first` to `last` (positions, both included), in one slice.
py::object read_days(py::object self, py::object order_book_id, py::object index, Py_ssize_t first,
                     Py_ssize_t last, py::object fields) {
  const Py_ssize_t rows_in_index = py::len(index);
  py::object line_no = index[py::str("line_no")];
  py::object left = line_no[py::int_(first)];
  py::object path = self.attr("_get_h5_file_path")(order_book_id);
  return with_h5_file(path, [&](py::object file) -> py::object {
    py::object data = file[py::str("data")];
    py::object right = last + 1 < rows_in_index ? py::object(line_no[py::int_(last + 1)])
                                                : py::object(py::int_(py::len(data)));
    py::object rows = data[py::slice(as_index(left), as_index(right), py::none())];
    // The rows read carry the stored layout of `data`.
    py::object stored = rows.attr("dtype");
    py::list names = requested_fields(fields, stored);
    bool limit_up_asked = false;
    bool limit_down_asked = false;
    for (py::handle name : names) {
      limit_up_asked = limit_up_asked || is_named(name, "limit_up");
      limit_down_asked = limit_down_asked || is_named(name, "limit_down");
    }
    py::object layout = answer_layout(stored, names);
    const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(rows));
    py::object result = numpy().empty(count, layout);
    // Field by field within blocks of rows that stay in the processor's cache: over a read of
    // many days, one field at a time would stream the whole array through memory once a field.
    for (Py_ssize_t start = 0; start < count; start += kConvertedRows) {
      py::slice block(py::int_(start), py::int_(std::min(start + kConvertedRows, count)), py::none());
      py::object target = result[block];
      py::object source = rows[block];
      for (py::handle name : names) {
        target[name] = source[name];
      }
    }
    // Limits not asked for would otherwise hold whatever the allocation held, read as prices.
    if (!limit_up_asked) {
      result[py::str("limit_up")] = numpy().nan;
    }
    if (!limit_down_asked) {
      result[py::str("limit_down")] = numpy().nan;
    }
    if (py::len(names) == 1) {
      return result[names[0]];
    }
    return result;
  });
}

// The instrument's index, or None without a file or an index.
py::object index_of(const py::object &self, const py::object &order_book_id) {
  try {
    return self.attr("_get_index")(order_book_id);
  } catch (py::error_already_set &e) {
    if (e.matches(PyExc_RuntimeError)) {
      return py::none();
    }
    throw;
  }
}

Py_ssize_t search_dates(const py::object &dates, const py::object &date, const char *side) {
  return static_cast<Py_ssize_t>(orbisto::as_index64(numpy().searchsorted(dates, date, py::arg("side") = side)));
}

py::object get_minute_bar(py::object self, py::object order_book_id, py::object date, py::object fields) {
  py::object index = index_of(self, order_book_id);
  if (index.is_none()) {
    return py::none();
  }
  py::object dates = index[py::str("date")];
  const Py_ssize_t pos = search_dates(dates, date, "left");
  if (pos == static_cast<Py_ssize_t>(py::len(index)) || !py::object(dates[py::int_(pos)]).equal(date)) {
    return py::none();
  }
  return read_days(self, order_book_id, index, pos, pos, fields);
}

// The bars of every day the index lists from `start_date` to `end_date`, both included, as one
// array read in one slice of the file (a long history costs one read, not one a day); None
// when it lists none of them. A day's rows start at its index line, as get_minute_bar's.
py::object get_minute_bars(py::object self, py::object order_book_id, py::object start_date,
                           py::object end_date, py::object fields) {
  py::object index = index_of(self, order_book_id);
  if (index.is_none()) {
    return py::none();
  }
  py::object dates = index[py::str("date")];
  const Py_ssize_t first = search_dates(dates, start_date, "left");
  const Py_ssize_t last = search_dates(dates, end_date, "right") - 1;
  if (first > last) {
    return py::none();
  }
  return read_days(self, order_book_id, index, first, last, fields);
}

// A datetime number's date: the quotient by 1000000 with the fraction dropped. Integers of any
// size (an unsigned 64-bit value past 2^63 too) are divided exactly, toward zero; other numbers
// by a real division, and int() of it (NaN and infinities raise int()'s own errors).
py::object date_of(const py::object &datetime_number) {
  py::int_ factor(kDatetimeDateFactor);
  if (PyIndex_Check(datetime_number.ptr())) {
    py::object whole = as_index(datetime_number);
    const int negative = PyObject_RichCompareBool(whole.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) {
      throw py::error_already_set();
    }
    if (negative == 0) {
      return orbisto::steal(PyNumber_FloorDivide(whole.ptr(), factor.ptr()));
    }
    py::object magnitude = orbisto::steal(PyNumber_Negative(whole.ptr()));
    py::object quotient = orbisto::steal(PyNumber_FloorDivide(magnitude.ptr(), factor.ptr()));
    return orbisto::steal(PyNumber_Negative(quotient.ptr()));
  }
  py::object quotient = orbisto::steal(PyNumber_TrueDivide(datetime_number.ptr(), factor.ptr()));
  return orbisto::steal(PyNumber_Long(quotient.ptr()));
}

py::object get_date_range(py::object self, py::object order_book_id) {
  try {
    py::object path = self.attr("_get_h5_file_path")(order_book_id);
    return with_h5_file(path, [](py::object file) -> py::object {
      py::object data = file[py::str("data")];
      const Py_ssize_t rows = py::len(data);
      if (rows == 0) {
        orbisto::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
      }
      py::str field("datetime");
      py::object first = py::object(data[py::int_(0)])[field];
      py::object last = py::object(data[py::int_(rows - 1)])[field];
      return py::make_tuple(date_of(first), date_of(last));
    });
  } catch (py::error_already_set &e) {
    if (e.matches(PyExc_RuntimeError)) {
      return py::make_tuple(kNoDataDate, kNoDataDate);
    }
    throw;
  }
}

py::object get_empty_memoised(py::object self, py::object fields, py::object instrument_type) {
  py::object layout = py::object(self.attr("_dtypes_map"))[instrument_type];
  if (py::len(fields) == 0) {
    return numpy().empty(0, layout.attr("dtype"));
  }
  py::list wanted;
  for (py::handle name : orbisto::tuple_of(fields)) {
    if (is_named(name, "datetime")) {
      wanted.append(py::make_tuple(name, "<u8"));
    } else if (is_named(name, "volume") || is_limit(name)) {
      wanted.append(py::make_tuple(name, "<f8"));
    } else {
      try {
        wanted.append(py::make_tuple(name, layout[name]));
      } catch (py::error_already_set &e) {
        if (e.matches(PyExc_KeyError)) {
          return py::none();
        }
        throw;
      }
    }
  }
  return numpy().empty(0, wanted);
}

py::object get_empty(py::object self, py::object fields, py::object instrument_type) {
  return self.attr("_get_empty")(orbisto::steal(PySequence_Tuple(fields.ptr())), instrument_type);
}

void register_h5_store(py::module_ &m, py::object base, py::object default_dtypes_map) {
  orbisto::PyClass cls(m, "H5MinBarStore", py::make_tuple(base),
                       "One-minute bars from the per-instrument HDF5 files of a minute-bar folder.");
  cls.def_init(&init_store, py::arg("directory"), py::arg("dtypes_map") = default_dtypes_map);
  py::object bounded = py::int_(1024);
  cls.def_lru_cached("_get_h5_file_path", bounded, &get_h5_file_path, py::arg("order_book_id"));
  cls.def_lru_cached("_get_index", py::none(), &get_index, py::arg("order_book_id"));
  cls.def("get_minute_bar", &get_minute_bar, py::arg("order_book_id"), py::arg("date"), py::arg("fields"));
  cls.def("get_minute_bars", &get_minute_bars, py::arg("order_book_id"), py::arg("start_date"),
          py::arg("end_date"), py::arg("fields"));
  cls.def("get_date_range", &get_date_range, py::arg("order_book_id"));
  cls.def("get_empty", &get_empty, py::arg("fields"), py::arg("instrument_type"));
  cls.def_lru_cached("_get_empty", py::none(), &get_empty_memoised, py::arg("fields"),
                     py::arg("instrument_type"));
  cls.finish();
}

}  // namespace

void register_minute_bar_store(py::module_ &m) {
  register_abstract(m);
  // The default layouts, looked up once: every store built without a map shares this object.
  py::object dtype_map = orbisto::import_from((orbisto::package_of(m) + ".utils").c_str(), "DTYPE_MAP");
  register_h5_store(m, m.attr("AbstractMinBarStore"), dtype_map);
}

}  // namespace local_stores

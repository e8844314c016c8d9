// The 28-field tick record both tick loaders answer: date and time numbers, prices, volume, open
// interest, turnover, then five book levels of ask and bid prices and five of their volumes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace local_stores {
namespace py = pybind11;

constexpr int kDishCount = 5;
// Prices are stored in tick files times this; everything else in record units.
constexpr long kPriceScale = 10000;

// (name, type text, file scale) in record order.
inline py::list tick_fields() {
  py::list fields;
  fields.append(py::make_tuple("date", "<u4", 1));
  fields.append(py::make_tuple("time", "<u4", 1));
  fields.append(py::make_tuple("last", "<f8", kPriceScale));
  fields.append(py::make_tuple("high", "<f8", kPriceScale));
  fields.append(py::make_tuple("low", "<f8", kPriceScale));
  fields.append(py::make_tuple("volume", "<f8", 1));
  fields.append(py::make_tuple("open_interest", "<f8", 1));
  fields.append(py::make_tuple("total_turnover", "<f8", 1));
  for (int level = 1; level <= kDishCount; ++level) {
    fields.append(py::make_tuple("a" + std::to_string(level), "<f8", kPriceScale));
    fields.append(py::make_tuple("b" + std::to_string(level), "<f8", kPriceScale));
  }
  for (int level = 1; level <= kDishCount; ++level) {
    fields.append(py::make_tuple("a" + std::to_string(level) + "_v", "<f8", 1));
    fields.append(py::make_tuple("b" + std::to_string(level) + "_v", "<f8", 1));
  }
  return fields;
}

// (name, type text) pairs: the record's numpy dtype.
inline py::list tick_dtypes() {
  py::list pairs;
  for (py::handle field : tick_fields()) {
    py::tuple triple = py::reinterpret_borrow<py::tuple>(field);
    pairs.append(py::make_tuple(triple[0], triple[1]));
  }
  return pairs;
}

inline py::list tick_names() {
  py::list names;
  for (py::handle field : tick_fields()) {
    names.append(py::reinterpret_borrow<py::tuple>(field)[0]);
  }
  return names;
}

}  // namespace local_stores

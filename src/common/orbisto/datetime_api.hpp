// The host's datetime C API. datetime.h keeps its table in a static of each translation unit,
// so every unit that uses the PyDateTime_* macros binds it through this function first.
#pragma once

#include <pybind11/pybind11.h>

#include <datetime.h>

namespace orbisto {

static inline void ensure_datetime_api() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) {
      throw pybind11::error_already_set();
    }
  }
}

}  // namespace orbisto

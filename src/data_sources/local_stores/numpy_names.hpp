// numpy's functions and types the stores call. numpy is no engine name: they are bound once, for
// the process, at the first use.
#pragma once

#include <pybind11/pybind11.h>

namespace local_stores {
namespace py = pybind11;

struct NumpyNames {
  py::object dtype, array, empty, zeros, searchsorted, divide, frombuffer, iinfo, nan, float64,
      datetime64_ns, datetime64_us, datetime64_ms, datetime64_s;
};

inline NumpyNames &numpy() {
  // Kept for the process: never destroyed after the interpreter has gone.
  static NumpyNames *np = [] {
    py::module_ mod = py::module_::import("numpy");
    py::object dtype = mod.attr("dtype");
    return new NumpyNames{dtype,
                          mod.attr("array"),
                          mod.attr("empty"),
                          mod.attr("zeros"),
                          mod.attr("searchsorted"),
                          mod.attr("divide"),
                          mod.attr("frombuffer"),
                          mod.attr("iinfo"),
                          mod.attr("nan"),
                          dtype("<f8"),
                          dtype("datetime64[ns]"),
                          dtype("datetime64[us]"),
                          dtype("datetime64[ms]"),
                          dtype("datetime64[s]")};
  }();
  return *np;
}

}  // namespace local_stores

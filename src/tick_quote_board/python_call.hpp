// C-level functions and methods that take their arguments as a function written in Python does:
// `def f(self, a, b=None)` binds by position or keyword, and a wrong call raises the host's own
// TypeError text ("C.f() missing 1 required positional argument: 'a'", "takes 2 positional
// arguments but 3 were given", "got an unexpected keyword argument 'x'"), never pybind11's
// "incompatible function arguments". The fast call also skips pybind11's dispatcher.
#pragma once

#include <pybind11/pybind11.h>

#include "orbisto/capi.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace python_call {
namespace py = pybind11;

// The parameters after self of `def function(self, names...)`, the first `required` of them
// without a default. `method`: self is counted in the positional counts, as Python shows them.
template <std::size_t N>
struct Signature {
  const char *function;  // as Python names it in messages: "RedisQuotes.history", "to_minutes"
  std::array<const char *, N> names;
  std::size_t required;
  bool method;
};

namespace detail {

inline void raise_missing(const char *function, const std::vector<const char *> &missing) {
  const std::size_t count = missing.size();
  std::string listed;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      listed += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
    }
    listed += std::string("'") + missing[i] + "'";
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", function,
               count, count == 1 ? "" : "s", listed.c_str());
}

}  // namespace detail

// Binds into out[0..n): a value for each given parameter, nullptr for one left to its default.
// False with the host's TypeError set when the call does not fit.
inline bool bind(const char *function, const char *const *names, std::size_t n, std::size_t required,
                 bool method, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
  const Py_ssize_t count = static_cast<Py_ssize_t>(n);
  for (Py_ssize_t i = 0; i < count; ++i) {
    out[i] = i < nargs ? args[i] : nullptr;
  }
  // Keywords first, then the positional count, in the order Python checks them.
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject *key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t slot = -1;
    for (Py_ssize_t i = 0; i < count && slot < 0; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
        slot = i;
      }
    }
    if (slot < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
      return false;
    }
    if (out[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                   names[slot]);
      return false;
    }
    out[slot] = args[nargs + k];
  }
  if (nargs > count) {
    const Py_ssize_t self = method ? 1 : 0;
    const Py_ssize_t given = nargs + self;
    const Py_ssize_t most = count + self;
    const Py_ssize_t least = static_cast<Py_ssize_t>(required) + self;
    const std::string takes = least == most ? std::to_string(most)
                                            : "from " + std::to_string(least) + " to " + std::to_string(most);
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", function,
                 takes.c_str(), most == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    return false;
  }
  std::vector<const char *> missing;
  for (std::size_t i = 0; i < required && i < n; ++i) {
    if (out[i] == nullptr) {
      missing.push_back(names[i]);
    }
  }
  if (!missing.empty()) {
    detail::raise_missing(function, missing);
    return false;
  }
  return true;
}

namespace detail {

template <typename Body, typename... Handles>
PyObject *result_of(Body &body, Handles... handles) {
  if constexpr (std::is_void_v<decltype(body(handles...))>) {
    body(handles...);
    Py_RETURN_NONE;
  } else {
    return py::object(body(handles...)).release().ptr();
  }
}

template <typename Body, typename... Leading, std::size_t... I>
PyObject *invoke(Body &body, PyObject *const *a, std::index_sequence<I...>, Leading... leading) {
  return orbisto::guarded([&]() -> PyObject * { return result_of(body, leading..., py::handle(a[I])...); });
}

template <std::size_t N>
bool bind(const Signature<N> &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
          PyObject **out) {
  return python_call::bind(sig.function, sig.names.data(), N, sig.required, sig.method, args, nargs,
                           kwnames, out);
}

}  // namespace detail

// The body of a METH_FASTCALL | METH_KEYWORDS method: binds the call to `sig` and runs
// body(self, p0, p1, ...) with py::handle arguments (an empty handle for a parameter left to
// its default), a C++ exception turned into the pending Python error.
template <std::size_t N, typename Body>
PyObject *run_method(const Signature<N> &sig, PyObject *self, PyObject *const *args,
                     Py_ssize_t nargs, PyObject *kwnames, Body &&body) {
  PyObject *a[N == 0 ? 1 : N] = {};
  if (!detail::bind(sig, args, nargs, kwnames, a)) {
    return nullptr;
  }
  return detail::invoke(body, a, std::make_index_sequence<N>{}, py::handle(self));
}

// The same for a module function: body(p0, p1, ...).
template <std::size_t N, typename Body>
PyObject *run_function(const Signature<N> &sig, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames, Body &&body) {
  PyObject *a[N == 0 ? 1 : N] = {};
  if (!detail::bind(sig, args, nargs, kwnames, a)) {
    return nullptr;
  }
  return detail::invoke(body, a, std::make_index_sequence<N>{});
}

// The class's methods, as the host's method descriptors.
inline void add_methods(const py::object &cls, PyMethodDef *defs, std::size_t count) {
  auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
  for (std::size_t i = 0; i < count; ++i) {
    auto descr = orbisto::steal(PyDescr_NewMethod(type, &defs[i]));
    py::setattr(cls, defs[i].ml_name, descr);
  }
}

// The module's functions, as the host's built-in functions of that module.
inline void add_functions(py::module_ &module, PyMethodDef *defs, std::size_t count) {
  py::object name = module.attr("__name__");
  for (std::size_t i = 0; i < count; ++i) {
    auto function = orbisto::steal(PyCFunction_NewEx(&defs[i], nullptr, name.ptr()));
    module.attr(defs[i].ml_name) = function;
  }
}

}  // namespace python_call

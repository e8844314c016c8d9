// C-level functions and methods that take their arguments as a function written in Python does,
// for the hot paths, where pybind11's dispatcher would cost more than the body. A body is a
// plain C++ function of its parameters (self first for a method); its parameter list is given
// as a def writes it:
//
//     python_call::function<&history>(cls, "history", "(self, order_book_id, bar_count)", doc)
//     python_call::function<&resample_bars>(module, "resample_bars",
//                                           "(instrument, bars, fields, resample, include_last=True)", doc)
//
// The result is the package's function object (orbisto/signature.hpp): it binds by position or
// keyword, gives the body the default objects its signature shows, binds to an instance as a
// Python function does, and a wrong call raises the host's own TypeError text ("C.f() missing 1
// required positional argument: 'a'", "takes 2 positional arguments but 3 were given", "got an
// unexpected keyword argument 'x'"). A call of exactly the parameters, by position, goes straight
// to the body.
#pragma once

#include <pybind11/pybind11.h>

#include "orbisto/capi.hpp"
#include "orbisto/signature.hpp"

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace orbisto {
namespace python_call {
namespace py = pybind11;

namespace detail {

template <typename F>
struct traits;

template <typename R, typename... A>
struct traits<R (*)(A...)> {
  using result = R;
  using parameters = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};

// A body's parameter from the argument: PyObject *, py::handle or py::object (borrowed).
template <typename T>
T parameter(PyObject *value) {
  using Plain = std::decay_t<T>;
  if constexpr (std::is_same_v<Plain, PyObject *>) {
    return value;
  } else if constexpr (std::is_same_v<Plain, py::handle>) {
    return py::handle(value);
  } else {
    return py::reinterpret_borrow<Plain>(value);
  }
}

// Runs the body; a C++ exception becomes the pending Python error. A body returning PyObject *
// gives a new reference, or NULL with the error set.
template <auto Body, std::size_t... I>
PyObject *invoke(PyObject *const *a, std::index_sequence<I...>) {
  using Traits = traits<decltype(Body)>;
  using Result = typename Traits::result;
  using Parameters = typename Traits::parameters;
  return guarded([a]() -> PyObject * {
    if constexpr (std::is_void_v<Result>) {
      Body(parameter<std::tuple_element_t<I, Parameters>>(a[I])...);
      Py_RETURN_NONE;
    } else if constexpr (std::is_same_v<Result, PyObject *>) {
      return Body(parameter<std::tuple_element_t<I, Parameters>>(a[I])...);
    } else {
      return py::object(Body(parameter<std::tuple_element_t<I, Parameters>>(a[I])...)).release().ptr();
    }
  });
}

}  // namespace detail

// The vectorcall entry of `Body`: binds the call, then runs the body.
template <auto Body>
PyObject *entry(PyObject *function, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  constexpr std::size_t n = detail::traits<decltype(Body)>::arity;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (kwnames == nullptr && nargs == static_cast<Py_ssize_t>(n)) {
    return detail::invoke<Body>(args, std::make_index_sequence<n>{});
  }
  PyObject *bound[n == 0 ? 1 : n];
  if (!bind_arguments(function, args, nargs, kwnames, bound, static_cast<Py_ssize_t>(n))) {
    return nullptr;
  }
  return detail::invoke<Body>(bound, std::make_index_sequence<n>{});
}

// The function `name` of the class or module `owner` (not set on it) running `Body`, whose
// parameters are those of `parameters`, one for each of the body's. `checks_self`: a method of
// a class whose instances hold C++ state, or a constructor, run only on a self of that class
// (fast_function()).
template <auto Body>
py::object function(py::handle owner, const char *name, const char *parameters, const char *doc = nullptr,
                    bool checks_self = false) {
  constexpr auto arity = static_cast<Py_ssize_t>(detail::traits<decltype(Body)>::arity);
  return fast_function(&entry<Body>, owner, name, parameters, doc, arity, checks_self);
}

}  // namespace python_call
}  // namespace orbisto

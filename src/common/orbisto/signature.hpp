// Methods over pybind11 functions that read and behave as methods written in Python. pybind11's
// functions are builtins: inspect finds no signature in them (their doc holds pybind11's own
// C++-typed line), they carry no annotations, and a call whose arguments fit no parameter list
// raises pybind11's "incompatible function arguments" text.
//
// inspectable() hands a pybind11 function out inside a small method descriptor that:
// - binds as a Python function does (to the instance; itself when read from the class), through
//   the interpreter's unbound-method call path, so a method call builds no bound method;
// - carries __signature__, built when first read from the function's argument records (names,
//   defaults, positional-only and keyword-only parts, *args, **kwargs), with the annotations
//   given through annotated(), and __annotations__, __name__, __qualname__, __doc__, __module__
//   as a function written in the class would have them;
// - answers a call that pybind11 refused for its arguments with the TypeError that a Python
//   function of the same parameters raises for them ("C.m() missing 1 required positional
//   argument: 'a'"), checked against such a function only after the refusal.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orbisto {
namespace py = pybind11;

// `function`: a pybind11 function (a method's instancemethod or a plain function) that the
// class `owner` holds under `name` ("__init__" for the constructor); the method takes its
// __module__ and __qualname__ from `owner`. Throws std::invalid_argument for parameters no
// Python function could have (a name that is a keyword, a duplicate, a required positional
// parameter after one with a default). A function with overloads is returned as it is.
py::object inspectable(py::object function, py::handle owner, const std::string &name);

// A method made by inspectable() with `annotations`, parameter name or "return" to annotation,
// in place of any it had. Throws std::invalid_argument for a name that is no parameter.
py::object annotated(py::handle method, py::dict annotations);

// Whether `member` is a method made by inspectable() or annotated().
bool is_signed_method(py::handle member);

}  // namespace orbisto

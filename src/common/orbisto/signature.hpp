// Functions and methods that read and behave as functions written in Python. A C-level function
// is a builtin: inspect finds no signature in it (a pybind11 function's doc holds pybind11's own
// C++-typed line), it carries no annotations, and a call whose arguments fit no parameter list
// raises pybind11's "incompatible function arguments" text or the host's C-function wording.
//
// Both kinds made here are one small function object, the `orbisto.method` descriptor, that:
// - binds as a Python function does (to the instance; itself when read from the class), through
//   the interpreter's unbound-method call path, so a method call builds no bound method;
// - carries __signature__ (names, defaults, positional-only and keyword-only parts, *args,
//   **kwargs), with the annotations given through annotated(), and __annotations__, __name__,
//   __qualname__, __doc__, __module__ as a function written in the class (or module) has them;
// - answers a call whose arguments do not fit with the TypeError that a Python function of the
//   same parameters raises for them ("C.m() missing 1 required positional argument: 'a'"): the
//   call is handed to such a function, so the text is the host's own;
// - is pickled, copied and weakly referenced as the host's functions are: pickled by name (a
//   module function by its qualified name, a method as getattr(cls, name)) once its module is
//   seen to hold it under that name, else refused with pickle's own PicklingError ("it's not
//   found as" for a function made inside another, "it's not the same object as" for one whose
//   class or module now holds something else: a memoised method's inner function, a property's
//   getter, a replaced method); a copy is the function itself;
// - as a method of a class whose instances hold C++ state (a pybind11 class, a NativeClass), and
//   as a constructor (__init__) of any class, refuses a self of another type with the TypeError
//   of the host's method descriptors.
//
// inspectable() wraps a pybind11 function, its parameters read from pybind11's argument records;
// local_function() does the same for a function made at run time (a listener, a getter), so that
// no pybind11 function or record is reachable from what the package hands out. fast_function()
// makes a function over a vectorcall entry, its parameters given as the text of a Python
// parameter list: the entry binds its arguments with bind_arguments(), which gives it the very
// default objects that the signature shows (orbisto/python_call.hpp builds the entries).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orbisto {
namespace py = pybind11;

// `function`: a pybind11 function (a method's instancemethod or a plain function) that the
// class or module `owner` holds under `name` ("__init__" for the constructor); __module__ and
// __qualname__ come from `owner`. Throws std::invalid_argument for parameters no Python
// function could have (a name that is a keyword, a duplicate, a required positional parameter
// after one with a default), and for a function with overloads, which has no one parameter list.
// `checks_self`: a method whose self is checked as a pybind11 class's (a constructor's).
py::object inspectable(py::object function, py::handle owner, const std::string &name,
                       bool checks_self = false);

// A function made at run time by the function `maker` of the class or module `owner` (an event
// listener, a getter handed to another object) over the pybind11 function `function`, named as
// Python names a function defined inside another ("ServiceSource.__init__.<locals>.listener").
// As such a function it binds as a function does, and pickling refuses it: no name finds it.
py::object local_function(py::object function, py::handle owner, const std::string &maker,
                          const std::string &name);

// A function that the class or module `owner` holds under `name`, whose calls go to `entry`
// (args[0] is self for a method). `parameters`: the parameter list as written in a def,
// "(self, order_book_id, count=0)"; its defaults are evaluated once, here. `arity`: the number
// of parameters the entry binds with bind_arguments(), all of them plain positional-or-keyword
// or positional-only ones; -1 for an entry that reads its arguments itself. Throws
// std::logic_error when the text does not give `arity` such parameters. `checks_self`: a method
// of a class whose instances hold C++ state, or a constructor; a self of another type, given by
// position or by keyword, is refused with the host's method-descriptor TypeError before the
// entry runs.
py::object fast_function(vectorcallfunc entry, py::handle owner, const std::string &name,
                         const char *parameters, const char *doc, Py_ssize_t arity,
                         bool checks_self = false);

// Binds a call of the function made by fast_function() to its `n` parameters: out[i] is the
// argument given for parameter i, else its default. False with Python's own TypeError set when
// the arguments do not fit.
bool bind_arguments(PyObject *function, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    PyObject **out, Py_ssize_t n);

// Raises Python's own TypeError for arguments that the parameters of the function made by
// fast_function() refuse, and returns NULL.
PyObject *refuse_arguments(PyObject *function, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// A method made here with `annotations`, parameter name or "return" to annotation, in place of
// any it had. Throws std::invalid_argument for a name that is no parameter.
py::object annotated(py::handle method, py::dict annotations);

// Whether `member` is a function or method made here.
bool is_signed_method(py::handle member);

}  // namespace orbisto

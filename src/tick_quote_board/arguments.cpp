/*
 * Binds the one parameter of a fast-call method that takes self and a single argument, by position
 * or by keyword, and raises the host's own TypeError text when the call does not fit.
 */
#include "board.hpp"

namespace tick_quote_board {

PyObject *one_argument(const char *function, const char *parameter, PyObject *const *args,
                       Py_ssize_t nargs, PyObject *kwnames) {
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  if (nargs == 1 && nkw == 0) {
    return args[0];
  }
  if (nargs > 1) {
    // nargs + 1 counts self, as Python's message does: two positional values report that 3 were
    // given.
    PyErr_Format(PyExc_TypeError, "%s() takes 2 positional arguments but %zd were given", function,
                 nargs + 1);
    return nullptr;
  }
  PyObject *value = nargs == 1 ? args[0] : nullptr;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject *name = PyTuple_GET_ITEM(kwnames, k);
    if (PyUnicode_CompareWithASCIIString(name, parameter) != 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, name);
      return nullptr;
    }
    if (value != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                   parameter);
      return nullptr;
    }
    // Keyword values follow the positional ones in args, so the k-th keyword's value sits at
    // args[nargs + k].
    value = args[nargs + k];
  }
  if (value == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", function,
                 parameter);
  }
  return value;
}

}  // namespace tick_quote_board

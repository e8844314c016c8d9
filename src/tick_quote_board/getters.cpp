// The five prices. Last price and limits read the price record by key; best ask and bid read the
// latest recorded tick alone. Missing data gives NaN, and 0 for the best prices.
#include "board.hpp"

namespace tick_quote_board {
namespace {

PyObject *nan() {
  Py_INCREF(g_nan);
  return g_nan;
}

// record[key] of a record that may be None or empty. `guard_record`: a KeyError raised while
// getting the record counts as a missing price too (the limits), not only one of the lookup.
PyObject *price(PyObject *self, PyObject *order_book_id, PyObject *key, bool guard_record) {
  PyObject *stack[] = {self, order_book_id};
  PyObject *record = PyObject_VectorcallMethod(g_names.get_last, stack, 2, nullptr);
  if (record == nullptr) {
    if (guard_record && PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyErr_Clear();
      return nan();
    }
    return nullptr;
  }
  const int truth = PyObject_IsTrue(record);
  if (truth <= 0) {
    Py_DECREF(record);
    if (truth == 0) {
      return nan();
    }
    if (guard_record && PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyErr_Clear();
      return nan();
    }
    return nullptr;
  }
  PyObject *value = PyObject_GetItem(record, key);
  Py_DECREF(record);
  if (value == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
    return nan();
  }
  return value;
}

// _tick_board[order_book_id].<depth>[0]; no tick, a depth that is None or cannot be indexed, or
// an empty one gives the int 0.
PyObject *best(PyObject *self, PyObject *order_book_id, PyObject *depth_name) {
  PyObject *result = nullptr;
  PyObject *ticks = PyObject_GetAttr(self, g_names.tick_board);
  if (ticks == nullptr) {
    return nullptr;
  }
  PyObject *tick = PyObject_GetItem(ticks, order_book_id);
  Py_DECREF(ticks);
  if (tick != nullptr) {
    PyObject *depth = PyObject_GetAttr(tick, depth_name);
    Py_DECREF(tick);
    if (depth != nullptr) {
      result = PyObject_GetItem(depth, g_zero);
      Py_DECREF(depth);
    }
  }
  if (result == nullptr && (PyErr_ExceptionMatches(PyExc_KeyError) ||
                            PyErr_ExceptionMatches(PyExc_TypeError) ||
                            PyErr_ExceptionMatches(PyExc_IndexError))) {
    PyErr_Clear();
    Py_INCREF(g_zero);
    result = g_zero;
  }
  return result;
}

}  // namespace

PyObject *get_last_price(PyObject *self, PyObject *order_book_id) {
  return price(self, order_book_id, g_names.last, false);
}

PyObject *get_limit_up(PyObject *self, PyObject *order_book_id) {
  return price(self, order_book_id, g_names.limit_up, true);
}

PyObject *get_limit_down(PyObject *self, PyObject *order_book_id) {
  return price(self, order_book_id, g_names.limit_down, true);
}

PyObject *get_a1(PyObject *self, PyObject *order_book_id) { return best(self, order_book_id, g_names.asks); }

PyObject *get_b1(PyObject *self, PyObject *order_book_id) { return best(self, order_book_id, g_names.bids); }

}  // namespace tick_quote_board

// TickQuoteBoard: the price board of tick runs. Prices come from the latest TICK event of an
// instrument while it is fresh, else from the quote store's snapshot (the data source's tick
// snapshot in backtests); best ask and bid come from the latest tick alone.
//
// The engine asks a tick board for prices many times per tick, so the listener and the getters
// are plain C functions on the class's fast call path (interned names), each reading the instance's
// attributes and the module's globals at the moment of the call, as Python code would.
#pragma once

#include <pybind11/pybind11.h>

#include "orbisto/capi.hpp"

namespace tick_quote_board {
namespace py = pybind11;

// Interned names and constants, made once when the module is loaded.
struct Names {
  PyObject *env, *redis_quotes, *tick_board, *tick_updated_dt, *on_tick, *get_last, *tick,
      *order_book_id, *datetime, *calendar_dt, *get_instance, *environment, *event_bus,
      *prepend_listener, *event, *tick_member, *data_proxy, *instrument, *data_source,
      *current_snapshot, *get_snapshot, *last, *limit_up, *limit_down, *asks, *bids,
      *total_seconds, *tick_object, *nan_dict;
};
extern Names g_names;
extern PyObject *g_globals;  // the module's __dict__
extern PyObject *g_nan;      // numpy.nan
extern PyObject *g_zero;     // the int 0 of a missing best price
extern PyObject *g_five;     // the freshness bound, in seconds

// The shared C-API helpers, and the module global read now (NameError when it has been removed).
using orbisto::call_method;
using orbisto::get;
using orbisto::steal;
inline py::object global(PyObject *name) { return orbisto::global(g_globals, name); }

// The methods' bodies, bound by the class's fast call path (orbisto/python_call.hpp), which
// turns a C++ exception into the pending error.
// tables.cpp: the listener, the freshness rule and the construction.
void init(PyObject *self, PyObject *redis_quotes);
void on_tick(PyObject *self, PyObject *event);
py::object get_last(PyObject *self, PyObject *order_book_id);

// getters.cpp: the five prices, each a new reference, or NULL with the error set.
PyObject *get_last_price(PyObject *self, PyObject *order_book_id);
PyObject *get_limit_up(PyObject *self, PyObject *order_book_id);
PyObject *get_limit_down(PyObject *self, PyObject *order_book_id);
PyObject *get_a1(PyObject *self, PyObject *order_book_id);
PyObject *get_b1(PyObject *self, PyObject *order_book_id);

}  // namespace tick_quote_board

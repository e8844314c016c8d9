// The two tables of recorded ticks and the rule that picks an instrument's price record.
#include "board.hpp"
#include "orbisto/datetime_api.hpp"

namespace tick_quote_board {
namespace {

void set_item(PyObject *table, PyObject *key, PyObject *value) {
  if (PyObject_SetItem(table, key, value) < 0) {
    throw py::error_already_set();
  }
}

void del_item(PyObject *table, PyObject *key) {
  if (PyObject_DelItem(table, key) < 0) {
    throw py::error_already_set();
  }
}

// `key in table` and then `table[key]`: the value, or NULL (no error) when the key is absent.
py::object lookup(PyObject *table, PyObject *key) {
  if (PyDict_CheckExact(table)) {
    PyObject *value = nullptr;
    if (PyDict_GetItemRef(table, key, &value) < 0) {
      throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
  }
  return orbisto::contains(table, key) ? steal(PyObject_GetItem(table, key)) : py::object();
}

// Whether a tick stamped `updated` is at most 5 seconds old on the engine's calendar clock; a
// tick stamped later than the clock is fresh. The age is (calendar_dt - updated).total_seconds().
bool is_fresh(PyObject *updated) {
  orbisto::ensure_datetime_api();
  py::object env = call_method(global(g_names.environment).ptr(), g_names.get_instance);
  py::object now = get(env.ptr(), g_names.calendar_dt);
  py::object age = steal(PyNumber_Subtract(now.ptr(), updated));
  if (PyDelta_CheckExact(age.ptr())) {
    // total_seconds() is the whole microseconds divided by 10**6, so comparing microseconds
    // gives the same answer without the float.
    const int days = PyDateTime_DELTA_GET_DAYS(age.ptr());
    if (days != 0) {
      return days < 0;  // seconds and microseconds are never negative
    }
    const long long micro = PyDateTime_DELTA_GET_SECONDS(age.ptr()) * 1000000LL +
                            PyDateTime_DELTA_GET_MICROSECONDS(age.ptr());
    return micro <= 5000000LL;
  }
  py::object seconds = call_method(age.ptr(), g_names.total_seconds);
  int fresh = PyObject_RichCompareBool(seconds.ptr(), g_five, Py_LE);
  if (fresh < 0) {
    throw py::error_already_set();
  }
  return fresh != 0;
}

// Backtests: the installed data source's tick snapshot at the engine's calendar time, or a tick
// of the instrument whose every field reads NaN.
py::object data_source_snapshot(PyObject *self, PyObject *order_book_id) {
  py::object env = get(self, g_names.env);
  py::object instrument = call_method(get(env.ptr(), g_names.data_proxy).ptr(), g_names.instrument,
                                      order_book_id);
  py::object source = get(env.ptr(), g_names.data_source);
  py::object now = get(env.ptr(), g_names.calendar_dt);
  py::object snapshot = call_method(source.ptr(), g_names.current_snapshot, instrument.ptr(),
                                    g_names.tick, now.ptr());
  if (!snapshot.is_none()) {
    return snapshot;
  }
  py::object tick_object = global(g_names.tick_object);
  py::object nan_dict = global(g_names.nan_dict);
  return orbisto::call(tick_object.ptr(), {instrument.ptr(), nan_dict.ptr()});
}

py::object price_record(PyObject *self, PyObject *order_book_id) {
  py::object quotes = get(self, g_names.redis_quotes);
  if (quotes.is_none()) {
    return data_source_snapshot(self, order_book_id);
  }
  py::object times = get(self, g_names.tick_updated_dt);
  py::object updated = lookup(times.ptr(), order_book_id);
  if (updated) {
    py::object ticks = get(self, g_names.tick_board);
    if (is_fresh(updated.ptr())) {
      return steal(PyObject_GetItem(ticks.ptr(), order_book_id));
    }
    // A stale entry goes at the question that finds it; ageing alone removes nothing.
    del_item(times.ptr(), order_book_id);
    del_item(ticks.ptr(), order_book_id);
  }
  return call_method(quotes.ptr(), g_names.get_snapshot, order_book_id);
}

}  // namespace

void init(PyObject *self, PyObject *redis_quotes) {
  py::object env = call_method(global(g_names.environment).ptr(), g_names.get_instance);
  orbisto::set(self, g_names.env, env.ptr());
  orbisto::set(self, g_names.redis_quotes, redis_quotes);
  // First among the TICK listeners: those registered earlier, and the prices they ask for
  // while handling the event, already see the new tick.
  py::object tick_event = get(global(g_names.event).ptr(), g_names.tick_member);
  py::object listener = get(self, g_names.on_tick);
  call_method(get(env.ptr(), g_names.event_bus).ptr(), g_names.prepend_listener, tick_event.ptr(),
              listener.ptr());
  py::object ticks = steal(PyDict_New());
  py::object times = steal(PyDict_New());
  orbisto::set(self, g_names.tick_board, ticks.ptr());
  orbisto::set(self, g_names.tick_updated_dt, times.ptr());
}

void on_tick(PyObject *self, PyObject *event) {
  py::object tick = get(event, g_names.tick);
  py::object order_book_id = get(tick.ptr(), g_names.order_book_id);
  // The newest event wins, whatever the two ticks' datetimes; the tick table is written first.
  set_item(get(self, g_names.tick_board).ptr(), order_book_id.ptr(), tick.ptr());
  py::object updated = get(tick.ptr(), g_names.datetime);
  set_item(get(self, g_names.tick_updated_dt).ptr(), order_book_id.ptr(), updated.ptr());
}

py::object get_last(PyObject *self, PyObject *order_book_id) { return price_record(self, order_book_id); }

}  // namespace tick_quote_board

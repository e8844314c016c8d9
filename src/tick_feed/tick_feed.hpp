// Module tick_feed: TickFeed, the event source of tick paper-trading runs, with the trading
// hours of one instrument and the conversions of tick time stamps.
#pragma once

#include <pybind11/pybind11.h>

#include "orbisto/capi.hpp"


namespace tick_feed {
namespace py = pybind11;

// Modules of the engine and libraries, held for the life of the process; their attributes are
// read at each use, so a patched name is seen.
struct Modules {
  PyObject *self;  // this module: its functions and the modules time, json and lumeqc are
                   // module globals, read at each use and patchable as such
  PyObject *datetime;
  PyObject *dateutil_parser;
  PyObject *redis_exceptions;
  PyObject *environment;
  PyObject *events;
  PyObject *utils;
  PyObject *logger;
  PyObject *datetime_func;
  PyObject *tick_model;
};
const Modules &modules();

// Interned attribute and key names.
struct Names {
  PyObject *get_instance, *data_proxy, *get_trading_dt, *instruments, *is_trading, *loads,
      *get_tick_trading_period, *convert_tick_datetime, *convert_ms_int_to_datetime, *date,
      *time, *datetime, *tick_object, *event, *event_enum, *tick, *calendar_dt, *trading_dt,
      *get_message, *channel, *data, *type, *message, *debug, *system_log, *decode, *filter_ticks,
      *environment_class, *tick_type, *json, *lumeqc, *event_kwnames;
};
const Names &names();

py::handle tick_feed_class();
py::handle bar_feed_class();
// The class's own _convert_tick_datetime as read through the class.
py::handle own_convert_tick_datetime();

using orbisto::fast_call;
using orbisto::get;

py::object current_environment();
void debug(const py::object &text);
bool is_redis_error(py::handle error);

// Trading hours and time stamps.
py::object tick_trading_period(py::object order_book_id);
py::object convert_int_to_datetime_with_ms(py::object dt_int);
py::object convert_tick_datetime(py::object date, py::object time);

// Tick messages.
// `first, second = item`, with Python's errors for anything that is not a pair.
void unpack_pair(const py::object &item, py::object &first, py::object &second);
py::dict filter_ticks(const py::object &events);
// The TICK event of one tick channel's latest text, or None when the tick is dropped.
py::object tick_event(const py::object &self, const py::object &channel, const py::object &text);

void register_stream(py::module_ &module);
py::object make_stream(const py::object &self, const py::object &frequency);

}  // namespace tick_feed

// Module bar_feed: BarFeed, the event source of minute paper-trading runs, and what its
// stream and the tick feed share of the market-event messages.
#pragma once

#include <pybind11/pybind11.h>

#include "orbisto/capi.hpp"

namespace bar_feed {
namespace py = pybind11;

// Modules of the engine and libraries, held for the life of the process; their attributes
// are read at each use, so a patched name is seen.
struct Modules {
  PyObject *redis;
  PyObject *redis_exceptions;
  PyObject *dateutil_parser;
  PyObject *environment;
  PyObject *events;
  PyObject *utils;
  PyObject *logger;
};
const Modules &modules();

// A global of this module (time, random, json_utils) read now, as the module's own code
// reads its globals: a name replaced on the module is seen.
py::object module_global(const char *name);

// The class BarFeed itself: the static filters reach each other and EVENTS through it.
py::handle bar_feed_class();

// Environment.get_instance(), looked up anew.
py::object current_environment();
// system_log of the engine's logger module, looked up anew.
py::object system_log();
// Whether `error` is a redis.exceptions.RedisError (the class read at each test).
bool is_redis_error(py::handle error);
// "redis error: {}" to the feed's logger, then time.sleep(3).
void report_redis_error(const py::object &self, const py::object &error);

// Market-event messages.
bool is_valid_event(const py::object &text);
py::list filter_bars(const py::object &texts);
// The state as bytes: what encode("utf-8") gives for the JSON text.
py::object get_state(const py::object &self);
void set_state(const py::object &self, const py::object &state);
void gen_trading_period(const py::object &self, const py::args &args);

// The payload of a pub/sub message as text, or None (with one debug line) when it is no
// UTF-8 text.
py::object decode_payload(const py::object &message);

// The event stream of `self` for `frequency`.
py::object make_stream(const py::object &self, const py::object &frequency);
void register_stream(py::module_ &module);

}  // namespace bar_feed

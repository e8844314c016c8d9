// Module bar_feed: BarFeed, the event source of minute paper-trading runs. It turns the texts
// of the Redis channel `market_event` into the engine's before-trading, opening-auction, bar
// and after-trading events.
#include <pybind11/pybind11.h>

#include "bar_feed.hpp"
#include "orbisto/capi.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/module.hpp"
#include "orbisto/pyclass.hpp"

namespace bar_feed {
namespace {

// Filled once at import and never released.
Modules g_modules;
// An owned reference to the module's __dict__, read by module_global.
PyObject *g_globals = nullptr;
// Borrowed: the module's attribute keeps the class alive.
PyObject *g_class = nullptr;

// The imported module's reference is released into a raw pointer and never dropped, so it stays
// valid for the process.
PyObject *hold(const char *name) { return py::module_::import(name).release().ptr(); }

// The trading period stays None and night trading stays false until _gen_trading_period runs. That
// happens on POST_UNIVERSE_CHANGED or at the stream's first step.
void init(py::object self, py::object redis_url, py::object logger) {
  self.attr("_redis") = py::handle(g_modules.redis).attr("from_url")(redis_url);
  self.attr("_logger") = logger;
  self.attr("_trading_period") = py::none();
  self.attr("_need_night_trading") = false;
  py::object env = current_environment();
  self.attr("_env") = env;
  py::object post_universe_changed =
      py::handle(g_modules.events).attr("EVENT").attr("POST_UNIVERSE_CHANGED");
  env.attr("event_bus").attr("add_listener")(post_universe_changed,
                                             self.attr("_gen_trading_period"));
  self.attr("_is_first_before_trading_bar") = true;
}

// The dates are ignored, and the check for 1m frequency waits for the stream's first step.
py::object events(py::object self, py::object /*start_date*/, py::object /*end_date*/,
                  py::object frequency) {
  return make_stream(self, frequency);
}

}  // namespace

const Modules &modules() { return g_modules; }

// A NameError is raised when the name has been removed from the module.
py::object module_global(const char *name) {
  py::str key(name);
  return orbisto::global(g_globals, key.ptr());
}

py::handle bar_feed_class() { return g_class; }

py::object current_environment() {
  return py::handle(g_modules.environment).attr("Environment").attr("get_instance")();
}

py::object system_log() { return py::handle(g_modules.logger).attr("system_log"); }

bool is_redis_error(py::handle error) {
  return orbisto::is_instance(error, py::handle(g_modules.redis_exceptions).attr("RedisError"));
}

void report_redis_error(const py::object &self, const py::object &error) {
  self.attr("_logger").attr("warn")(py::str("redis error: {}").format(error));
  // The sleep is looked up through the module's time global, so a replaced time module is used.
  module_global("time").attr("sleep")(3);
}

}  // namespace bar_feed

ORBISTO_MODULE(bar_feed, m) {
  using namespace bar_feed;
  m.doc() = "BarFeed: the event source of minute paper-trading runs, fed by Redis market events.";
  // This must be set before the first module_global call below.
  g_globals = py::object(m.attr("__dict__")).release().ptr();
  // These are placed on the module so module_global can find them.
  m.attr("time") = py::module_::import("time");
  m.attr("random") = py::module_::import("random");
  // Import errors propagate here and abort module import.
  g_modules = Modules{hold("redis"),
                      hold("redis.exceptions"),
                      hold("dateutil.parser"),
                      hold("vantor.environment"),
                      hold("vantor.core.events"),
                      hold("vantor.utils"),
                      hold("vantor.utils.logger")};
  m.attr("json_utils") = py::module_::import("vantor.utils.vn_json");
  // Each process draws its pauses from a freshly seeded generator.
  module_global("random").attr("seed")();

  register_stream(m);

  py::object base = orbisto::module_attr("vantor.interface", "AbstractEventSource");
  orbisto::PyClass cls(m, "BarFeed", py::make_tuple(base),
                       "The event source of minute paper-trading runs: market events published "
                       "on the Redis channel market_event become the engine's events.");
  g_class = cls.cls().ptr();  // the module keeps the class alive
  // _is_valid_event accepts a text only when its first token is one of these names.
  py::set names;
  for (const char *name : {"bar", "before_trading", "after_trading", "open_auction"}) {
    names.add(py::str(name));
  }
  cls.def_init(&init, py::arg("redis_url"), py::arg("logger"))
      .def("set_state", &set_state, py::arg("state"))
      .def("get_state", &get_state)
      .def("_gen_trading_period", &gen_trading_period)
      .attr("EVENTS", names)
      .def_static("_is_valid_event", &is_valid_event, py::arg("e"))
      .def_static("_filter_bars", &filter_bars, py::arg("events"))
      .attr("EVENT_DELAY_MAX", py::int_(600))
      .def("events", &events, py::arg("start_date"), py::arg("end_date"), py::arg("frequency"))
      .finish();
}

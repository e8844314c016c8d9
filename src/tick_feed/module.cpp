// Module tick_feed: TickFeed, the event source of tick paper-trading runs. It derives from the
// bar feed's BarFeed and adds one TICK event per instrument and pass from the instruments'
// Redis tick channels.
#include <pybind11/pybind11.h>

#include <string>

#include "orbisto/capi.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/module.hpp"
#include "orbisto/pyclass.hpp"
#include "tick_feed.hpp"

namespace tick_feed {
namespace {

Modules g_modules;
Names g_names;
PyObject *g_class = nullptr;
PyObject *g_bar_feed = nullptr;
PyObject *g_convert_tick_datetime = nullptr;

PyObject *hold(const char *name) { return py::module_::import(name).release().ptr(); }

void init(py::object self, py::object bar_redis_url, py::object logger) {
  py::object base_init =
      py::module_::import("builtins").attr("super")(py::handle(g_class), self).attr("__init__");
  base_init(bar_redis_url, logger);
  self.attr("_tick_redis") = self.attr("_redis");
  self.attr("_bar_redis") = self.attr("_redis");
  self.attr("_env").attr("system_log").attr("debug")("You are using tick feed");
}

py::object events(py::object self, py::object /*start_date*/, py::object /*end_date*/,
                  py::object frequency) {
  return make_stream(self, frequency);
}

}  // namespace

const Modules &modules() { return g_modules; }
const Names &names() { return g_names; }
py::handle tick_feed_class() { return g_class; }
py::handle bar_feed_class() { return g_bar_feed; }
py::handle own_convert_tick_datetime() { return g_convert_tick_datetime; }

py::object current_environment() {
  return fast_call(get(get(g_modules.environment, g_names.environment_class).ptr(), g_names.get_instance));
}

void debug(const py::object &text) {
  fast_call(get(get(g_modules.logger, g_names.system_log).ptr(), g_names.debug), text);
}

bool is_redis_error(py::handle error) {
  return orbisto::is_instance(error, py::handle(g_modules.redis_exceptions).attr("RedisError"));
}

}  // namespace tick_feed

ORBISTO_MODULE(tick_feed, m) {
  using namespace tick_feed;
  using orbisto::interned;
  m.doc() = "TickFeed: the event source of tick paper-trading runs, fed by Redis market events "
            "and tick channels.";
  m.attr("time") = py::module_::import("time");
  m.attr("json") = py::module_::import("json");
  g_modules = Modules{m.ptr(),
                      hold("datetime"),
                      hold("dateutil.parser"),
                      hold("redis.exceptions"),
                      hold("vantor.environment"),
                      hold("vantor.core.events"),
                      hold("vantor.utils"),
                      hold("vantor.utils.logger"),
                      hold("vantor.utils.datetime_func"),
                      hold("vantor.model.tick")};
  g_names = Names{interned("get_instance"), interned("data_proxy"), interned("get_trading_dt"),
                  interned("instruments"), interned("is_trading"), interned("loads"),
                  interned("get_tick_trading_period"), interned("_convert_tick_datetime"),
                  interned("convert_ms_int_to_datetime"), interned("date"), interned("time"),
                  interned("datetime"), interned("TickObject"), interned("Event"), interned("EVENT"),
                  interned("tick"), interned("calendar_dt"), interned("trading_dt"),
                  interned("get_message"), interned("channel"), interned("data"), interned("type"),
                  interned("message"), interned("debug"), interned("system_log"), interned("decode"),
                  interned("_filter_ticks"), interned("Environment"), interned("TICK"),
                  interned("json"), interned("lumeqc"), nullptr};
  g_names.event_kwnames = py::make_tuple(py::handle(g_names.calendar_dt), py::handle(g_names.trading_dt),
                                         py::handle(g_names.tick))
                              .release()
                              .ptr();
  m.attr("lumeqc") = py::module_::import("lumeqc");
  // Loading this module always loads the bar feed, by its absolute name: whatever name this
  // module was loaded under, the base class is the package's own BarFeed.
  py::object bar_feed_cls = orbisto::import_from("vantor_mod_orbisto_data.bar_feed", "BarFeed");
  g_bar_feed = bar_feed_cls.ptr();
  m.attr("BarFeed") = bar_feed_cls;  // the module keeps the class alive
  // Each process draws the bar feed's pauses from a freshly seeded generator.
  orbisto::module_attr("random", "seed")();

  using orbisto::python_call::function;
  m.attr("convert_int_to_datetime_with_ms") = function<&convert_int_to_datetime_with_ms>(
      m, "convert_int_to_datetime_with_ms", "(dt_int)",
      "The datetime of a millisecond datetime number YYYYMMDDHHMMSSmmm.");
  // Memoised by the standard library's LRU cache with its default of 128 entries. A plain C
  // function under the cache: beyond 128 instruments every tick misses it.
  py::object period_fn = function<&tick_trading_period>(
      m, "get_tick_trading_period", "(order_book_id)",
      "The instrument's trading period (a list of TimeRange) from the data service's tick trading "
      "hours; a range across midnight is split at 23:59 and 00:00.");
  m.attr("get_tick_trading_period") = orbisto::module_attr("functools", "lru_cache")(period_fn);

  register_stream(m);

  orbisto::PyClass cls(m, "TickFeed", py::make_tuple(bar_feed_cls),
                       "The event source of tick paper-trading runs: market events and the "
                       "latest tick of each instrument of the universe, from Redis.");
  g_class = cls.cls().ptr();  // the module keeps the class alive
  cls.def_init(&init, py::arg("bar_redis_url"), py::arg("logger"))
      .def_static("_filter_ticks", &filter_ticks, py::arg("events"))
      .def_static("_convert_tick_datetime", &convert_tick_datetime, py::arg("date"), py::arg("time"));
  // What the class attribute resolves to, so the tick handling can tell it is not replaced.
  g_convert_tick_datetime = py::object(cls.cls().attr("_convert_tick_datetime")).release().ptr();
  cls      .def("events", &events, py::arg("start_date"), py::arg("end_date"), py::arg("frequency"))
      .finish();
}

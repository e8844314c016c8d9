// The plug-in's entry class: the engine creates one OrbistoDataMod per run and calls start_up,
// which migrates the legacy tick folder, installs the run's components and publishes "fenji".
#include <pybind11/pybind11.h>

#include <string>

#include "orbisto/imports.hpp"
#include "orbisto/module.hpp"
#include "orbisto/pyclass.hpp"
#include "tick_folder/tick_folder.hpp"

namespace py = pybind11;
using orbisto::module_attr;

namespace {

std::string g_package;  // "vantor_mod_orbisto_data" under its import name

// A component class, imported at its first use from a sibling module of the package.
py::object component(const char *module, const char *name) {
  return orbisto::import_from((g_package + "." + module).c_str(), name);
}

// Every test reads the key anew: the configuration is never copied.
bool frequency_is(const py::object &base, const char *text) {
  return py::object(base.attr("frequency")).equal(py::str(text));
}

bool run_type_is(const py::object &base, const py::object &run_type_enum, const char *member) {
  return py::object(base.attr("run_type")).equal(run_type_enum.attr(member));
}

void start_up(py::handle /*self*/, py::handle env, py::handle mod_config) {
  py::object base = env.attr("config").attr("base");
  mod_tick_folder::migrate(base.attr("data_bundle_path"));

  // RUN_TYPE is a module global, bound when the module was loaded.
  py::object run_type_enum = module_attr((g_package + ".mod").c_str(), "RUN_TYPE");
  if (run_type_is(base, run_type_enum, "BACKTEST")) {
    py::object bundle_cls = component("data_sources", "BundleDataSource");
    py::object path = base.attr("data_bundle_path");
    py::object minbar = mod_config.attr("h5_minbar_path");
    py::object tick = mod_config.attr("h5_tick_path");
    py::object tick_type = mod_config.attr("tick_type");
    py::object future_info = base.attr("future_info");
    env.attr("set_data_source")(bundle_cls(path, minbar, tick, py::arg("tick_type") = tick_type,
                                           py::arg("custom_future_info") = future_info));
    if (frequency_is(base, "tick")) {
      env.attr("price_board") = component("tick_quote_board", "TickQuoteBoard")(py::none());
    }
    if (frequency_is(base, "1m")) {
      env.attr("price_board") = component("minute_board", "MinuteBoard")();
    }
  } else {
    py::object live_cls = component("data_sources", "LiveSimSource");
    py::object quotes_cls = component("redis_quotes", "RedisQuotes");
    py::object redis_quotes = quotes_cls(mod_config.attr("redis_url"));
    env.attr("set_data_source")(live_cls(redis_quotes, base.attr("future_info")));
    if (frequency_is(base, "1m")) {
      env.attr("set_price_board")(component("snapshot_board", "SnapshotBoard")(env));
      if (run_type_is(base, run_type_enum, "PAPER_TRADING")) {
        py::object feed_cls = component("bar_feed", "BarFeed");
        env.attr("set_event_source")(feed_cls(mod_config.attr("redis_url"), env.attr("system_log")));
      }
    } else if (frequency_is(base, "tick")) {
      py::object board_cls = component("tick_quote_board", "TickQuoteBoard");
      py::object gate_cls = component("tick_order_gate", "TickOrderGate");
      env.attr("price_board") = board_cls(redis_quotes);
      if (run_type_is(base, run_type_enum, "PAPER_TRADING")) {
        py::object feed_cls = component("tick_feed", "TickFeed");
        env.attr("set_event_source")(feed_cls(mod_config.attr("redis_url"), env.attr("system_log")));
        env.attr("add_frontend_validator")(gate_cls(env));
      }
    }
  }

  py::object fenji = orbisto::import_from("lumeqc", "fenji");
  py::object register_api = orbisto::import_from("vantor.api", "register_api");
  register_api("fenji", fenji);
}

// The plug-in keeps nothing, so there is nothing to set up or release.
void do_nothing(py::handle /*self*/) {}

void tear_down(py::handle /*self*/, py::handle /*success*/, py::handle /*exception*/) {}

}  // namespace

ORBISTO_MODULE(mod, m) {
  g_package = orbisto::package_of(m);
  m.attr("os") = py::module_::import("os");
  m.attr("shutil") = py::module_::import("shutil");
  m.attr("RUN_TYPE") = module_attr("vantor.const", "RUN_TYPE");
  py::object abstract_mod = module_attr("vantor.interface", "AbstractMod");
  m.attr("AbstractMod") = abstract_mod;

  orbisto::PyClass(m, "OrbistoDataMod", py::make_tuple(abstract_mod),
                   "The plug-in object that the engine's mod loader starts once per run.")
      .def_fast<&do_nothing>("__init__", "(self, /)")
      .def_fast<&start_up>("start_up", "(self, env, mod_config)")
      .def_fast<&tear_down>("tear_down", "(self, success, exception=None)")
      .finish();
}

// Module live_sim_source: LiveSimSource, the data source of every run that is not a backtest.
// Today comes from the Redis quote store, everything older from an owned ServiceSource.
#include <pybind11/pybind11.h>

#include <string>

#include "live_sim_source.hpp"
#include "orbisto/errors.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/module.hpp"
#include "orbisto/pyclass.hpp"

namespace live_sim_source {
namespace {

// Borrowed for the life of the process: modules are never unloaded.
PyObject *g_module = nullptr;
// The numpy module, resolved once at import; numpy_attr looks each name up on it per call.
PyObject *g_numpy = nullptr;
// Package-qualified name of the resampler module, for example p.bar_resampler for package p;
// rule_table reads FIELD_AGG_FUNCTIONS from it on every call, so a table replaced at run time is
// still seen.
std::string g_resampler_module;
// Filled once during module initialisation and returned by reference from names(); every method
// reads it, so none may run before the import has completed.
Names g_names;

// Returns a bare handle, not an object, so the new reference from interning is never released and
// the string outlives every lookup that uses it.
py::handle interned(const char *text) {
  PyObject *name = PyUnicode_InternFromString(text);
  if (name == nullptr) {
    throw py::error_already_set();
  }
  return name;  // kept for the life of the process
}

// Raises NotImplementedError with no message; being noreturn, it lets a lambda declared to return
// nothing stand in for an operation this source does not provide.
[[noreturn]] void not_served() { orbisto::raise_bare(PyExc_NotImplementedError); }

}  // namespace

// Borrowed, not owned: this relies on g_module having been set at the start of initialisation.
py::module_ this_module() { return py::reinterpret_borrow<py::module_>(g_module); }

py::object engine(const char *module, const char *name) { return orbisto::module_attr(module, name); }

// Looked up on every call, so the environment instance current at that moment is returned rather
// than one captured at import.
py::object engine_env() { return engine("vantor.environment", "Environment").attr("get_instance")(); }

py::object numpy_attr(const char *name) { return py::handle(g_numpy).attr(name); }

// The module path is only valid after initialisation has set g_resampler_module; before that the
// name is empty.
py::object rule_table() { return engine(g_resampler_module.c_str(), "FIELD_AGG_FUNCTIONS"); }

const Names &names() { return g_names; }

}  // namespace live_sim_source

// Initialisation order matters: the globals are set first, then dependencies are imported, then
// the class is built, because the bound methods read names() and numpy_attr.
ORBISTO_MODULE(live_sim_source, m) {
  using namespace live_sim_source;
  using orbisto::module_attr;

  // Set first so that this_module() is usable during the rest of initialisation.
  g_module = m.ptr();
  m.doc() = "LiveSimSource: the paper-trading data source over Redis and the data service.";
  // release() keeps numpy's reference alive after the temporary module object goes away, so
  // g_numpy stays valid for the life of the process.
  g_numpy = py::module_::import("numpy").release().ptr();
  // Aggregate initialisation binds by position, so these strings must follow the member order of
  // Names exactly; a swapped pair would silently make one name read another's key.
  g_names = Names{interned("_lumeq_source"), interned("_redis_quotes"),
                  interned("_customized_future_info"), interned("type"),
                  interned("order_book_id"), interned("underlying_symbol"),
                  interned("_dominant_future"), interned("Future"), interned("datetime"),
                  interned("trading_date"), interned("date"), interned("time"),
                  interned("limit_up"), interned("limit_down"), interned("last"),
                  interned("close"), interned("_tick_dict"), interned("history"),
                  interned("history_ticks"), interned("is_suspended"),
                  interned("get_previous_trading_date"), interned("get_future_trading_date"),
                  interned("history_bars"), interned("skip_suspended"), interned("include_now"),
                  interned("adjust_type"), interned("adjust_orig")};

  const std::string package = orbisto::package_of(m);
  // Sibling modules are found relative to this module's own package, so the whole package can be
  // relocated without editing these paths.
  g_resampler_module = package + ".bar_resampler";
  // The client answers the dominant contracts: a missing one fails the import.
  m.attr("lumeqc") = py::module_::import("lumeqc");
  // Resolved at import, so a missing resampler or ServiceSource fails the import and not the first
  // request.
  m.attr("resample_bars") = py::module_::import(g_resampler_module.c_str()).attr("resample_bars");
  m.attr("ServiceSource") =
      py::module_::import((package + ".service_source").c_str()).attr("ServiceSource");
  // Runs that are not backtests load the local stores too, as the engine's deployments expect.
  m.attr("FuturesTradingParameters") =
      orbisto::import_from((package + ".local_stores").c_str(), "FuturesTradingParameters");

  // A new list: the engine's own stays as it is.
  py::object engine_fields =
      module_attr("vantor.data.base_data_source", "BaseDataSource").attr("OPEN_AUCTION_BAR_FIELDS");
  // PySequence_List accepts any sequence the engine uses and returns a fresh list; on failure it
  // returns null with the error already set.
  auto auction_fields = py::reinterpret_steal<py::list>(PySequence_List(engine_fields.ptr()));
  if (!auction_fields) {
    throw py::error_already_set();
  }
  // The class's auction field list has one field more than the engine's: last.
  auction_fields.append("last");

  // AbstractDataSource is the only base, so any operation not defined below falls through to it.
  py::tuple bases = py::make_tuple(module_attr("vantor.interface", "AbstractDataSource"));
  orbisto::PyClass cls(m, "LiveSimSource", bases,
                       "The data source of paper trading: today's bars, ticks and snapshots from "
                       "the Redis quote store, older history from an owned ServiceSource.");
  // The layout is built once and stored on the class; add_limit_fields reads it back through self,
  // so an override on an instance or subclass changes the layout it builds.
  cls.attr("future_min_field_type_list", future_min_field_type_list())
      .attr("OPEN_AUCTION_BAR_FIELDS", auction_fields)
      .def_init(&init, py::arg("redis_quotes"), py::arg("future_info"))
      .def("get_dividend",
           [](py::object self, py::object instrument) {
             // These wrappers pass their arguments by position, in the declared order, to the
             // owned source's operation of the same name.
             return forward(self, "get_dividend", py::make_tuple(instrument));
           },
           py::arg("instrument"))
      .def("get_yield_curve",
           [](py::object self, py::object start_date, py::object end_date, py::object tenor) {
             // A tenor left out is forwarded as an explicit None in third position.
             return forward(self, "get_yield_curve", py::make_tuple(start_date, end_date, tenor));
           },
           py::arg("start_date"), py::arg("end_date"), py::arg("tenor") = py::none())
      .def("get_split",
           [](py::object self, py::object instrument) {
             return forward(self, "get_split", py::make_tuple(instrument));
           },
           py::arg("instrument"))
      .def("get_share_transformation",
           [](py::object self, py::object order_book_id) {
             return forward(self, "get_share_transformation", py::make_tuple(order_book_id));
           },
           py::arg("order_book_id"))
      .def("get_futures_trading_parameters",
           [](py::object self, py::object instrument, py::object dt) {
             return forward(self, "get_futures_trading_parameters", py::make_tuple(instrument, dt));
           },
           py::arg("instrument"), py::arg("dt"))
      .def("get_trading_minutes_for", [](py::object, py::object, py::object) { not_served(); },
           py::arg("instrument"), py::arg("trading_dt"))
      .def("get_bar", &get_bar, py::arg("instrument"), py::arg("dt"), py::arg("frequency") = "1d")
      .def("get_open_auction_bar", &get_open_auction_bar, py::arg("instrument"), py::arg("dt"))
      .def("get_settle_price", &get_settle_price, py::arg("instrument"), py::arg("date"))
      .def("_filter_out", &filter_out, py::arg("instrument"), py::arg("dt"), py::arg("bars"))
      .def_lru_cached("_dominant_future", py::int_(512), &dominant_future,
                      py::arg("underlying_symbol"), py::arg("date"))
      .def("current_snapshot", &current_snapshot, py::arg("instrument"), py::arg("frequency"),
           py::arg("dt"))
      .def("available_data_range", &available_data_range, py::arg("frequency"))
      .def("get_commission_info", &get_commission_info, py::arg("instrument"))
      .def("history_bars", &history_bars, py::arg("instrument"), py::arg("bar_count"),
           py::arg("frequency"), py::arg("fields"), py::arg("dt"),
           py::arg("skip_suspended") = true, py::arg("include_now") = false,
           py::arg("adjust_type") = "pre", py::arg("adjust_orig") = py::none())
      .def("_history_bars", &history_bars_minutes, py::arg("instrument"), py::arg("bar_count"),
           py::arg("frequency"), py::arg("fields"), py::arg("dt"), py::arg("skip_suspended"),
           py::arg("include_now"), py::arg("adjust_type"), py::arg("adjust_orig"))
      .def("_redis_history", &redis_history, py::arg("instrument"), py::arg("bars_needed"),
           py::arg("dt"))
      .def("_append_snapshot",
           [](py::object, py::object bars, py::object fields, py::object snapshot) {
             // The instance is ignored: append_snapshot works only from its three arguments.
             return append_snapshot(bars, fields, snapshot);
           },
           py::arg("bars"), py::arg("fields"), py::arg("snapshot"))
      .def_static("_get_item", &get_item, py::arg("obj"), py::arg("key"), py::arg("default"))
      .def("add_limit_fields", &add_limit_fields, py::arg("instrument"), py::arg("day"),
           py::arg("adjust_type"), py::arg("bars"))
      .def("history_ticks", &history_ticks, py::arg("instrument"), py::arg("count"), py::arg("dt"))
      .def("_redis_ticks_history", &redis_ticks_history, py::arg("instrument"),
           py::arg("ticks_needed"), py::arg("dt"))
      .def_static("_convert_tick_datetime", &convert_tick_datetime, py::arg("date"),
                  py::arg("time"))
      .finish();
}

// Module service_source: ServiceSource, the engine data source that answers everything from
// the data-service client alone, and the module functions its methods share.
#include <pybind11/pybind11.h>

#include "orbisto/errors.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/module.hpp"
#include "orbisto/pyclass.hpp"
#include "service_source.hpp"

namespace service_source {
namespace {

// Borrowed for the life of the process: modules are never unloaded.
PyObject *g_module = nullptr;
// These globals own the references released into them at import and are never released. That holds
// for the pandas and numpy modules and for the Timestamp type alike.
PyObject *g_pandas = nullptr;
PyObject *g_numpy = nullptr;
PyObject *g_timestamp = nullptr;
// Interned attribute names, filled once at import and handed out by names(). They are unset until
// the module body has run.
Names g_names;

py::handle interned(const char *text) { return orbisto::interned(text); }

// Raises NotImplementedError with no message. The engine's data-source methods that this source
// does not answer are bound to it.
[[noreturn]] void not_served() { orbisto::raise_bare(PyExc_NotImplementedError); }

}  // namespace

// Returns a new reference to the module object that was stored at import.
py::module_ this_module() { return py::reinterpret_borrow<py::module_>(g_module); }

// Fetches the named attribute of the lumeqc client module on each call.
py::object client(const char *name) { return orbisto::module_attr("lumeqc", name); }

// Looks up the engine's Environment instance on every call, so the current one is always used.
py::object engine_env() {
  return orbisto::module_attr("vantor.environment", "Environment").attr("get_instance")();
}

py::object pandas_attr(const char *name) { return py::handle(g_pandas).attr(name); }

py::object numpy_attr(const char *name) { return py::handle(g_numpy).attr(name); }

py::handle timestamp_type() { return g_timestamp; }

const Names &names() { return g_names; }

}  // namespace service_source

// g_module is set first because this_module() feeds the functions created below and in the
// constructor.
ORBISTO_MODULE(service_source, m) {
  using namespace service_source;
  using orbisto::module_attr;

  g_module = m.ptr();
  m.doc() = "ServiceSource: the engine data source that answers from the data-service client.";
  g_numpy = py::module_::import("numpy").release().ptr();
  g_pandas = py::module_::import("pandas").release().ptr();
  g_timestamp = pandas_attr("Timestamp").release().ptr();
  // The order here must follow the field order of Names, since aggregate initialisation fills
  // fields by position.
  g_names = Names{interned("order_book_id"), interned("type"), interned("listed_date"),
                  interned("_minute_bar_cache"), interned("_history_cache"), interned("_native"),
                  interned("_is_suspended"), interned("resample_bars"), interned("value"),
                  interned("empty"), interned("hasobject"), interned("CS")};
  // The client is needed by every query: a missing one fails the import, not the first query.
  m.attr("lumeqc") = py::module_::import("lumeqc");
  // resample_bars is taken from the bar_resampler module of this module's own package.
  // history_bars later finds it on this module by name.
  m.attr("resample_bars") =
      py::module_::import((orbisto::package_of(m) + ".bar_resampler").c_str()).attr("resample_bars");

  // The iterator type is registered before ServiceSource so that get_instruments can create
  // instances of it.
  register_instrument_iterator(m);

  py::object lru_cache = module_attr("vantor.utils.functools", "lru_cache");
  // Memoised by order_book_id with room for 128 ids. The PRE_BEFORE_TRADING listener added in init
  // clears this cache each trading day, so newer days are not missed.
  m.attr("_is_suspended") = lru_cache(128)(orbisto::inspectable(
      py::cpp_function(&is_suspended_series, py::name("_is_suspended"), py::arg("order_book_id"),
                       "The instrument's whole-history suspension flags by trading date."),
      m, "_is_suspended"));
  // Memoised by order_book_id with room for 256 ids. Each instrument's tick-size getter, made in
  // init, reaches the service through this function.
  m.attr("_get_tick_size") = lru_cache(256)(orbisto::inspectable(
      py::cpp_function(&get_tick_size, py::name("_get_tick_size"), py::arg("order_book_id"),
                       "The instrument's minimum price step, as the data service gives it."),
      m, "_get_tick_size"));
  m.attr("_is_valid_order_book_ie") = orbisto::inspectable(
      py::cpp_function([](py::object id) { return is_valid_order_book_ie(id); },
                       py::name("_is_valid_order_book_ie"), py::arg("order_book_id"),
                       "Whether the argument is a non-empty text."),
      m, "_is_valid_order_book_ie");

  // TradingDatesMixin comes before AbstractDataSource in the bases. init calls the mixin's
  // __init__ directly with the exchange calendar.
  py::tuple bases = py::make_tuple(module_attr("vantor.data.trading_dates_mixin", "TradingDatesMixin"),
                                   module_attr("vantor.interface", "AbstractDataSource"));
  orbisto::PyClass source_class(m, "ServiceSource", bases,
                                "A data source answering every query from the data-service client.");
  // "_ServiceSource__get_day_bars" is the name Python's private-name mangling gives __get_day_bars
  // inside ServiceSource, so self.__get_day_bars in class code resolves to it. Methods bound to
  // not_served raise NotImplementedError when called. _get_future_info is cached by (instrument,
  // hedge_type) with room for 128 entries.
  source_class.def_init(&init)
      .def("get_trading_calendars", &get_trading_calendars)
      .def("get_instruments", &get_instruments, py::arg("id_or_syms") = py::none(),
           py::arg("types") = py::none())
      .def("is_st_stock", &is_st_stock, py::arg("order_book_id"), py::arg("dates"))
      .def("is_suspended", &is_suspended, py::arg("order_book_id"), py::arg("dates"))
      .def("_get_minute_bars_of_day", &get_minute_bars_of_day, py::arg("order_book_id"),
           py::arg("day"), py::arg("adjust_type"))
      .def("_prepare_for", &prepare_for, py::arg("instrument"), py::arg("dates"),
           py::arg("adjust_type"))
      .def("get_dividend", &get_dividend, py::arg("instrument"))
      .def("get_yield_curve", &get_yield_curve, py::arg("start_date"), py::arg("end_date"),
           py::arg("tenor") = py::none())
      .def("_n_trading_days_before", &n_trading_days_before, py::arg("dt"), py::arg("count"))
      .def("_ServiceSource__get_day_bars", &fetch_day_bars, py::arg("order_book_id"),
           py::arg("bar_count"), py::arg("dt"), py::arg("adjust_type"))
      .def("_get_day_bars", &get_day_bars, py::arg("instrument"), py::arg("bar_count"),
           py::arg("dt"), py::arg("adjust_type"))
      .def_static("_ndarray_from_df", &ndarray_from_df, py::arg("df"), py::arg("fields"))
      .def("_history_day_bars", &history_day_bars, py::arg("instrument"), py::arg("bar_count"),
           py::arg("fields"), py::arg("dt"), py::arg("skip_suspended"), py::arg("adjust_type"))
      // The data source's hottest entry (every bar of every strategy asks it): on the fast call
      // path, whose binding of nine parameters costs a fraction of pybind11's dispatch.
      .def_fast<&history_bars>(
          "history_bars",
          "(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, "
          "include_now=False, adjust_type='pre', adjust_orig=None)",
          "The last bar_count bars of the instrument up to dt: daily bars for \"1d\", bars of N "
          "minutes for \"Nm\"; None when no bar is found.")
      .def("get_trading_minutes_for", [](py::object, py::object, py::object) { not_served(); },
           py::arg("instrument"), py::arg("trading_dt"))
      .def("get_bar", [](py::object, py::object, py::object, py::object) { not_served(); },
           py::arg("instrument"), py::arg("dt"), py::arg("frequency"))
      .def("get_last_price", [](py::object, py::object, py::object) { not_served(); },
           py::arg("instrument"), py::arg("dt"))
      .def("get_commission_info", &get_commission_info, py::arg("instrument"))
      .def_lru_cached("_get_future_info", py::int_(128), &get_future_info,
                      py::arg("instrument"), py::arg("hedge_type"))
      .def("current_snapshot", [](py::object, py::object, py::object, py::object) { not_served(); },
           py::arg("instrument"), py::arg("frequency"), py::arg("dt"))
      .def("get_settle_price", [](py::object, py::object, py::object) { not_served(); },
           py::arg("instrument"), py::arg("date"))
      .def("get_split", &get_split, py::arg("instrument"))
      .def("available_data_range", &available_data_range, py::arg("frequency"))
      .def("get_share_transformation", &get_share_transformation, py::arg("order_book_id"),
           "Fetches the share-conversion information of an instrument (its successor and the "
           "conversion ratio); None when the data-service client does not offer the call.")
      .def("get_futures_trading_parameters", &get_futures_trading_parameters,
           py::arg("instrument"), py::arg("dt"))
      .finish();
}

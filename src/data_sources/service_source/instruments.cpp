// Construction (every instrument and the whole calendar, loaded once) and the instrument
// queries answered from the engine's instrument stores.
#include "orbisto/convert.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/native_class.hpp"
#include "orbisto/signature.hpp"
#include "service_source.hpp"

namespace service_source {
namespace {

using orbisto::module_attr;

// The lazy answer of get_instruments: nothing is looked up before the first next(), and each
// store is asked only when the previous one's instruments have all been handed out.
struct InstrumentIterator {
  py::object source;
  py::object id_or_syms;
  py::object types;
  bool planned = false;
  std::vector<std::pair<py::object, py::object>> runs;  // (store, ids or None)
  std::size_t next_run = 0;
  py::object current = py::none();

  int traverse(visitproc visit, void *arg) const {
    for (py::handle held : {source, id_or_syms, types, current}) {
      Py_VISIT(held.ptr());
    }
    for (const auto &run : runs) {
      Py_VISIT(run.first.ptr());
      Py_VISIT(run.second.ptr());
    }
    return 0;
  }

  // What the collector breaks a cycle with: an iterator left with nothing more to hand out.
  void clear() {
    source = id_or_syms = types = current = py::none();
    runs.clear();
    planned = true;
    next_run = 0;
  }

  void plan_by_ids() {
    py::dict type_map = source.attr("_ins_id_or_sym_type_map");
    py::dict stores = source.attr("_instruments_stores");
    // Entries grouped by type, each group in the caller's order; the groups then follow the
    // ascending order of the type values, which is a stable sort of the entries by type.
    // Every item held (the caller's container, the map's values) while their own hashing and
    // comparing run.
    py::dict by_type;
    for (py::handle entry : orbisto::tuple_of(id_or_syms)) {
      py::object key = orbisto::dict_get(type_map, entry);
      if (!key) {
        continue;
      }
      if (!by_type.contains(key)) {
        by_type[key] = py::list();
      }
      py::list(by_type[key]).append(entry);
    }
    py::tuple ordered = orbisto::tuple_of(py::module_::import("builtins").attr("sorted")(by_type));
    for (py::handle type : ordered) {
      runs.emplace_back(stores[type], by_type[type]);
    }
  }

  void plan_by_types() {
    py::dict stores = source.attr("_instruments_stores");
    // The caller's types as they stand now, each held while the lookup hashes it.
    py::tuple visited = types.is_none() ? py::tuple() : orbisto::tuple_of(types);
    if (visited.empty()) {
      visited = orbisto::tuple_of(stores.attr("keys")());
    }
    for (py::handle type : visited) {
      if (type.is_none()) {
        continue;
      }
      py::object store = orbisto::dict_get(stores, type);
      if (store) {
        runs.emplace_back(std::move(store), py::none());
      }
    }
  }

  py::object next() {
    if (!planned) {
      planned = true;
      if (id_or_syms.is_none()) {
        plan_by_types();
      } else {
        plan_by_ids();
      }
    }
    for (;;) {
      if (!current.is_none()) {
        PyObject *item = PyIter_Next(current.ptr());
        if (item != nullptr) {
          return py::reinterpret_steal<py::object>(item);
        }
        if (PyErr_Occurred()) {
          throw py::error_already_set();
        }
        current = py::none();
      }
      if (next_run >= runs.size()) {
        throw py::stop_iteration();
      }
      auto &run = runs[next_run++];
      current = py::iter(run.first.attr("get_instruments")(run.second));
    }
  }
};

using IteratorClass = orbisto::NativeClass<InstrumentIterator>;

PyObject *iterator_itself(PyObject *self) { return Py_NewRef(self); }

py::object next_instrument(PyObject *self) { return IteratorClass::value(self).next(); }

// The tick-size getter of one instrument: asks the memoised module function on first use. A
// function made in the constructor, as a getter written there in Python would be.
py::object tick_size_getter() {
  return orbisto::local_function(py::cpp_function(
                                     [](py::object instrument) {
                                       return this_module().attr("_get_tick_size")(
                                           instrument.attr("order_book_id"));
                                     },
                                     py::arg("instrument")),
                                 this_module(), "ServiceSource.__init__", "tick_size_getter");
}

}  // namespace

void register_instrument_iterator(py::module_ &m) {
  // As the host's own iterators: methods with signatures and Python's argument errors, no
  // instance made from Python ("cannot create ... instances"; get_instruments makes them), and
  // none pickled or copied, at any protocol.
  IteratorClass cls(m, "_InstrumentIterator", "Instruments of ServiceSource.get_instruments, found lazily.");
  cls.def<&iterator_itself>("__iter__", "(self, /)").def<&next_instrument>("__next__", "(self, /)");
  cls.finish();
}

void init(py::object self) {
  py::list ids(client("all_instruments")().attr("order_book_id"));
  py::object records = client("instruments")(ids);
  py::object instrument_cls = module_attr("vantor.model.instrument", "Instrument");
  py::list instruments;
  for (py::handle record : records) {
    if (!is_valid_order_book_ie(py::object(record.attr("order_book_id")))) {
      continue;
    }
    instruments.append(instrument_cls(record.attr("__dict__"), tick_size_getter()));
  }

  py::dict type_map;
  py::dict stores;
  self.attr("_ins_id_or_sym_type_map") = type_map;
  self.attr("_instruments_stores") = stores;
  py::object store_cls = module_attr("vantor.model.instrument", "InstrumentStore");
  py::object ins_types =
      module_attr("vantor.data.base_data_source", "BaseDataSource").attr("DEFAULT_INS_TYPES");
  for (py::handle type : orbisto::tuple_of(ins_types)) {
    py::object store = store_cls(instruments, type);
    for (py::handle key : py::object(store.attr("all_id_and_syms"))) {
      type_map[key] = type;
    }
    stores[type] = store;
  }

  py::object timestamp = pandas_attr("Timestamp");
  py::list days;
  for (py::handle d : client("get_trading_dates")("2005-01-04", "2050-01-01")) {
    days.append(timestamp(d));
  }
  py::object trading_dates = pandas_attr("DatetimeIndex")(days);
  self.attr("_trading_dates") = trading_dates;
  py::dict calendars;
  calendars[module_attr("vantor.const", "TRADING_CALENDAR_TYPE").attr("EXCHANGE")] = trading_dates;
  module_attr("vantor.data.trading_dates_mixin", "TradingDatesMixin")
      .attr("__init__")(self, calendars);

  self.attr("_history_cache") = py::dict();
  self.attr("_minute_bar_cache") = module_attr("lru", "LRU")(512);

  NativeState state;
  state.calendar_ns = values_ns(trading_dates);
  state.calendar_days = py::list(trading_dates);
  self.attr("_native") = make_native_state(std::move(state));

  // Last, so that a construction that failed leaves no listener behind.
  py::object on_pre_before_trading = orbisto::local_function(
      py::cpp_function(
          [self](py::object /*event*/) {
            self.attr("_history_cache").attr("clear")();
            // A run spans many days: yesterday's suspension series misses every newer day.
            this_module().attr("_is_suspended").attr("cache_clear")();
            native(self).clear_daily();
          },
          py::arg("event")),
      this_module(), "ServiceSource.__init__", "on_pre_before_trading");
  py::object bus = engine_env().attr("event_bus");
  bus.attr("add_listener")(module_attr("vantor.core.events", "EVENT").attr("PRE_BEFORE_TRADING"),
                           on_pre_before_trading);
}

py::object get_trading_calendars(py::object self) { return self.attr("trading_calendars"); }

py::object get_instruments(py::object self, py::object id_or_syms, py::object types) {
  InstrumentIterator it;
  it.source = self;
  it.id_or_syms = id_or_syms;
  it.types = types;
  return IteratorClass::make(std::move(it));
}

}  // namespace service_source

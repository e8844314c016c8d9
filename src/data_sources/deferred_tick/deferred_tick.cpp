// A tick of the engine whose day fields (open, prev_close, prev_settlement, limit_up,
// limit_down) come from the instrument's day bar of the tick's trading date, asked of the
// engine's data proxy only when one of them is first read: a backtest building many ticks pays
// for no day-bar request it does not use.
//
// A backtest builds and reads these by the hundred thousand, so the constructor and the
// properties' getters are plain C functions on the class layer's fast call path, which cost no
// more than the same class written in Python.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <iterator>
#include <utility>

#include "orbisto/capi.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/module.hpp"
#include "orbisto/pyclass.hpp"

namespace py = pybind11;

namespace {

// The module's globals (`datetime`, `Environment`), read at each use as Python code reads its
// globals, the class and its base, and the names used on every tick: all kept for the process.
PyObject *g_globals = nullptr;
PyTypeObject *g_class = nullptr;
PyObject *g_base = nullptr;
PyObject *g_super = nullptr;

struct Names {
  PyObject *init, *trading_date, *bar, *bar_property, *order_book_id, *data_proxy, *get_bar,
      *datetime, *environment, *combine, *time, *get_instance, *frequency, *one_day;
};
Names g_names{};
PyObject *g_kwnames_frequency = nullptr;  // ("frequency",), for the keyword call of get_bar

using orbisto::call;
using orbisto::get;
using orbisto::guarded;
using orbisto::interned;
using orbisto::set;

py::object global(PyObject *name) { return orbisto::global(g_globals, name); }

// ---- construction ----

// The base is initialised with (instrument, raw_tick): its __init__ called directly for a
// DeferredTick itself (looked up at each call, so a replaced one is seen), through super() for
// a subclass, whose MRO may put another class next.
void init(PyObject *self, PyObject *instrument, PyObject *raw_tick, PyObject *trading_date) {
  if (Py_TYPE(self) == g_class) {
    call(get(g_base, g_names.init).ptr(), {self, instrument, raw_tick});
  } else {
    py::object next = call(g_super, {reinterpret_cast<PyObject *>(g_class), self});
    call(get(next.ptr(), g_names.init).ptr(), {instrument, raw_tick});
  }
  set(self, g_names.trading_date, trading_date);
  set(self, g_names.bar, Py_None);
}

// ---- the day bar ----

// The day bar, fetched on first use for the trading date's last second. An answer of None is
// kept as None, so the next read asks again.
py::object day_bar(PyObject *self) {
  py::object bar = get(self, g_names.bar);
  if (!bar.is_none()) {
    return bar;
  }
  py::object dt = global(g_names.datetime);
  py::object last_second = dt.attr("time")(23, 59, 59);
  // combine takes only the date of a datetime given as the trading date
  py::object when = call(get(get(dt.ptr(), g_names.datetime).ptr(), g_names.combine).ptr(),
                         {get(self, g_names.trading_date).ptr(), last_second.ptr()});
  py::object env = call(get(global(g_names.environment).ptr(), g_names.get_instance).ptr(), {});
  py::object get_bar = get(get(env.ptr(), g_names.data_proxy).ptr(), g_names.get_bar);
  bar = call(get_bar.ptr(), {get(self, g_names.order_book_id).ptr(), when.ptr(), g_names.one_day},
             g_kwnames_frequency);
  set(self, g_names.bar, bar.ptr());
  return bar;
}

py::object bar_getter(PyObject *self) { return day_bar(self); }

PyObject *g_bar_property = nullptr;  // the class's own `_bar`

// The day fields, in the order of their getters below.
const char *const kDayFields[] = {"open", "prev_close", "prev_settlement", "limit_up", "limit_down"};
PyObject *g_day_fields[std::size(kDayFields)] = {};

// A day field: the attribute of the same name of `_bar`. `_bar` is read as an attribute unless
// it is certainly this class's own (a DeferredTick itself, its `_bar` not replaced), where the
// fetch is called directly.
PyObject *day_field(PyObject *field, PyObject *self) {
  return guarded([&] {
    const bool own = Py_TYPE(self) == g_class &&
                     PyDict_GetItemWithError(g_class->tp_dict, g_names.bar_property) == g_bar_property;
    if (PyErr_Occurred()) {
      throw py::error_already_set();
    }
    py::object bar = own ? day_bar(self) : get(self, g_names.bar_property);
    return get(bar.ptr(), field).release().ptr();
  });
}

// The getter of the day field `I`: a function of the class, as for a @property written in
// Python.
template <std::size_t I>
PyObject *day_field_getter(PyObject *self) {
  return day_field(g_day_fields[I], self);
}

template <std::size_t... I>
void define_day_fields(orbisto::PyClass &cls, std::index_sequence<I...>) {
  ((g_day_fields[I] = interned(kDayFields[I]), cls.def_fast_property<&day_field_getter<I>>(kDayFields[I], "A field of the day bar.")), ...);
}

}  // namespace

ORBISTO_MODULE(deferred_tick, m) {
  m.attr("datetime") = py::module_::import("datetime");
  m.attr("Environment") = orbisto::module_attr("vantor.environment", "Environment");
  py::object tick_object = orbisto::module_attr("vantor.model.tick", "TickObject");
  m.attr("TickObject") = tick_object;
  g_globals = py::object(m.attr("__dict__")).release().ptr();
  g_base = tick_object.inc_ref().ptr();
  g_super = py::object(py::module_::import("builtins").attr("super")).release().ptr();
  // "_DeferredTick__bar": the cached day bar, under the name Python gives a class-private __bar
  g_names = {interned("__init__"), interned("_trading_date"), interned("_DeferredTick__bar"),
             interned("_bar"), interned("order_book_id"), interned("data_proxy"),
             interned("get_bar"), interned("datetime"), interned("Environment"),
             interned("combine"), interned("time"), interned("get_instance"),
             interned("frequency"), interned("1d")};
  g_kwnames_frequency = py::make_tuple(py::handle(g_names.frequency)).release().ptr();

  orbisto::PyClass cls(m, "DeferredTick", py::make_tuple(tick_object),
                       "A tick whose day fields are read from the day bar on first use.");
  g_class = reinterpret_cast<PyTypeObject *>(py::object(cls.cls()).release().ptr());
  cls.def_fast<&init>("__init__", "(self, instrument, raw_tick, trading_date)",
                      "The engine's tick over raw_tick; the day fields wait for their first read.");
  cls.def_fast_property<&bar_getter>("_bar", "The day bar of the trading date, fetched on first use.");
  g_bar_property = py::object(cls.cls().attr("_bar")).release().ptr();
  define_day_fields(cls, std::make_index_sequence<std::size(kDayFields)>{});
  cls.finish();
}

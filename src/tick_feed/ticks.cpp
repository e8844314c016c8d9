// Tick messages: the latest text of each channel in a pass, and the TICK event of one text.
// A text that cannot be read as a tick is dropped with one debug line; errors of the trading
// hours, the data service and the engine end the stream.
#include <pybind11/pybind11.h>

#include <unordered_map>

#include "orbisto/convert.hpp"
#include "orbisto/datetime_api.hpp"
#include "orbisto/depth_keys.hpp"
#include "tick_feed.hpp"

namespace tick_feed {
namespace {

// A message that is no tick: thrown out of the reading steps, caught per message.
struct Unreadable {
  py::object reason;
};

template <typename Body>
py::object reading(Body &&body, std::initializer_list<PyObject *> unreadable) {
  try {
    return body();
  } catch (py::error_already_set &e) {
    for (PyObject *type : unreadable) {
      if (e.matches(type)) {
        throw Unreadable{e.value()};
      }
    }
    throw;
  }
}

bool ends_with(const py::object &text, const char *suffix) {
  // Kept for the life of the process: a static object would be freed after the interpreter.
  static std::unordered_map<const char *, PyObject *> tails;
  PyObject *&tail = tails[suffix];
  if (tail == nullptr) {
    tail = PyUnicode_InternFromString(suffix);
    if (tail == nullptr) {
      throw py::error_already_set();
    }
  }
  Py_ssize_t found = PyUnicode_Tailmatch(text.ptr(), tail, 0, PY_SSIZE_T_MAX, 1);
  if (found < 0) {
    throw py::error_already_set();
  }
  return found == 1;
}

// 14:57:00 to 15:00:00, both included: the closing call auction of the stock exchanges.
bool in_closing_auction(const py::object &dt) {
  orbisto::ensure_datetime_api();
  long long stamp;
  if (PyDateTime_Check(dt.ptr())) {
    stamp = ((PyDateTime_DATE_GET_HOUR(dt.ptr()) * 60LL + PyDateTime_DATE_GET_MINUTE(dt.ptr())) * 60 +
             PyDateTime_DATE_GET_SECOND(dt.ptr())) * 1000000LL +
            PyDateTime_DATE_GET_MICROSECOND(dt.ptr());
  } else {
    py::object clock = dt.attr("time")();
    py::object time_type = py::handle(modules().datetime).attr("time");
    return time_type(14, 57) <= clock && clock <= time_type(15, 0);
  }
  return stamp >= (14 * 60 + 57) * 60 * 1000000LL && stamp <= 15 * 60 * 60 * 1000000LL;
}

// The tick's own time stamp: date and time numbers, else the millisecond datetime number.
py::object calendar_datetime(const py::object &self, PyObject *tick) {
  const Names &n = names();
  // Values held, not borrowed: the second lookup may run a key's own comparison, which may
  // change the dict.
  py::object d = orbisto::dict_get(tick, n.date);
  py::object t = d ? orbisto::dict_get(tick, n.time) : py::object();
  if (d && t) {
    return reading(
        [&] {
          py::object convert = get(self.ptr(), n.convert_tick_datetime);
          // Unless replaced, the conversion is called without the argument dispatcher.
          return convert.is(own_convert_tick_datetime()) ? convert_tick_datetime(d, t)
                                                         : fast_call(convert, d, t);
        },
                   {PyExc_ValueError, PyExc_TypeError, PyExc_OverflowError});
  }
  py::object value = orbisto::dict_get(tick, n.datetime);
  if (!value) {
    throw Unreadable{py::str("no date and time, no datetime")};
  }
  return reading(
      [&] {
        return fast_call(get(modules().datetime_func, n.convert_ms_int_to_datetime), value);
      },
      {PyExc_ValueError, PyExc_TypeError, PyExc_OverflowError});
}

}  // namespace

void unpack_pair(const py::object &item, py::object &first, py::object &second) {
  PyObject *pair = item.ptr();
  if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
    first = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 0));
    second = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 1));
    return;
  }
  PyObject *iterator = PyObject_GetIter(pair);
  if (iterator == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(pair)->tp_iter == nullptr &&
        !PySequence_Check(pair)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(pair)->tp_name);
    }
    throw py::error_already_set();
  }
  py::object values = orbisto::steal(iterator);
  py::object taken[2];
  for (int i = 0; i < 2; ++i) {
    PyObject *value = PyIter_Next(iterator);
    if (value == nullptr) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      }
      throw py::error_already_set();
    }
    taken[i] = py::reinterpret_steal<py::object>(value);
  }
  PyObject *extra = PyIter_Next(iterator);
  if (extra != nullptr) {
    Py_DECREF(extra);
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  first = std::move(taken[0]);
  second = std::move(taken[1]);
}

py::dict filter_ticks(const py::object &events) {
  py::dict latest;
  py::object last = py::int_(-1);
  py::object channel, texts;
  // Walked as Python walks it (each pair held by the iterator while it is read): a caller's
  // items() may give pairs lazily, and its errors come in Python's order.
  for (py::handle item : events.attr("items")()) {
    unpack_pair(py::reinterpret_borrow<py::object>(item), channel, texts);
    latest[channel] = texts[last];
  }
  return latest;
}

py::object tick_event(const py::object &self, const py::object &channel, const py::object &text) {
  const Names &n = names();
  const Modules &m = modules();
  // channel[5:]: the id behind "tick_".
  py::object order_book_id =
      PyUnicode_Check(channel.ptr())
          ? orbisto::steal(PyUnicode_Substring(channel.ptr(), 5, PY_SSIZE_T_MAX))
          : orbisto::steal(PyObject_GetItem(
                channel.ptr(), orbisto::steal(PySlice_New(py::int_(5).ptr(), nullptr, nullptr)).ptr()));
  py::object tick_dict, calendar_dt, trading_dt;
  try {
    tick_dict = reading([&] { return fast_call(get(get(m.self, n.json).ptr(), n.loads), text); },
                        {PyExc_ValueError, PyExc_RecursionError});
    if (!PyDict_Check(tick_dict.ptr())) {
      throw Unreadable{py::str("not a JSON object")};
    }
    calendar_dt = calendar_datetime(self, tick_dict.ptr());
    py::object env = fast_call(get(get(m.environment, n.environment_class).ptr(), n.get_instance));
    py::object get_trading_dt = get(get(env.ptr(), n.data_proxy).ptr(), n.get_trading_dt);
    trading_dt = reading([&] { return fast_call(get_trading_dt, calendar_dt); }, {PyExc_RuntimeError});
  } catch (Unreadable &dropped) {
    debug(py::str("drop unreadable tick of {}: {}").format(order_book_id, dropped.reason));
    return py::none();
  }

  py::object period = fast_call(get(m.self, n.get_tick_trading_period), order_book_id);
  py::object trading = fast_call(get(m.utils, n.is_trading), calendar_dt, period);
  if (!orbisto::truth(trading)) {
    return py::none();
  }
  if ((ends_with(order_book_id, ".XSHE") || ends_with(order_book_id, ".XSHG")) &&
      in_closing_auction(calendar_dt)) {
    return py::none();
  }
  if (PyDict_SetItem(tick_dict.ptr(), n.datetime, calendar_dt.ptr()) < 0) {
    throw py::error_already_set();
  }
  orbisto::fill_depth_keys(tick_dict.ptr());

  py::object env = fast_call(get(get(m.environment, n.environment_class).ptr(), n.get_instance));
  py::object instrument = fast_call(get(get(env.ptr(), n.data_proxy).ptr(), n.instruments), order_book_id);
  py::object tick = fast_call(get(m.tick_model, n.tick_object), instrument, tick_dict);
  py::object tick_type = get(get(m.events, n.event_enum).ptr(), n.tick_type);
  return orbisto::call(get(m.events, n.event).ptr(),
                       {tick_type.ptr(), calendar_dt.ptr(), trading_dt.ptr(), tick.ptr()},
                       n.event_kwnames);
}

}  // namespace tick_feed

// The tick feed's event stream. Each pass yields the market events waiting on `market_event`,
// then one TICK event per tick channel that delivered (its latest tick), then follows the
// universe with the tick subscriptions. A Redis error anywhere is logged, followed by a
// 3-second pause and new subscriptions.
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "orbisto/convert.hpp"
#include "orbisto/errors.hpp"
#include "orbisto/generator.hpp"
#include "tick_feed.hpp"

namespace tick_feed {
namespace {

PyObject *g_ignore_kwnames = nullptr;       // ("ignore_subscribe_messages",)
PyObject *g_ignore_wait_kwnames = nullptr;  // ("ignore_subscribe_messages", "timeout")
PyObject *g_timeout_kwnames = nullptr;      // ("timeout",)
PyObject *g_read_kwnames = nullptr;         // ("disconnect_on_error", "push_request")
PyObject *g_connection = nullptr;
PyObject *g_can_read = nullptr;
PyObject *g_read_response = nullptr;
PyObject *g_handle_message = nullptr;
PyObject *g_stream_type = nullptr;  // this module's stream type, held for the process

py::object redis_tick_key(py::handle order_book_id) { return py::str("tick_{}").format(order_book_id); }

// repr() of a bytes object, as the host writes it.
void append_repr(std::string &out, const py::object &value) {
  const char *data = PyBytes_AS_STRING(value.ptr());
  Py_ssize_t size = PyBytes_GET_SIZE(value.ptr());
  char quote = '\'';
  if (std::memchr(data, '\'', size) != nullptr && std::memchr(data, '"', size) == nullptr) {
    quote = '"';
  }
  static const char hex[] = "0123456789abcdef";
  out.reserve(out.size() + size + 3);
  out += 'b';
  out += quote;
  for (Py_ssize_t i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < ' ' || c >= 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
}

// The debug line of one message: the text of the mapping that the library's reader gives,
// {'type': 'message', 'pattern': None, 'channel': ..., 'data': ...}.
py::str message_line(const py::object &channel, const py::object &data) {
  if (!PyBytes_CheckExact(channel.ptr()) || !PyBytes_CheckExact(data.ptr())) {
    // Not the reader's bytes: the host's own repr() of each.
    return py::str("redis msg {{'type': 'message', 'pattern': None, 'channel': {!r}, 'data': {!r}}}")
        .format(channel, data);
  }
  std::string line = "redis msg {'type': 'message', 'pattern': None, 'channel': ";
  append_repr(line, channel);
  line += ", 'data': ";
  append_repr(line, data);
  line += '}';
  return py::str(line);
}

// Bytes as UTF-8 text, or None (with one debug line) when they are no UTF-8 text.
py::object decoded(const py::object &raw) {
  try {
    if (PyBytes_CheckExact(raw.ptr())) {
      // bytes.decode() itself: strict UTF-8.
      PyObject *text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()), nullptr);
      return orbisto::steal(text);
    }
    return fast_call(get(raw.ptr(), names().decode));
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_UnicodeDecodeError)) {
      throw;
    }
    debug(py::str("drop message that is no UTF-8 text: {!r}").format(raw));
    return py::none();
  }
}

// The payload of a message as text, or None (with one debug line) when it is no UTF-8 text.
py::object payload_text(const py::object &message, PyObject *key) {
  py::object raw = orbisto::steal(PyObject_GetItem(message.ptr(), key));
  return decoded(raw);
}

// The tick texts of one pass by channel; texts that are no UTF-8 are dropped.
class TickTexts {
 public:
  void add(const py::object &channel, const py::object &data) {
    debug(message_line(channel, data));
    py::object name = decoded(channel);
    py::object text = name.is_none() ? py::none() : decoded(data);
    if (text.is_none()) {
      return;
    }
    PyObject *texts = PyDict_GetItemWithError(by_channel_.ptr(), name.ptr());  // borrowed
    if (texts == nullptr) {
      if (PyErr_Occurred()) {
        throw py::error_already_set();
      }
      py::list fresh;
      by_channel_[name] = fresh;
      texts = fresh.ptr();
    }
    if (PyList_Append(texts, text.ptr()) < 0) {
      throw py::error_already_set();
    }
  }

  py::dict result() { return by_channel_; }

 private:
  py::dict by_channel_;
};

class TickStream : public orbisto::GeneratorBody {
 public:
  TickStream(py::object self, py::object frequency)
      : self_(std::move(self)), frequency_(std::move(frequency)) {}

  py::object resume() override {
    if (!started_) {
      started_ = true;
      self_.attr("_gen_trading_period")();
      if (!frequency_.equal(py::str("tick"))) {
        orbisto::raise(PyExc_RuntimeError, "Tick event source support tick only");
      }
    }
    for (;;) {
      try {
        switch (phase_) {
          case Phase::connect:
            connect();
            phase_ = Phase::read_bars;
            break;
          case Phase::read_bars:
            // Lists of this code's own: the filters may be any caller's, answering a list
            // they keep.
            texts_ = orbisto::list_of(bar_feed_class().attr("_filter_bars")(bar_messages()));
            position_ = 0;
            phase_ = Phase::bar_events;
            break;
          case Phase::bar_events:
            while (position_ < PyList_GET_SIZE(texts_.ptr())) {
              py::object event = market_event(texts_[position_++]);
              if (!event.is_none()) {
                return event;
              }
            }
            phase_ = Phase::read_ticks;
            break;
          case Phase::read_ticks:
            if (should_get_tick_) {
              py::object latest = tick_feed_class().attr("_filter_ticks")(tick_messages());
              ticks_ = orbisto::list_of(latest.attr("items")());
            } else {
              ticks_ = py::list();
            }
            position_ = 0;
            phase_ = Phase::tick_events;
            break;
          case Phase::tick_events:
            while (position_ < PyList_GET_SIZE(ticks_.ptr())) {
              py::object item = ticks_[position_++];
              py::object channel, text;
              unpack_pair(item, channel, text);
              py::object event = tick_event(self_, channel, text);
              if (!event.is_none()) {
                return event;
              }
            }
            phase_ = Phase::resubscribe;
            break;
          case Phase::resubscribe:
            resubscribe();
            phase_ = Phase::read_bars;
            break;
        }
      } catch (py::error_already_set &e) {
        if (!is_redis_error(e.value())) {
          throw;
        }
        handling(e.value(), [&] { recover(e.value()); });
      }
    }
  }

  bool absorb(const py::object &error) override {
    if (!is_redis_error(error)) {
      return false;
    }
    recover(error);
    return true;
  }

  int traverse(visitproc visit, void *arg) const override {
    return visit_all(visit, arg,
                     {self_, frequency_, bar_ps_, tick_ps_, origin_universe_, texts_, ticks_});
  }

 private:
  enum class Phase { connect, read_bars, bar_events, read_ticks, tick_events, resubscribe };

  void connect() {
    py::object bar_redis = self_.attr("_bar_redis");
    bar_ps_ = bar_redis.attr("pubsub")();
    bar_ps_.attr("subscribe")("market_event");
    should_get_tick_ = false;
    tick_ps_ = self_.attr("_tick_redis").attr("pubsub")();
    origin_universe_ = self_.attr("_env").attr("get_universe")();
    py::object subscribe = tick_ps_.attr("subscribe");
    for (py::handle order_book_id : orbisto::tuple_of(origin_universe_)) {
      should_get_tick_ = true;
      subscribe(redis_tick_key(order_book_id));
    }
  }

  // Every market-event text waiting: the first read waits up to 10 milliseconds, the others
  // do not; a consumed subscription confirmation ends the reading, as with the library's reader.
  py::list bar_messages() {
    py::list texts;
    py::object get_message = get(bar_ps_.ptr(), names().get_message);
    py::object message =
        orbisto::call(get_message.ptr(), {Py_True, py::float_(0.01).ptr()}, g_ignore_wait_kwnames);
    while (!message.is_none()) {
      debug(py::str("redis msg {}").format(message));
      py::object text = payload_text(message, names().data);
      if (!text.is_none()) {
        texts.append(text);
      }
      message = orbisto::call(get_message.ptr(), {Py_True}, g_ignore_kwnames);
    }
    return texts;
  }

  // Every tick text waiting, by channel in the order of each channel's first text. The first
  // read waits up to 100 milliseconds; the others do not. Subscription confirmations are
  // skipped and the reading goes on, so after (re)subscribing the ticks behind them are not
  // held back a pass each. After the first read, replies are taken straight from the
  // subscription's connection: a pass may drain thousands of ticks.
  py::dict tick_messages() {
    const Names &n = names();
    TickTexts by_channel;
    py::object get_message = get(tick_ps_.ptr(), n.get_message);
    py::object message =
        orbisto::call(get_message.ptr(), {Py_False, py::float_(0.1).ptr()}, g_ignore_wait_kwnames);
    if (message.is_none()) {
      return by_channel.result();
    }
    py::object type = orbisto::steal(PyObject_GetItem(message.ptr(), n.type));
    if (type.equal(py::handle(n.message))) {
      by_channel.add(item_of(message, n.channel), item_of(message, n.data));
    }
    py::object connection = get(tick_ps_.ptr(), g_connection);
    if (connection.is_none()) {
      return by_channel.result();
    }
    py::object can_read = get(connection.ptr(), g_can_read);
    py::object read_response = get(connection.ptr(), g_read_response);
    py::object zero = py::int_(0);
    for (;;) {
      if (!orbisto::truth(orbisto::call(can_read.ptr(), {zero.ptr()}, g_timeout_kwnames))) {
        break;
      }
      py::object reply = orbisto::call(read_response.ptr(), {Py_False, Py_True}, g_read_kwnames);
      if (PyList_CheckExact(reply.ptr()) && PyList_GET_SIZE(reply.ptr()) == 3 &&
          PyBytes_Check(PyList_GET_ITEM(reply.ptr(), 0)) &&
          std::strcmp(PyBytes_AS_STRING(PyList_GET_ITEM(reply.ptr(), 0)), "message") == 0) {
        by_channel.add(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(reply.ptr(), 1)),
                       py::reinterpret_borrow<py::object>(PyList_GET_ITEM(reply.ptr(), 2)));
      } else {
        // A confirmation or anything else: the library keeps its subscription records.
        orbisto::call(get(tick_ps_.ptr(), g_handle_message).ptr(), {reply.ptr(), Py_True}, g_ignore_kwnames);
      }
    }
    return by_channel.result();
  }

  static py::object item_of(const py::object &message, PyObject *key) {
    return orbisto::steal(PyObject_GetItem(message.ptr(), key));
  }

  py::object market_event(const py::object &text) {
    py::list tokens = text.attr("split")();
    py::object name = tokens[0];
    py::object calendar_dt = py::handle(modules().dateutil_parser).attr("parse")(tokens[1]);
    // Hours 20 to 3 are night, compared as Python compares whatever the parser gave.
    py::object hour = calendar_dt.attr("hour");
    bool night = hour > py::int_(19) || hour < py::int_(4);
    if (night && !orbisto::truth(self_.attr("_need_night_trading"))) {
      return py::none();
    }
    py::object trading_dt =
        current_environment().attr("data_proxy").attr("get_trading_dt")(calendar_dt);
    const char *type = nullptr;
    if (name.equal(py::str("before_trading"))) {
      type = "BEFORE_TRADING";
    } else if (name.equal(py::str("after_trading"))) {
      type = "AFTER_TRADING";
    } else if (name.equal(py::str("bar"))) {
      py::object trading = py::handle(modules().utils)
                               .attr("is_trading")(trading_dt, self_.attr("_trading_period"));
      if (!orbisto::truth(trading)) {
        return py::none();
      }
      type = "BAR";
    } else {
      return py::none();
    }
    py::handle events(modules().events);
    return events.attr("Event")(events.attr("EVENT").attr(type), py::arg("calendar_dt") = calendar_dt,
                                py::arg("trading_dt") = trading_dt);
  }

  // The tick subscriptions follow the universe. The universe compared with next time is the
  // one just followed, so each change is sent once: an instrument that leaves is unsubscribed
  // once, and one that comes back is subscribed again.
  void resubscribe() {
    py::object new_universe = self_.attr("_env").attr("get_universe")();
    should_get_tick_ = py::len(new_universe) > 0;
    py::object left = orbisto::steal(PyNumber_Subtract(origin_universe_.ptr(), new_universe.ptr()));
    for (py::handle order_book_id : left) {
      tick_ps_.attr("unsubscribe")(redis_tick_key(order_book_id));
    }
    py::object joined = orbisto::steal(PyNumber_Subtract(new_universe.ptr(), origin_universe_.ptr()));
    for (py::handle order_book_id : joined) {
      tick_ps_.attr("subscribe")(redis_tick_key(order_book_id));
    }
    origin_universe_ = new_universe;
  }

  // The interrupted pass is given up; the dropped subscriptions' connections are closed (no
  // command is sent) and new ones are made after the pause.
  void recover(const py::object &error) {
    texts_ = py::list();
    ticks_ = py::list();
    position_ = 0;
    phase_ = Phase::connect;
    py::object dropped_bar = bar_ps_;
    py::object dropped_tick = tick_ps_;
    bar_ps_ = py::none();
    tick_ps_ = py::none();
    if (!dropped_bar.is_none()) {
      dropped_bar.attr("close")();
    }
    if (!dropped_tick.is_none()) {
      dropped_tick.attr("close")();
    }
    self_.attr("_logger").attr("warn")(py::str("redis error: {}").format(error));
    get(modules().self, names().time).attr("sleep")(3);
  }

  py::object self_;
  py::object frequency_;
  bool started_ = false;
  Phase phase_ = Phase::connect;
  py::object bar_ps_ = py::none();
  py::object tick_ps_ = py::none();
  py::object origin_universe_ = py::none();
  bool should_get_tick_ = false;
  py::list texts_;
  py::list ticks_;
  Py_ssize_t position_ = 0;
};

}  // namespace

py::object make_stream(const py::object &self, const py::object &frequency) {
  return orbisto::Generator::make(g_stream_type, std::make_unique<TickStream>(self, frequency));
}

void register_stream(py::module_ &module) {
  g_ignore_kwnames = py::make_tuple("ignore_subscribe_messages").release().ptr();
  g_ignore_wait_kwnames = py::make_tuple("ignore_subscribe_messages", "timeout").release().ptr();
  g_timeout_kwnames = py::make_tuple("timeout").release().ptr();
  g_read_kwnames = py::make_tuple("disconnect_on_error", "push_request").release().ptr();
  g_connection = py::str("connection").release().ptr();
  g_can_read = py::str("can_read").release().ptr();
  g_read_response = py::str("read_response").release().ptr();
  g_handle_message = py::str("handle_message").release().ptr();
  g_stream_type = orbisto::Generator::define(
                      module, "_EventStream",
                      "The event stream of a tick feed: a generator of engine events.")
                      .release()
                      .ptr();
}

}  // namespace tick_feed

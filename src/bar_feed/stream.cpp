// The bar feed's event stream: subscribe to `market_event`, take every waiting text, filter
// the batch, turn each text into an engine event, then wait up to 60 seconds for the next
// text. A Redis error anywhere is logged, followed by a 3-second pause and a new subscription.
#include <pybind11/pybind11.h>

#include "bar_feed.hpp"
#include "orbisto/convert.hpp"
#include "orbisto/errors.hpp"
#include "orbisto/generator.hpp"

namespace bar_feed {
namespace {

const char *const kChannel = "market_event";

// The stream type of this module, made at import.
PyObject *g_stream_type = nullptr;

class BarStream : public orbisto::GeneratorBody {
 public:
  BarStream(py::object self, py::object frequency)
      : self_(std::move(self)), frequency_(std::move(frequency)) {}

  py::object resume() override {
    if (!started_) {
      started_ = true;
      start();
    }
    for (;;) {
      try {
        switch (phase_) {
          case Phase::subscribe:
            subscribe();
            phase_ = Phase::drain;
            break;
          case Phase::drain:
            drain();
            pending_ = filter();
            position_ = 0;
            phase_ = Phase::handle;
            break;
          case Phase::handle:
            while (position_ < PyList_GET_SIZE(pending_.ptr())) {
              py::object text = pending_[position_++];
              py::object event = handle(text);
              if (!event.is_none()) {
                return event;
              }
            }
            phase_ = Phase::wait;
            break;
          case Phase::wait:
            wait();
            phase_ = Phase::drain;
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

  // The stream is suspended inside the loop that Redis errors are caught in.
  bool absorb(const py::object &error) override {
    if (!is_redis_error(error)) {
      return false;
    }
    recover(error);
    return true;
  }

  int traverse(visitproc visit, void *arg) const override {
    return visit_all(visit, arg, {self_, frequency_, ps_, pending_});
  }

 private:
  enum class Phase { subscribe, drain, handle, wait };

  void start() {
    self_.attr("_gen_trading_period")();
    if (!frequency_.equal(py::str("1m"))) {
      orbisto::raise(PyExc_RuntimeError, "bar feed support 1m only");
    }
  }

  void subscribe() {
    ps_ = self_.attr("_redis").attr("pubsub")();
    ps_.attr("subscribe")(kChannel);
  }

  // Every message waiting, without waiting; a consumed subscription confirmation also ends
  // the drain. The texts go onto the pending list.
  void drain() {
    py::object get_message = ps_.attr("get_message");
    py::object log = system_log();
    for (;;) {
      py::object message = get_message(py::arg("ignore_subscribe_messages") = true);
      if (message.is_none()) {
        return;
      }
      log.attr("debug")(py::str("redis msg {}").format(message));
      py::object text = decode_payload(message);
      if (!text.is_none()) {
        pending_.append(text);
      }
    }
  }

  // A list of this code's own: the filter may be any caller's, answering a list it keeps.
  py::list filter() { return orbisto::list_of(bar_feed_class().attr("_filter_bars")(pending_)); }

  // One wait of up to 60 seconds on a new, empty pending list.
  void wait() {
    pending_ = py::list();
    py::object message = ps_.attr("get_message")(py::arg("ignore_subscribe_messages") = true,
                                                 py::arg("timeout") = 60);
    if (!message.is_none()) {
      py::object text = decode_payload(message);
      if (!text.is_none()) {
        pending_.append(text);
      }
    }
  }

  // The engine event of one filtered text, or None.
  py::object handle(const py::object &text) {
    system_log().attr("info")(py::str("Event Source: {}").format(text));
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
    py::object event_types = py::handle(modules().events).attr("EVENT");
    const char *type = nullptr;
    if (name.equal(py::str("before_trading"))) {
      if (orbisto::truth(self_.attr("_is_first_before_trading_bar"))) {
        // random() * EVENT_DELAY_MAX // 60: whole seconds, 0 to 9 with the default 600.
        py::object fraction = module_global("random").attr("random")();
        py::object delay = fraction * self_.attr("EVENT_DELAY_MAX");
        py::object seconds = orbisto::steal(PyNumber_FloorDivide(delay.ptr(), py::int_(60).ptr()));
        module_global("time").attr("sleep")(seconds);
        self_.attr("_is_first_before_trading_bar") = false;
      }
      type = "BEFORE_TRADING";
    } else if (name.equal(py::str("open_auction"))) {
      type = "OPEN_AUCTION";
    } else if (name.equal(py::str("after_trading"))) {
      self_.attr("_is_first_before_trading_bar") = true;
      py::object fraction = module_global("random").attr("random")();
      module_global("time").attr("sleep")(fraction * self_.attr("EVENT_DELAY_MAX"));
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
    return py::handle(modules().events)
        .attr("Event")(event_types.attr(type), py::arg("calendar_dt") = calendar_dt,
                       py::arg("trading_dt") = trading_dt);
  }

  // The subscription is given up: its connection is closed (no command is sent) and a new
  // one is made after the pause. Pending texts stay for the first pass after it.
  void recover(const py::object &error) {
    if (phase_ == Phase::handle) {
      // Texts already turned into events are not handled twice.
      pending_ = py::reinterpret_steal<py::list>(
          PyList_GetSlice(pending_.ptr(), position_, PyList_GET_SIZE(pending_.ptr())));
      if (!pending_) {
        throw py::error_already_set();
      }
    }
    if (!ps_.is_none()) {
      py::object dropped = ps_;
      ps_ = py::none();
      dropped.attr("close")();
    }
    phase_ = Phase::subscribe;
    report_redis_error(self_, error);
  }

  py::object self_;
  py::object frequency_;
  bool started_ = false;
  Phase phase_ = Phase::subscribe;
  py::object ps_ = py::none();
  py::list pending_;
  Py_ssize_t position_ = 0;
};

}  // namespace

py::object make_stream(const py::object &self, const py::object &frequency) {
  return orbisto::Generator::make(g_stream_type, std::make_unique<BarStream>(self, frequency));
}

void register_stream(py::module_ &module) {
  // Held for the life of the process, whatever becomes of the module's attribute.
  g_stream_type = orbisto::Generator::define(
                      module, "_EventStream",
                      "The event stream of a bar feed: a generator of engine events.")
                      .release()
                      .ptr();
}

}  // namespace bar_feed

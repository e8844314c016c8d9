// The market-event texts of the `market_event` channel: validity, the batch filter that
// coalesces runs of bar texts, and the saved night-trading flag.
#include <pybind11/pybind11.h>

#include "bar_feed.hpp"
#include "orbisto/convert.hpp"
#include "orbisto/errors.hpp"

namespace bar_feed {

namespace {

// "bar" and one blank: only texts starting so are coalesced with their neighbours.
bool is_bar_text(py::handle text) {
  Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  if (length < 0) {
    throw py::error_already_set();
  }
  if (length < 4) {
    return false;
  }
  static const Py_UCS4 prefix[] = {'b', 'a', 'r', ' '};
  for (Py_ssize_t i = 0; i < 4; ++i) {
    if (PyUnicode_ReadChar(text.ptr(), i) != prefix[i]) {
      return false;
    }
  }
  return true;
}

const char *const kNightFlag = "_need_night_trading";

}  // namespace

bool is_valid_event(const py::object &text) {
  py::list tokens = text.attr("split")();
  if (tokens.size() != 2) {
    return false;
  }
  py::object names = bar_feed_class().attr("EVENTS");
  if (!orbisto::contains(names, tokens[0])) {
    return false;
  }
  try {
    py::object calendar_dt = py::handle(modules().dateutil_parser).attr("parse")(tokens[1]);
    current_environment().attr("data_proxy").attr("get_trading_dt")(calendar_dt);
  } catch (py::error_already_set &e) {
    // Unreadable date-times (the parser's error is a ValueError) and datetimes the engine
    // cannot place on a trading day make the text invalid; anything else is not ours to hide.
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError) ||
        e.matches(PyExc_RuntimeError)) {
      return false;
    }
    throw;
  }
  return true;
}

py::list filter_bars(const py::object &texts) {
  py::object is_valid = bar_feed_class().attr("_is_valid_event");
  py::list kept;
  // Walked as Python walks it: the iterator holds each text while the check runs.
  for (py::handle text : texts) {
    if (orbisto::truth(is_valid(text))) {
      kept.append(text);
    }
  }
  if (kept.size() <= 1) {
    return kept;
  }
  // Of each run of bar texts only the newest survives: a bar text followed by another bar text
  // is dropped. The last text is kept whatever it is.
  py::list result;
  size_t last = kept.size() - 1;
  bool next_is_bar = is_bar_text(kept[0]);
  for (size_t i = 0; i < last; ++i) {
    bool this_is_bar = next_is_bar;
    next_is_bar = is_bar_text(kept[i + 1]);
    if (!(this_is_bar && next_is_bar)) {
      result.append(kept[i]);
    }
  }
  result.append(kept[last]);
  return result;
}

py::object get_state(const py::object &self) {
  py::dict state;
  state[kNightFlag] = self.attr(kNightFlag);
  py::object text = module_global("json_utils").attr("convert_dict_to_json")(state);
  return text.attr("encode")("utf-8");
}

void set_state(const py::object &self, const py::object &state) {
  py::object text = state.attr("decode")("utf-8");
  py::object mapping = module_global("json_utils").attr("convert_json_to_dict")(text);
  py::object flag = mapping[py::str(kNightFlag)];
  self.attr(kNightFlag) = flag;
}

void gen_trading_period(const py::object &self, const py::args & /*args*/) {
  py::object env = self.attr("_env");
  py::handle utils(modules().utils);
  // The function first, then the universe, then the accounts: Python's order of evaluation.
  py::object get_trading_period = utils.attr("get_trading_period");
  py::object universe = env.attr("get_universe")();
  py::object accounts = env.attr("config").attr("base").attr("accounts");
  self.attr("_trading_period") = get_trading_period(universe, accounts);
  self.attr(kNightFlag) = utils.attr("is_night_trading")(env.attr("get_universe")());
}

py::object decode_payload(const py::object &message) {
  py::object data = message[py::str("data")];
  try {
    return data.attr("decode")();
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_UnicodeDecodeError)) {
      throw;
    }
    py::str line("drop market event that is no UTF-8 text: {!r}");
    system_log().attr("debug")(line.format(data));
    return py::none();
  }
}

}  // namespace bar_feed

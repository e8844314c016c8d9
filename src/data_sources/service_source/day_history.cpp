// Daily bar history: the day-bar frame cache (one frame per instrument and adjustment type,
// emptied every pre-before-trading event and only ever extended backwards), and the answers
// cut from it.
//
// The cache key holds no date, so a frame fetched for a later `dt` can serve an earlier one:
// answers are cut to the rows not after `dt`'s date, and the days a frame lacks are left out.
#include <algorithm>
#include <numeric>
#include <utility>

#include "orbisto/convert.hpp"
#include "orbisto/errors.hpp"
#include "service_source.hpp"

namespace service_source {
namespace {

std::string memo_key(py::handle order_book_id, py::handle adjust_type) {
  return key_text(order_book_id) + '\x1f' + key_text(adjust_type);
}

bool is_empty_frame(const py::object &frame) { return orbisto::truth(frame.attr(names().empty)); }

// The service bar array of a cached frame, built once per frame object.
std::shared_ptr<DayArray> day_array(py::handle self, const std::string &key,
                                    const py::object &frame) {
  NativeState &state = native(self);
  auto found = state.day_arrays.find(key);
  if (found != state.day_arrays.end() && found->second->frame.is(frame)) {
    return found->second;
  }
  auto built = std::make_shared<DayArray>();
  built->frame = frame;
  built->full = ndarray_from_df(frame, py::none());
  built->fields = built->full.attr("dtype").attr("fields");
  built->has_objects = orbisto::truth(built->full.attr("dtype").attr("hasobject"));
  built->empty = is_empty_frame(frame);
  py::array datetimes = built->full[py::str("datetime")];
  const auto *base = static_cast<const char *>(datetimes.data());
  const py::ssize_t stride = datetimes.strides(0);
  for (py::ssize_t i = 0; i < datetimes.shape(0); ++i) {
    built->date_number.push_back(
        static_cast<std::int64_t>(*reinterpret_cast<const std::uint64_t *>(base + i * stride) /
                                  1000000ULL));
  }
  built->by_date.resize(built->date_number.size());
  std::iota(built->by_date.begin(), built->by_date.end(), 0);
  std::stable_sort(built->by_date.begin(), built->by_date.end(),
                   [&built](std::int64_t a, std::int64_t b) {
                     return built->date_number[a] < built->date_number[b];
                   });
  state.day_arrays[key] = built;
  return built;
}


// Rows `rows` of the array with every field (None), one field (a text: a plain array) or
// the listed fields; always a new array or a view of one, never the cached array.
py::object select_rows(const DayArray &days, const std::vector<std::int64_t> &rows,
                       const py::object &fields) {
  auto require = [&days](py::handle name) {
    if (!PyUnicode_Check(name.ptr()) || !orbisto::contains(days.fields, name)) {
      orbisto::raise_key_error(name);
    }
  };
  if (fields.is_none()) {
    return gather_rows(days.full, rows, days.has_objects);
  }
  if (PyUnicode_Check(fields.ptr())) {
    require(fields);
    return gather_field(days.full, fields, rows);
  }
  py::list wanted = orbisto::list_of(fields);  // the caller's list may change while it is checked
  for (py::handle name : wanted) {
    require(name);
  }
  return gather_rows(days.full, rows, days.has_objects)[wanted];
}

// int() of a count: OverflowError when it does not fit 64 bits.
std::int64_t as_count(const py::object &value) { return orbisto::as_int64(value); }

// The cached daily frame of the instrument and adjustment type, extended backwards when it
// holds fewer than `wanted` rows; fetched afresh when none is held.
py::object day_bars(py::handle self, py::handle instrument, const py::object &order_book_id,
                    const std::string &memo, std::int64_t wanted, const py::object &dt,
                    const py::object &adjust_type) {
  py::object key = py::make_tuple(order_book_id, adjust_type);
  py::object cache = self.attr(names().history_cache);
  try {
    py::object held = cache[key];
    // The frame's length is known when its array has been built already.
    NativeState &state = native(self);
    auto built = state.day_arrays.find(memo);
    const std::int64_t rows =
        built != state.day_arrays.end() && built->second->frame.is(held)
            ? static_cast<std::int64_t>(built->second->date_number.size())
            : static_cast<std::int64_t>(py::len(held));
    if (rows == 0 || rows >= wanted) {
      return held;
    }
    py::object end_day =
        self.attr("get_previous_trading_date")(py::object(held.attr("index"))[py::int_(0)]);
    // The listing day itself is never put in front: nothing older exists.
    if (to_ns(end_day) <= to_ns(instrument.attr(names().listed_date))) {
      return held;
    }
    py::object older = fetch_day_bars(py::reinterpret_borrow<py::object>(self), order_book_id,
                                      py::int_(wanted - rows), end_day, adjust_type);
    if (older.is_none()) {
      return held;
    }
    py::list parts;
    parts.append(older);
    parts.append(held);
    py::object longer = pandas_attr("concat")(parts);
    cache[key] = longer;
    return longer;
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_KeyError)) {
      throw;
    }
  }
  py::object fresh = fetch_day_bars(py::reinterpret_borrow<py::object>(self), order_book_id,
                                    py::int_(wanted), dt, adjust_type);
  if (!fresh.is_none()) {
    cache[key] = fresh;
  }
  return fresh;
}

}  // namespace

py::object n_trading_days_before(py::object self, py::object dt, py::object count) {
  NativeState &state = native(self);
  const auto &calendar = state.calendar_ns;
  const std::int64_t back = as_count(count);
  const std::int64_t size = static_cast<std::int64_t>(calendar.size());
  std::int64_t pos = std::upper_bound(calendar.begin(), calendar.end(), to_ns(dt)) - calendar.begin();
  // pos - back, floored at 0, without leaving 64 bits for any count.
  if (back >= pos) {
    pos = 0;
  } else if (back <= pos - size) {
    orbisto::raise(PyExc_IndexError, "index out of bounds of the trading calendar");
  } else {
    pos -= back;
  }
  if (pos >= size) {
    orbisto::raise(PyExc_IndexError, "index out of bounds of the trading calendar");
  }
  return state.calendar_days[static_cast<std::size_t>(pos)];
}

py::object fetch_day_bars(py::object self, py::object order_book_id, py::object bar_count,
                          py::object dt, py::object adjust_type) {
  // One trading day more than the count; a count at the 64-bit limit already reaches back to
  // the first trading date.
  const std::int64_t count = as_count(bar_count);
  py::object start =
      n_trading_days_before(self, dt, py::int_(count < INT64_MAX ? count + 1 : count));
  py::object frame = client("get_price")(order_book_id, start, dt, py::arg("frequency") = "1d",
                                         py::arg("adjust_type") = adjust_type);
  if (frame.is_none()) {
    return frame;
  }
  // An empty answer may come without the instrument level: it is kept as it came.
  if (is_empty_frame(frame) && orbisto::as_int64(frame.attr("index").attr("nlevels")) < 2) {
    return frame;
  }
  return frame.attr("droplevel")(0);
}

py::object get_day_bars(py::object self, py::object instrument, py::object bar_count,
                        py::object dt, py::object adjust_type) {
  py::object order_book_id = instrument.attr(names().order_book_id);
  return day_bars(self, instrument, order_book_id, memo_key(order_book_id, adjust_type),
                  as_count(bar_count), dt, adjust_type);
}

py::object history_day_bars(py::object self, py::object instrument, py::object bar_count,
                            py::object fields, py::object dt, py::object skip_suspended,
                            py::object adjust_type) {
  const std::int64_t wanted = as_count(bar_count);
  if (wanted < 1) {
    return py::none();
  }
  py::object order_book_id = instrument.attr(names().order_book_id);
  const std::string memo = memo_key(order_book_id, adjust_type);
  const std::int64_t dt_ns = to_ns(dt);
  std::vector<std::int64_t> rows;
  py::object frame;
  std::shared_ptr<DayArray> days;

  if (orbisto::truth(skip_suspended) &&
      py::object(instrument.attr(names().type)).equal(names().stock_type)) {
    auto suspension = suspension_days(self, order_book_id);
    const auto &dates = suspension->ns;
    const auto &kept = suspension->kept;
    // Kept days not after dt: the last bar_count + 1 of them.
    std::size_t n_kept = std::upper_bound(kept.begin(), kept.end(), dt_ns,
                                          [&dates](std::int64_t t, std::int32_t pos) {
                                            return t < dates[static_cast<std::size_t>(pos)];
                                          }) -
                         kept.begin();
    if (n_kept == 0) {
      return py::none();
    }
    std::size_t first_kept = n_kept > static_cast<std::size_t>(wanted) + 1
                                 ? n_kept - static_cast<std::size_t>(wanted) - 1
                                 : 0;
    // Rows to ask: every entry of the series from the first kept day on, suspended days
    // included.
    std::int64_t first_day = dates[static_cast<std::size_t>(kept[first_kept])];
    std::size_t from = std::lower_bound(dates.begin(), dates.end(), first_day) - dates.begin();
    frame = day_bars(self, instrument, order_book_id, memo,
                     static_cast<std::int64_t>(dates.size() - from), dt, adjust_type);
    if (frame.is_none()) {
      return py::none();
    }
    days = day_array(self, memo, frame);
    if (days->empty) {
      return py::none();
    }
    rows.reserve(n_kept - first_kept);
    // The kept days the frame holds, in their order; a day the frame lacks is left out. Both
    // run in date order, so one merge pass finds them.
    const auto &by_date = days->by_date;
    const auto &numbers = days->date_number;
    std::size_t j = 0;
    for (std::size_t k = first_kept; k < n_kept; ++k) {
      const std::int64_t date = suspension->date_number[static_cast<std::size_t>(kept[k])];
      while (j < by_date.size() && numbers[static_cast<std::size_t>(by_date[j])] < date) {
        ++j;
      }
      for (std::size_t m = j; m < by_date.size() && numbers[static_cast<std::size_t>(by_date[m])] == date; ++m) {
        rows.push_back(by_date[m]);
      }
    }
  } else {
    frame = day_bars(self, instrument, order_book_id, memo, wanted, dt, adjust_type);
    if (frame.is_none()) {
      return py::none();
    }
    days = day_array(self, memo, frame);
    if (days->empty) {
      return py::none();
    }
    rows.reserve(days->date_number.size());
    const std::int64_t last_date = ns_to_date_number(dt_ns);
    for (std::size_t r = 0; r < days->date_number.size(); ++r) {
      if (days->date_number[r] <= last_date) {
        rows.push_back(static_cast<std::int64_t>(r));
      }
    }
  }

  if (rows.size() > static_cast<std::size_t>(wanted)) {
    rows.erase(rows.begin(), rows.end() - wanted);
  }
  if (rows.empty()) {
    return py::none();
  }
  return select_rows(*days, rows, fields);
}

}  // namespace service_source

// Daily bar history: the day-bar frame cache (one frame per instrument and adjustment type,
// emptied every pre-before-trading event and only ever extended backwards), and the answers
// cut from it.
//
// The cache key holds no date, so a frame fetched for a later `dt` can serve an earlier one:
// answers are cut to the rows not after `dt`'s date, and the days a frame lacks are left out.
#include <algorithm>
#include <utility>

#include "orbisto/errors.hpp"
#include "service_source.hpp"

namespace service_source {
namespace {

std::string memo_key(py::handle order_book_id, py::handle adjust_type) {
  return std::string(py::str(order_book_id)) + '\x1f' + std::string(py::str(adjust_type));
}

// The service bar array of a cached frame, built once per frame object.
std::shared_ptr<DayArray> day_array(py::handle self, py::handle order_book_id,
                                    py::handle adjust_type, const py::object &frame) {
  NativeState &state = native(self);
  std::string key = memo_key(order_book_id, adjust_type);
  auto found = state.day_arrays.find(key);
  if (found != state.day_arrays.end() && found->second->frame.is(frame)) {
    return found->second;
  }
  auto built = std::make_shared<DayArray>();
  built->frame = frame;
  built->full = ndarray_from_df(frame, py::none());
  py::array datetimes = built->full[py::str("datetime")];
  const auto *base = static_cast<const char *>(datetimes.data());
  const py::ssize_t stride = datetimes.strides(0);
  for (py::ssize_t i = 0; i < datetimes.shape(0); ++i) {
    built->date_number.push_back(
        static_cast<std::int64_t>(*reinterpret_cast<const std::uint64_t *>(base + i * stride) /
                                  1000000ULL));
  }
  state.day_arrays[key] = built;
  return built;
}

bool is_empty_frame(const py::object &frame) {
  return py::object(frame.attr("empty")).cast<bool>();
}

// Rows `rows` of the array with every field (None), one field (a text: a plain array) or
// the listed fields; always a new array or a view of one, never the cached array.
py::object select_rows(const py::object &full, const std::vector<std::int64_t> &rows,
                       const py::object &fields) {
  std::vector<std::string> names = field_names(full);
  auto require = [&names](py::handle name) {
    if (!py::isinstance<py::str>(name) ||
        std::find(names.begin(), names.end(), name.cast<std::string>()) == names.end()) {
      orbisto::raise_key_error(name);
    }
  };
  py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(rows.size()), rows.data());
  if (fields.is_none()) {
    return full.attr("take")(positions);
  }
  if (py::isinstance<py::str>(fields)) {
    require(fields);
    return py::object(full[fields]).attr("take")(positions);
  }
  py::list wanted(fields);
  for (py::handle name : wanted) {
    require(name);
  }
  return py::object(full.attr("take")(positions))[wanted];
}

std::int64_t as_count(const py::object &value) { return py::int_(value).cast<std::int64_t>(); }

}  // namespace

py::object n_trading_days_before(py::object self, py::object dt, py::object count) {
  NativeState &state = native(self);
  const auto &calendar = state.calendar_ns;
  std::int64_t pos = std::upper_bound(calendar.begin(), calendar.end(), to_ns(dt)) - calendar.begin();
  pos = std::max<std::int64_t>(pos - as_count(count), 0);
  if (pos >= static_cast<std::int64_t>(calendar.size())) {
    orbisto::raise(PyExc_IndexError, "index out of bounds of the trading calendar");
  }
  return state.calendar_days[static_cast<std::size_t>(pos)];
}

py::object fetch_day_bars(py::object self, py::object order_book_id, py::object bar_count,
                          py::object dt, py::object adjust_type) {
  py::object start = n_trading_days_before(self, dt, py::int_(as_count(bar_count) + 1));
  py::object frame = client("get_price")(order_book_id, start, dt, py::arg("frequency") = "1d",
                                         py::arg("adjust_type") = adjust_type);
  if (frame.is_none()) {
    return frame;
  }
  // An empty answer may come without the instrument level: it is kept as it came.
  if (is_empty_frame(frame) &&
      py::object(frame.attr("index").attr("nlevels")).cast<int>() < 2) {
    return frame;
  }
  return frame.attr("droplevel")(0);
}

py::object get_day_bars(py::object self, py::object instrument, py::object bar_count,
                        py::object dt, py::object adjust_type) {
  py::object order_book_id = instrument.attr("order_book_id");
  py::object key = py::make_tuple(order_book_id, adjust_type);
  py::object cache = self.attr("_history_cache");
  const std::int64_t wanted = as_count(bar_count);
  try {
    py::object held = cache[key];
    const std::int64_t rows = static_cast<std::int64_t>(py::len(held));
    if (rows == 0 || rows >= wanted) {
      return held;
    }
    py::object end_day =
        self.attr("get_previous_trading_date")(py::object(held.attr("index"))[py::int_(0)]);
    // The listing day itself is never put in front: nothing older exists.
    if (to_ns(end_day) <= to_ns(instrument.attr("listed_date"))) {
      return held;
    }
    py::object older =
        fetch_day_bars(self, order_book_id, py::int_(wanted - rows), end_day, adjust_type);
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
  py::object fresh = fetch_day_bars(self, order_book_id, bar_count, dt, adjust_type);
  if (!fresh.is_none()) {
    cache[key] = fresh;
  }
  return fresh;
}

py::object history_day_bars(py::object self, py::object instrument, py::object bar_count,
                            py::object fields, py::object dt, py::object skip_suspended,
                            py::object adjust_type) {
  const std::int64_t wanted = as_count(bar_count);
  if (wanted < 1) {
    return py::none();
  }
  py::object order_book_id = instrument.attr("order_book_id");
  const std::int64_t dt_ns = to_ns(dt);
  std::vector<std::int64_t> rows;
  py::object frame;
  std::shared_ptr<DayArray> days;

  if (PyObject_IsTrue(skip_suspended.ptr()) &&
      py::object(instrument.attr("type")).equal(py::str("CS"))) {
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
    std::int64_t first_day = dates[static_cast<std::size_t>(kept[first_kept])];
    std::size_t from = std::lower_bound(dates.begin(), dates.end(), first_day) - dates.begin();
    frame = get_day_bars(self, instrument, py::int_(dates.size() - from), dt, adjust_type);
    if (frame.is_none() || is_empty_frame(frame)) {
      return py::none();
    }
    days = day_array(self, order_book_id, adjust_type, frame);
    // The kept days the frame holds, in their order; a day the frame lacks is left out.
    std::vector<std::pair<std::int64_t, std::int64_t>> by_date;
    for (std::size_t r = 0; r < days->date_number.size(); ++r) {
      by_date.emplace_back(days->date_number[r], static_cast<std::int64_t>(r));
    }
    std::sort(by_date.begin(), by_date.end());
    for (std::size_t k = first_kept; k < n_kept; ++k) {
      std::int64_t date = ns_to_date_number(dates[static_cast<std::size_t>(kept[k])]);
      auto range = std::equal_range(
          by_date.begin(), by_date.end(), std::make_pair(date, std::int64_t{0}),
          [](const auto &a, const auto &b) { return a.first < b.first; });
      for (auto it = range.first; it != range.second; ++it) {
        rows.push_back(it->second);
      }
    }
  } else {
    frame = get_day_bars(self, instrument, bar_count, dt, adjust_type);
    if (frame.is_none() || is_empty_frame(frame)) {
      return py::none();
    }
    days = day_array(self, order_book_id, adjust_type, frame);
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
  return select_rows(days->full, rows, fields);
}

}  // namespace service_source

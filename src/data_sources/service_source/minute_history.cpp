// Bar history: daily requests go to the day-bar path; N-minute requests read one-minute bars
// day by day, newest first, through the minute-bar cache (prefetched in bulk where worth it),
// resample each day on its own and stop as soon as enough bars are collected.
#include <algorithm>

#include "orbisto/convert.hpp"
#include "orbisto/errors.hpp"
#include "service_source.hpp"

namespace service_source {
namespace {

constexpr std::int64_t kDaysPerYear = 365;
constexpr std::int64_t kMinuteBarsPerDay = 240;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The minutes of an N-minute frequency: the text without its last character, as an integer.
py::int_ minutes_of(const py::object &frequency) {
  if (PyUnicode_Check(frequency.ptr())) {
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(frequency.ptr(), &size);
    if (text != nullptr && size >= 2 && size <= 10 &&
        static_cast<unsigned char>(text[size - 1]) < 0x80 &&
        std::all_of(text, text + size - 1, [](char c) { return c >= '0' && c <= '9'; })) {
      long long value = 0;
      for (const char *c = text; c < text + size - 1; ++c) {
        value = value * 10 + (*c - '0');
      }
      return py::int_(value);
    }
    PyErr_Clear();
  }
  py::object all_but_last = py::reinterpret_steal<py::object>(PySlice_New(nullptr, py::int_(-1).ptr(), nullptr));
  return py::int_(frequency[all_but_last]);
}

// The days whose one-minute bars may be read, oldest first.
DaySpan candidate_days(const py::object &self, const py::object &instrument,
                       const py::object &order_book_id, const py::object &skip_suspended,
                       std::int64_t dt_ns) {
  DaySpan span;
  if (orbisto::truth(skip_suspended) &&
      py::object(instrument.attr(names().type)).equal(names().stock_type)) {
    auto suspension = suspension_days(self, order_book_id);
    const auto &dates = suspension->ns;
    const auto &kept = suspension->kept;
    span.size = std::upper_bound(kept.begin(), kept.end(), dt_ns,
                                 [&dates](std::int64_t t, std::int32_t pos) {
                                   return t < dates[static_cast<std::size_t>(pos)];
                                 }) -
                kept.begin();
    span.source = suspension->days;
    span.source_ns = dates.data();
    span.positions = kept.data();
    span.owner = suspension;
    return span;
  }
  // Trading days from the later of a year before dt and the listing date, up to dt's date.
  NativeState &state = native(self);
  const auto &calendar = state.calendar_ns;
  std::int64_t year_before = kNaT;
  if (__builtin_sub_overflow(dt_ns, kDaysPerYear * kNsPerDay, &year_before)) {
    year_before = kNaT;  // nothing lies before a missing time
  }
  std::int64_t start_ns = std::max(year_before, to_ns(instrument.attr(names().listed_date)));
  auto first = std::lower_bound(calendar.begin(), calendar.end(), floor_day(start_ns));
  auto end = std::upper_bound(calendar.begin(), calendar.end(), floor_day(dt_ns));
  span.source = state.calendar_days;
  span.source_ns = calendar.data();
  span.first = static_cast<std::size_t>(first - calendar.begin());
  span.size = end > first ? static_cast<std::size_t>(end - first) : 0;
  return span;
}

}  // namespace

py::object history_bars(py::object self, py::object instrument, py::object bar_count,
                        py::object frequency, py::object fields, py::object dt,
                        py::object skip_suspended, py::object /*include_now*/,
                        py::object adjust_type, py::object /*adjust_orig*/) {
  if (frequency.equal(py::str("1d"))) {
    return history_day_bars(self, instrument, bar_count, fields, dt, skip_suspended, adjust_type);
  }
  if (frequency.equal(py::str("1w"))) {
    orbisto::raise_bare(PyExc_NotImplementedError);
  }
  py::int_ minutes = minutes_of(frequency);
  const std::int64_t n_minutes = orbisto::as_int64(minutes);
  const std::int64_t wanted = orbisto::as_int64(bar_count);
  if (wanted < 1) {
    return py::none();
  }
  py::object asked = fields;
  if (py::isinstance<py::str>(fields)) {
    py::list one;
    one.append(fields);
    asked = one;
  }

  py::object order_book_id = instrument.attr(names().order_book_id);
  py::object cache = self.attr(names().minute_bar_cache);
  DaySpan days = candidate_days(self, instrument, order_book_id, skip_suspended, to_ns(dt));
  StoreLimit limit;
  // Days the request is expected to span; a product beyond 64 bits spans every candidate day.
  std::int64_t minutes_wanted = 0;
  const std::int64_t prefetch =
      __builtin_mul_overflow(wanted, n_minutes, &minutes_wanted)
          ? (n_minutes > 0 ? INT64_MAX : 0)
          : floor_div(minutes_wanted, kMinuteBarsPerDay) + 1;
  const DaySpan window = days.last(static_cast<std::size_t>(std::max<std::int64_t>(prefetch, 0)));
  std::vector<py::object> held;
  prepare_days(self, instrument, order_book_id, cache, window, adjust_type, limit, &held);
  const std::size_t window_start = days.size - window.size;

  py::object resample = py::none();
  if (n_minutes != 1) {
    resample = this_module().attr(names().resample_bars);
  }
  std::vector<py::object> pieces;
  std::int64_t still_needed = wanted;
  // Newest day first, down to the oldest candidate day included.
  for (std::size_t i = days.size; i-- > 0;) {
    py::object bars = i >= window_start && held[i - window_start]
                          ? held[i - window_start]
                          : minute_bars_of_day(self, cache, order_book_id, days.day(i),
                                               days.day_ns(i), adjust_type, limit);
    if (bars.is_none()) {
      continue;
    }
    if (n_minutes != 1) {
      bars = fast_call(resample, instrument, bars, asked, minutes);
    }
    const std::int64_t rows = static_cast<std::int64_t>(py::len(bars));
    pieces.push_back(fields.is_none() ? bars : py::object(bars[fields]));
    still_needed -= rows;
    if (still_needed <= 0) {
      break;
    }
  }
  if (pieces.empty()) {
    return py::none();
  }

  if (pieces.size() == 1 && n_minutes != 1) {
    // Resampled just now: already a new array, of which the newest rows are answered.
    const py::ssize_t total = py::len(pieces.front());
    const py::ssize_t from = std::max<py::ssize_t>(total - static_cast<py::ssize_t>(wanted), 0);
    return from == 0 ? pieces.front() : py::object(pieces.front()[py::slice(from, total, 1)]);
  }
  return join_tail(pieces, wanted);
}

}  // namespace service_source

// Bar history: daily bars from the data service (today's row from the snapshot on request);
// minute bars from today's Redis bars, resampled when longer than a minute, with only the
// shortfall asked of the data service; one-minute bars with price limits finished by
// add_limit_fields.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "live_sim_source.hpp"
#include "orbisto/capi.hpp"
#include "orbisto/convert.hpp"
#include "orbisto/errors.hpp"

namespace live_sim_source {
namespace {

// Bars a resampled frequency reads from Redis, whatever the count asked.
constexpr int kResampledRedisCount = 1000;

bool equals(py::handle value, const char *text) {
  int same = PyObject_RichCompareBool(value.ptr(), py::str(text).ptr(), Py_EQ);
  if (same < 0) {
    throw py::error_already_set();
  }
  return same == 1;
}

// The request's four keyword values, passed on by name to every call of the owned source.
struct Keywords {
  py::object skip_suspended, include_now, adjust_type, adjust_orig;
};

py::object source_history(py::handle self, py::handle instrument, py::handle bar_count,
                          py::handle frequency, py::handle fields, py::handle dt,
                          const Keywords &kw) {
  py::object method = self.attr(names().lumeq_source).attr(names().history_bars);
  return method(instrument, bar_count, frequency, fields, dt,
                py::arg("skip_suspended") = kw.skip_suspended,
                py::arg("include_now") = kw.include_now, py::arg("adjust_type") = kw.adjust_type,
                py::arg("adjust_orig") = kw.adjust_orig);
}

// The minutes of an N-minute frequency: int() of the text without its last character.
py::int_ minutes_of(const py::object &frequency) {
  py::object all_but_last = orbisto::steal(PySlice_New(nullptr, py::int_(-1).ptr(), nullptr));
  return py::int_(frequency[all_but_last]);
}

// The unit letter of a frequency: its last character ("" for an empty text).
py::object unit_of(const py::object &frequency) {
  return frequency[orbisto::steal(PySlice_New(py::int_(-1).ptr(), nullptr, nullptr))];
}

// First flag of the owned source's suspension answer for the one date.
bool suspended_on(py::handle source_is_suspended, py::handle order_book_id, py::handle date) {
  py::list dates;
  dates.append(date);
  py::object flags = source_is_suspended(order_book_id, dates);
  return orbisto::truth(flags[py::int_(0)]);
}

// The fields a request that names none builds: the first record's members that have an
// aggregation rule, `datetime` first, in the rule table's order.
py::list default_fields(py::handle first_record) {
  py::object table = rule_table();
  py::list fields;
  fields.append(names().datetime);
  for (py::handle name : table) {
    if (is_datetime_field(name)) {
      continue;
    }
    if (orbisto::contains(first_record, name)) {
      fields.append(name);
    }
  }
  return fields;
}

// A service column in the Redis part's element type. Date-like values (a futures minute
// frame's `trading_date`) become their date numbers YYYYMMDD, as the Redis records carry them;
// numpy would otherwise turn them into epoch counts without a word.
py::object column_as(py::handle column, py::handle type) {
  py::object values = numpy_attr("asarray")(column);
  if (py::str(values.attr("dtype").attr("kind")).equal(py::str("M"))) {
    py::object days = engine("pandas", "DatetimeIndex")(values);
    py::object year = days.attr("year"), month = days.attr("month"), day = days.attr("day");
    py::object numbers = year * py::int_(10000) + month * py::int_(100) + day;
    values = numpy_attr("asarray")(numbers, py::arg("dtype") = "f8");
  }
  return values.attr("astype")(type);
}

// The service part in the Redis part's layout, so the joined answer has one layout. A field
// the service has no column for (a request naming no fields asks it for all of its own) is
// missing data: NaN.
py::object in_layout_of(py::handle redis_part, py::handle service_part) {
  py::object dtype = redis_part.attr("dtype");
  py::object field_names = dtype.attr("names");
  if (field_names.is_none()) {
    return column_as(service_part, dtype);
  }
  py::object held = py::object(service_part.attr("dtype")).attr("names");
  py::object out = numpy_attr("empty")(py::len(service_part), dtype);
  for (py::handle name : field_names) {
    if (!is_datetime_field(name) && (held.is_none() || !orbisto::contains(held, name))) {
      out[name] = py::float_(std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    py::object type = py::object(dtype.attr("fields"))[name][py::int_(0)];
    out[name] = column_as(service_part[name], type);
  }
  return out;
}

py::object daily_history(py::object self, py::object instrument, py::object bar_count,
                         py::object fields, py::object dt, const Keywords &kw) {
  py::object trading_dt = engine_env().attr("trading_dt");
  py::object source = self.attr(names().lumeq_source);
  py::object end_day = source.attr(names().get_previous_trading_date)(trading_dt);
  py::object bars = source_history(self, instrument, bar_count, py::str("1d"), fields, end_day, kw);
  if (!orbisto::truth(kw.include_now)) {
    return bars;
  }
  // No service row to replace: today's row cannot be placed, the answer stays the service's.
  if (bars.is_none() || py::len(bars) == 0) {
    return bars;
  }
  py::object snapshot = current_snapshot(self, instrument, py::str("1m"), dt);
  return append_snapshot(bars, fields, snapshot);
}

}  // namespace

py::list redis_history(py::object self, py::object instrument, py::object bars_needed,
                       py::object dt) {
  py::object id = redis_id(self, instrument, dt);
  if (id.is_none()) {
    return py::list();
  }
  // A list of this code's own, as for the ticks.
  return orbisto::list_of(self.attr(names().redis_quotes).attr(names().history)(id, bars_needed));
}

py::object history_bars(py::object self, py::object instrument, py::object bar_count,
                        py::object frequency, py::object fields, py::object dt,
                        py::object skip_suspended, py::object include_now,
                        py::object adjust_type, py::object adjust_orig) {
  if (equals(frequency, "1d")) {
    return daily_history(self, instrument, bar_count, fields, dt,
                         Keywords{skip_suspended, include_now, adjust_type, adjust_orig});
  }
  if (equals(frequency, "1m") && !fields.is_none()) {
    py::object limited_fields;
    if (PyUnicode_Check(fields.ptr())) {
      if (equals(fields, "limit_up") || equals(fields, "limit_down")) {
        // One limit column: the full limit layout is built and that column answered.
        limited_fields = py::list();
        for (const char *name : {"datetime", "low", "open", "high", "volume", "close"}) {
          limited_fields.attr("append")(name);
        }
      }
    } else if (orbisto::contains(fields, names().limit_up) ||
               orbisto::contains(fields, names().limit_down)) {
      py::list distinct;
      for (py::handle name : orbisto::tuple_of(fields)) {
        if (equals(name, "limit_up") || equals(name, "limit_down") ||
            orbisto::contains(distinct, name)) {
          continue;
        }
        distinct.append(name);
      }
      limited_fields = distinct;
    }
    if (limited_fields) {
      py::object bars = history_bars_minutes(self, instrument, bar_count, frequency, limited_fields,
                                             dt, skip_suspended, include_now, adjust_type,
                                             adjust_orig);
      if (bars.is_none()) {
        return bars;
      }
      py::object limited = add_limit_fields(self, instrument, dt, adjust_type, bars);
      return PyUnicode_Check(fields.ptr()) ? py::object(limited[fields]) : limited;
    }
  }
  return history_bars_minutes(self, instrument, bar_count, frequency, fields, dt, skip_suspended,
                              include_now, adjust_type, adjust_orig);
}

py::object history_bars_minutes(py::object self, py::object instrument, py::object bar_count,
                                py::object frequency, py::object fields, py::object dt,
                                py::object skip_suspended, py::object include_now,
                                py::object adjust_type, py::object adjust_orig) {
  const Keywords kw{skip_suspended, include_now, adjust_type, adjust_orig};
  py::object source = self.attr(names().lumeq_source);
  py::object source_is_suspended = source.attr(names().is_suspended);
  py::object order_book_id = instrument.attr(names().order_book_id);

  // Bar length. Units other than minutes are not served on any path: checked before anything
  // is asked, since the data service would read "2h" or "30s" as minutes, and before the count
  // is read, which only minutes need ("1.5h" is as unserved as "2h").
  if (!equals(unit_of(frequency), "m")) {
    orbisto::raise_bare(PyExc_NotImplementedError);
  }
  py::int_ minutes = minutes_of(frequency);

  // A stock suspended today is answered by the data service alone.
  if (orbisto::truth(skip_suspended) &&
      suspended_on(source_is_suspended, order_book_id, dt.attr("date")())) {
    return source_history(self, instrument, bar_count, frequency, fields, dt, kw);
  }

  // The Redis count.
  const bool one_minute = minutes.equal(py::int_(1));
  py::object redis_count = one_minute ? py::object(bar_count) : py::int_(kResampledRedisCount);

  // 4. Today's records.
  py::list kept = filter_out(self, instrument, dt, redis_history(self, instrument, redis_count, dt));

  // 5. Records of a day on which the stock was suspended are dropped.
  if (py::len(kept) > 0) {
    std::vector<std::int64_t> day_of;
    std::vector<std::int64_t> dates;
    day_of.reserve(py::len(kept));
    for (py::handle record : kept) {
      std::int64_t day = int_of(member(record, names().datetime)) / 1000000;
      day_of.push_back(day);
      if (std::find(dates.begin(), dates.end(), day) == dates.end()) {
        dates.push_back(day);
      }
    }
    std::unordered_set<std::int64_t> suspended;
    for (std::int64_t day : dates) {
      if (suspended_on(source_is_suspended, order_book_id, py::int_(day))) {
        suspended.insert(day);
      }
    }
    if (!suspended.empty()) {
      py::list left;
      for (std::size_t i = 0; i < day_of.size(); ++i) {
        if (suspended.count(day_of[i]) == 0) {
          left.append(kept[i]);
        }
      }
      kept = left;
    }
  }

  // 6. No bar of today: the whole request from the data service.
  if (py::len(kept) == 0) {
    return source_history(self, instrument, bar_count, frequency, fields, dt, kw);
  }

  // 7. Working fields: the requested ones, `datetime` added at the end when missing.
  py::list working;
  if (fields.is_none()) {
    working = default_fields(kept[0]);
  } else {
    working = names_of(fields);
    if (!orbisto::contains(working, names().datetime)) {
      working.append(names().datetime);
    }
  }

  // 8. The older part ends on the trading day before that of today's first bar.
  py::object first_trading_date = member(kept[0], names().trading_date);
  py::object older_end = source.attr(names().get_previous_trading_date)(py::str(first_trading_date));

  // 9-11. Today's part: one-minute bars are built in the requested shape at once; longer
  // bars are resampled from the working fields, then projected.
  py::object part;
  if (one_minute) {
    if (fields.is_none()) {
      part = records_to_array(kept, working);
    } else if (PyUnicode_Check(fields.ptr())) {
      part = records_to_column(kept, fields);
    } else {
      part = records_to_array(kept, names_of(fields));
    }
  } else {
    py::object bars = records_to_array(kept, working);
    py::object resample = this_module().attr("resample_bars");
    py::object resampled =
        resample(instrument, bars, working, minutes, py::arg("include_last") = include_now);
    if (fields.is_none()) {
      part = resampled;
    } else if (PyUnicode_Check(fields.ptr())) {
      part = resampled[fields];
    } else {
      part = project(resampled, names_of(fields));
    }
  }

  // 12. Enough bars today: the last bar_count of them, by Python's slice rule (0: all).
  py::int_ rows(py::len(part));
  int enough = PyObject_RichCompareBool(rows.ptr(), bar_count.ptr(), Py_GE);
  if (enough < 0) {
    throw py::error_already_set();
  }
  if (enough) {
    py::object from = orbisto::steal(PyNumber_Negative(bar_count.ptr()));
    py::object tail = orbisto::steal(PySlice_New(from.ptr(), nullptr, nullptr));
    return part[tail];
  }

  // 13-14. The shortfall from the data service, joined before today's part.
  py::object missing = orbisto::steal(PyNumber_Subtract(bar_count.ptr(), rows.ptr()));
  // A request naming no fields asks the service for all of its own: its frames need not hold
  // every member of the Redis records (a stock's minute frame has no `trading_date`), and a
  // named field it lacks would fail the request.
  py::object older = source_history(self, instrument, missing, frequency, fields, older_end, kw);
  if (older.is_none()) {
    return part;
  }
  return numpy_attr("hstack")(py::make_tuple(in_layout_of(part, older), part));
}

}  // namespace live_sim_source

// The paper-trading data source: declarations shared by the files of the module.
//
// Instance state lives in the instance __dict__ under the names other components read
// (_lumeq_source, _redis_quotes, _customized_future_info); nothing else is kept between calls.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace live_sim_source {
namespace py = pybind11;

// ---- module-wide (module.cpp) ------------------------------------------------------------

py::module_ this_module();
// A name of the engine, looked up now so a replaced one is seen.
py::object engine(const char *module, const char *name);
// Environment.get_instance().
py::object engine_env();
py::object numpy_attr(const char *name);
// The resampler's table of aggregation rules by field name.
py::object rule_table();

// Calls `f` with positional arguments without building an argument tuple: used on the paths
// that run once per record.
template <typename... Args>
py::object fast_call(py::handle f, const Args &...args) {
  PyObject *argv[] = {py::handle(args).ptr()...};
  PyObject *result = PyObject_Vectorcall(f.ptr(), argv, sizeof...(Args), nullptr);
  if (result == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(result);
}

// Interned names read on every request.
struct Names {
  py::handle lumeq_source, redis_quotes, future_info, type, order_book_id, underlying_symbol,
      dominant_future, future, datetime, trading_date, date, time, limit_up, limit_down, last,
      close, tick_dict, history, history_ticks, is_suspended, get_previous_trading_date,
      get_future_trading_date, history_bars, skip_suspended, include_now, adjust_type,
      adjust_orig;
};
const Names &names();

// ---- small conversions (current_day.cpp) -------------------------------------------------

// Python's int() of a record member as a 64-bit integer: int()'s own TypeError / ValueError,
// OverflowError when the whole number does not fit.
std::int64_t int_of(py::handle value);
// YYYYMMDD of anything with year, month and day (date, datetime, Timestamp).
std::int64_t date_number_of(py::handle day);
// A record's member; the host's KeyError when it has none.
py::object member(py::handle record, py::handle key);
// A record's (or a frame's) member, or null when it has none: only a missing key is absorbed.
py::object optional_member(py::handle record, py::handle key);

// ---- the dominant alias and the today filter (current_day.cpp) ---------------------------

bool is_alias(py::handle instrument);
bool is_future(py::handle instrument);
// The id under which the instrument's Redis records are read at `when`: its own, or the
// dominant contract of an alias; None for an alias without one (nothing may then be read).
py::object redis_id(py::handle self, py::handle instrument, py::handle when);
py::list filter_out(py::object self, py::object instrument, py::object dt, py::object bars);
py::object current_snapshot(py::object self, py::object instrument, py::object frequency,
                            py::object dt);

// The constructor, the current-day operations and those handed to the owned source.
void init(py::object self, py::object redis_quotes, py::object future_info);
py::object dominant_future(py::object self, py::object underlying_symbol, py::object date);
py::object get_bar(py::object self, py::object instrument, py::object dt, py::object frequency);
py::object get_open_auction_bar(py::object self, py::object instrument, py::object dt);
py::object get_settle_price(py::object self, py::object instrument, py::object date);
py::object get_commission_info(py::object self, py::object instrument);
py::object available_data_range(py::object self, py::object frequency);
// The owned source's operation `name` called with `args`, by position.
py::object forward(py::handle self, const char *name, py::tuple args);

// ---- packed record arrays (record_arrays.cpp) ----------------------------------------------

// Whether the name's column is an unsigned datetime number (else a float).
bool is_datetime_field(py::handle name);
// `fields` as a list of names (a text gives the one-name list).
py::list names_of(py::handle fields);
// One row per record, one packed field per name: `datetime` u8, every other f8.
py::object records_to_array(const py::list &records, const py::list &fields);
// The one column `name` of the records as a plain array of its type.
py::object records_to_column(const py::list &records, py::handle name);
// A new packed array holding the named fields of `array`, in that order.
py::object project(py::handle array, const py::list &fields);

// ---- methods ---------------------------------------------------------------------------------

// bar_history.cpp
py::object history_bars(py::object self, py::object instrument, py::object bar_count,
                        py::object frequency, py::object fields, py::object dt,
                        py::object skip_suspended, py::object include_now,
                        py::object adjust_type, py::object adjust_orig);
py::object history_bars_minutes(py::object self, py::object instrument, py::object bar_count,
                                py::object frequency, py::object fields, py::object dt,
                                py::object skip_suspended, py::object include_now,
                                py::object adjust_type, py::object adjust_orig);
py::list redis_history(py::object self, py::object instrument, py::object bars_needed,
                       py::object dt);

// daily_row.cpp
py::object append_snapshot(py::object bars, py::object fields, py::object snapshot);
py::object get_item(py::object obj, py::object key, py::object default_value);

// limit_fields.cpp
py::list future_min_field_type_list();
py::object add_limit_fields(py::object self, py::object instrument, py::object day,
                            py::object adjust_type, py::object bars);

// tick_history.cpp
py::list history_ticks(py::object self, py::object instrument, py::object count, py::object dt);
py::list redis_ticks_history(py::object self, py::object instrument, py::object ticks_needed,
                             py::object dt);
py::object convert_tick_datetime(py::object date, py::object time);

}  // namespace live_sim_source

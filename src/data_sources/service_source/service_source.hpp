// The data-service data source: declarations shared by the files of the module.
//
// Instance state that other components read lives in the instance __dict__ under its own
// names (_history_cache, _minute_bar_cache, _trading_dates...). What only this module reads
// (the calendar as nanosecond numbers, the arrays derived from cached frames and suspension
// series) lives in a NativeState held by a capsule under "_native".
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "orbisto/capi.hpp"

namespace service_source {
namespace py = pybind11;

// ---- module-wide (module.cpp) ------------------------------------------------------------

// This module; set once at import.
py::module_ this_module();
// A function of the data-service client, looked up now so a replaced one is seen.
py::object client(const char *name);
// Environment.get_instance().
py::object engine_env();
// pandas, numpy and the engine's pieces, looked up at call time.
py::object pandas_attr(const char *name);
py::object numpy_attr(const char *name);
// pandas.Timestamp, taken once at import.
py::handle timestamp_type();

// Calls through the host's vectorcall protocol: no argument tuple is built, which counts on the
// calls made for every day of a history.
using orbisto::fast_call;

// Interned names of the attributes read on every history call: an attribute looked up by a C
// string builds a new host string each time.
struct Names {
  py::handle order_book_id, type, listed_date, minute_bar_cache, history_cache, native,
      is_suspended, resample_bars, value, empty, hasobject, stock_type;
};
const Names &names();

// ---- time numbers (time_numbers.cpp) -----------------------------------------------------

constexpr std::int64_t kNsPerDay = 86400LL * 1000000000LL;
// Marks a missing time (pandas' NaT).
constexpr std::int64_t kNaT = INT64_MIN;

// Nanoseconds since 1970 of a date-like value (naive wall time): datetime, date, Timestamp,
// or anything pandas.Timestamp accepts.
std::int64_t to_ns(py::handle value);
// The midnight that starts the day of `ns`.
std::int64_t floor_day(std::int64_t ns);
// YYYYMMDDHHMMSS and YYYYMMDD of a nanosecond time.
std::uint64_t ns_to_datetime_number(std::int64_t ns);
std::int64_t ns_to_date_number(std::int64_t ns);
// The nanosecond times of a datetime-like index or column (NaT as kNaT), wall time.
std::vector<std::int64_t> values_ns(py::handle values);
// Whether `index` is a pandas DatetimeIndex.
bool is_datetime_index(py::handle index);
// pandas.Timestamp(year=..., month=..., day=...) of the day of `ns`.
py::object timestamp_of_day(std::int64_t ns);

// ---- native per-instance state (native_state.cpp) ----------------------------------------

// A suspension series in the form the history paths read: the dates of the entries, and the
// positions of the entries whose flag is false (kept days), all ascending.
struct SuspensionDays {
  py::object series;                // the memoised series this was derived from
  std::vector<std::int64_t> ns;     // every entry's date
  std::vector<std::int64_t> date_number;  // every entry's date as YYYYMMDD
  std::vector<std::int32_t> kept;   // positions of the entries not suspended
  py::list days;                    // every entry's date as a pandas Timestamp
};

// A cached daily frame and the service bar array of all its fields.
struct DayArray {
  py::object frame;                       // the frame this was built from (identity check)
  py::object full;                        // _ndarray_from_df(frame, None)
  py::object fields;                      // full.dtype.fields
  bool has_objects = false;               // full holds host objects: copied through numpy
  bool empty = false;                     // the frame's `empty`
  std::vector<std::int64_t> date_number;  // YYYYMMDD of every row
  std::vector<std::int64_t> by_date;      // row positions ordered by date, stable
};

struct NativeState {
  std::vector<std::int64_t> calendar_ns;  // _trading_dates as nanoseconds
  py::list calendar_days;                 // _trading_dates as Timestamps
  std::unordered_map<std::string, std::shared_ptr<SuspensionDays>> suspension;
  std::unordered_map<std::string, std::shared_ptr<DayArray>> day_arrays;

  // Forgets what was derived from the memos that the pre-before-trading event empties.
  void clear_daily() {
    suspension.clear();
    day_arrays.clear();
  }
};

// Whether a data-service answer is None or an empty frame (flags.cpp); an answer whose
// emptiness cannot be told raises its own error.
bool none_or_empty(const py::object &answer);

// A text that identifies a key value (an id, an adjustment type) in the native tables: a str's
// own characters, lone surrogates included; str() of anything else.
std::string key_text(py::handle value);

// The state as the instance keeps it under "_native".
py::object make_native_state(NativeState &&state);
NativeState &native(py::handle self);

// The suspension series of an id as kept days (through the module's memoised _is_suspended).
std::shared_ptr<SuspensionDays> suspension_days(py::handle self, py::handle order_book_id);

// ---- days a history reads ------------------------------------------------------------------

// An ordered run of days (Timestamps), oldest first: a slice of a list, or chosen positions.
struct DaySpan {
  py::list source;
  const std::int64_t *source_ns = nullptr;
  const std::int32_t *positions = nullptr;  // null: contiguous from `first`
  std::size_t first = 0;
  std::size_t size = 0;
  std::shared_ptr<SuspensionDays> owner;  // keeps `positions` alive

  std::size_t at(std::size_t i) const { return positions ? positions[i] : first + i; }
  std::size_t count() const { return size; }
  py::handle day(std::size_t i) const { return PyList_GET_ITEM(source.ptr(), at(i)); }
  std::int64_t day_ns(std::size_t i) const { return source_ns[at(i)]; }
  DaySpan last(std::size_t n) const;
};

// ---- module functions (flags.cpp) ----------------------------------------------------------

py::object is_suspended_series(py::object order_book_id);
py::object get_tick_size(py::object order_book_id);
bool is_valid_order_book_ie(py::handle order_book_id);

// ---- methods ---------------------------------------------------------------------------------

// instruments.cpp
void init(py::object self);
py::object get_trading_calendars(py::object self);
py::object get_instruments(py::object self, py::object id_or_syms, py::object types);
void register_instrument_iterator(py::module_ &m);

// flags.cpp
py::object is_st_stock(py::object self, py::object order_book_id, py::object dates);
py::object is_suspended(py::object self, py::object order_book_id, py::object dates);

// bar_arrays.cpp
py::object ndarray_from_df(py::object df, py::object fields);

// row_copies.cpp
// New arrays holding the chosen rows (all fields, or one field as a plain array).
py::object gather_rows(const py::object &array, const std::vector<std::int64_t> &rows,
                       bool has_objects);
py::object gather_field(const py::object &array, py::handle name,
                        const std::vector<std::int64_t> &rows);
// The last `wanted` rows of the pieces (newest piece first) joined oldest first, new.
py::object join_tail(const std::vector<py::object> &pieces, std::int64_t wanted);

// minute_cache.cpp
// The first day from which nothing may be cached: the engine's current trading date.
struct StoreLimit {
  bool known = false;
  std::int64_t first_unstorable_ns = INT64_MAX;
  std::int64_t get();
};
py::object minute_bars_of_day(py::handle self, py::handle cache, py::handle order_book_id,
                              py::handle day, std::int64_t day_ns, py::handle adjust_type,
                              StoreLimit &limit);
py::object get_minute_bars_of_day(py::object self, py::object order_book_id, py::object day,
                                  py::object adjust_type);
// The prefetch over `dates`; `held` (optional) receives the entries already held, by position.
void prepare_days(py::handle self, py::handle instrument, py::handle order_book_id,
                  py::handle cache, const DaySpan &dates, py::handle adjust_type,
                  StoreLimit &limit, std::vector<py::object> *held);
void prepare_for(py::object self, py::object instrument, py::object dates,
                 py::object adjust_type);

// reference_tables.cpp
py::object get_dividend(py::object self, py::object instrument);
py::object get_yield_curve(py::object self, py::object start_date, py::object end_date,
                           py::object tenor);
py::object get_split(py::object self, py::object instrument);
py::object get_share_transformation(py::object self, py::object order_book_id);

// day_history.cpp
py::object n_trading_days_before(py::object self, py::object dt, py::object count);
py::object fetch_day_bars(py::object self, py::object order_book_id, py::object bar_count,
                          py::object dt, py::object adjust_type);
py::object get_day_bars(py::object self, py::object instrument, py::object bar_count,
                        py::object dt, py::object adjust_type);
py::object history_day_bars(py::object self, py::object instrument, py::object bar_count,
                            py::object fields, py::object dt, py::object skip_suspended,
                            py::object adjust_type);

// minute_history.cpp
py::object history_bars(py::object self, py::object instrument, py::object bar_count,
                        py::object frequency, py::object fields, py::object dt,
                        py::object skip_suspended, py::object include_now,
                        py::object adjust_type, py::object adjust_orig);

// futures.cpp
py::object get_commission_info(py::object self, py::object instrument);
py::object get_future_info(py::object self, py::object instrument, py::object hedge_type);
py::object get_futures_trading_parameters(py::object self, py::object instrument,
                                          py::object dt);
py::object available_data_range(py::object self, py::object frequency);

}  // namespace service_source

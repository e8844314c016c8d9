// AlgoStore's parts: the per-day window sums over minute bars (algo_kernels.cpp), the cache
// file's check, write and recovery (algo_cache.cpp), and the class itself (algo_store.cpp).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orbisto/imports.hpp"

namespace local_stores {
namespace algo {
namespace py = pybind11;

// ---- kernels (no Python objects inside the loops) ----

// A column of one-minute bars as numpy holds it: a base pointer and a byte stride, so fields of
// a record array are read in place.
template <typename T>
struct Column {
  const char *data = nullptr;
  py::ssize_t stride = 0;
  T operator[](py::ssize_t i) const { return *reinterpret_cast<const T *>(data + i * stride); }
};

// Sums of one day's bars inside the window.
struct DaySums {
  std::int64_t rows = 0;
  bool flat = true;        // every bar high == low, all at one price
  double flat_price = 0;   // the first bar's high
  double turnover = 0;     // NaN skipped
  double volume = 0;       // NaN skipped
  double close_sum = 0;    // NaN skipped
  std::int64_t closes = 0; // closes that are not NaN
};

struct MinuteColumns {
  Column<std::uint64_t> datetime;
  Column<double> close, volume, turnover, high, low;
  py::ssize_t rows = 0;
};

// Sums per kept day. `day_starts[k]` is the row (relative to the columns) of kept day k's first
// bar; the last day runs to the end. A bar is in the window when its clock time on its own
// calendar day lies in [start_min:00, end_min:00].
std::vector<DaySums> window_sums(const MinuteColumns &bars, const std::vector<std::int64_t> &day_starts,
                                 std::int64_t start_min, std::int64_t end_min);

// Adds one bar to a day's sums.
void add_bar(DaySums &sums, double close, double volume, double turnover, double high, double low);

// The day's VWAP: the flat price, else the engine's safe_div of turnover by volume, over the
// contract multiplier. `safe_div` is looked up by the caller.
double day_vwap(const DaySums &sums, double contract_multiplier, const py::object &safe_div);

// TWAP (mean close), NaN without a close.
double day_twap(const DaySums &sums);

// Summed volume as stored: whole units, never negative.
std::uint64_t day_volume(const DaySums &sums);

// ---- cache files ----

// The algo bar layout, {"date": "<u4", "VWAP": "<f8", "TWAP": "<f8", "volume": "<u8"}.
py::dict dtypes_dict();
py::dtype algo_dtype();

// What the check found: the first day to compute (None: current) and, when the cache is
// current, the instrument's whole cached dataset as the check read it through the engine's
// h5_file(path, mode="r").
struct CheckResult {
  py::object start;
  py::object cached;
};

// The update start test. `set_aside_broken`: a cache file that fails to open for another reason
// than a lock conflict is renamed aside and counted as absent (the caller holds the lock).
// Paths stay Python text throughout: a folder whose name is no UTF-8 is still a folder.
CheckResult check_cache(const py::object &self, const py::object &order_book_id,
                        const py::object &cache_path, bool set_aside_broken);

// The minute days (ascending date numbers) of a minute-bar file.
std::vector<std::int64_t> minute_days(const py::object &minute_path);

// Writes the new algo bars into the cache file under the being-written marker; deletes the
// instrument's dataset first when `rebuild` or when its last date is not before `first_date`.
void write_bars(const py::object &self, const py::object &cache_path, const py::object &order_book_id,
                const py::array &bars, std::int64_t first_date, bool rebuild);

// The marker beside a cache file while it is written.
py::object marker_path(const py::object &cache_path);

// Renames a cache file aside (kept, never deleted) and logs one line naming it.
void set_aside(const py::object &cache_path);

// A cache file left marked by a writer that never finished is set aside; the mark is cleared.
void recover_marked(const py::object &cache_path);

// The instrument's whole dataset, read through the engine's h5_file(path, mode="r").
py::object read_dataset(const py::object &cache_path, const py::object &order_book_id);

// The values of a one-dimensional numeric array (a field of a record array included) as 64-bit
// integers.
std::vector<std::int64_t> int64_values(const py::handle &values);

// `values` as a numpy array of T, converted as numpy.asarray(values, T) does, with numpy's own
// error when it cannot be.
template <typename T>
py::array_t<T, py::array::forcecast> array_of(const py::handle &values) {
  py::object converted = orbisto::module_attr("numpy", "asarray")(values, py::dtype::of<T>());
  return py::reinterpret_borrow<py::array_t<T, py::array::forcecast>>(converted);
}

// a + b for Python objects (texts joined), with the operation's own error.
py::object concat(const py::handle &a, const py::handle &b);

// float(value) for a real number, with float()'s own error.
double float_of(const py::handle &value);

}  // namespace algo
}  // namespace local_stores

// AlgoStore: per-day VWAP, TWAP and volume of a clock-minute window, computed from the bundle's
// minute-bar files and kept in one HDF5 cache file per window that processes share under a lock
// file.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "algo_store.hpp"
#include "h5_access.hpp"
#include "local_stores.hpp"
#include "orbisto/errors.hpp"
#include "orbisto/capi.hpp"
#include "orbisto/convert.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/pyclass.hpp"

namespace local_stores {
namespace {

using namespace algo;
using orbisto::module_attr;

constexpr const char *kMissingMinuteBars =
    "算法单异常：分钟线数据不存在，请更新数据 zentik update-data --minbar {}";
constexpr const char *kInUse = "算法单文件更新失败，请检查文件是否被占用: ";
constexpr const char *kProgress = "正在计算算法单数据，请稍后（{}）.";
constexpr const char *kMinuteFields[] = {"datetime", "close", "volume", "total_turnover", "high", "low"};
constexpr double kDefaultLockTimeout = 300.0;

// A date number given as any number is taken as its integer; anything else is refused.
std::int64_t update_start_of(const py::handle &value) {
  if (PyLong_Check(value.ptr())) {
    return orbisto::as_index64(value);
  }
  if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) && PyNumber_Check(value.ptr())) {
    return orbisto::as_int64(value);
  }
  PyErr_Format(PyExc_TypeError, "update_start_date must be an integer date number, not %.200s",
               Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

// A clock-minute bound of the window: an integer (operator.index), as a 64-bit number.
std::int64_t clock_minute_of(const py::handle &value) { return orbisto::as_index64(value); }

template <typename T>
Column<T> column_of(const py::array_t<T, py::array::forcecast> &array) {
  return Column<T>{reinterpret_cast<const char *>(array.data()), array.ndim() ? array.strides(0) : 0};
}

// One column of a table or record array as a flat numpy array of T.
template <typename T>
py::array_t<T, py::array::forcecast> field(const py::object &records, const char *name) {
  py::object column = array_of<T>(records[py::str(name)]).attr("reshape")(-1);
  return py::reinterpret_borrow<py::array_t<T, py::array::forcecast>>(column);
}

py::object cache_path_of(const py::object &self, const py::object &start_min, const py::object &end_min) {
  py::object name = py::str("algo_{}_{}.h5").attr("format")(start_min, end_min);
  return module_attr("os.path", "join")(self.attr("_path"), name);
}

// The instrument's minute-bar file, or None. An id that is no UTF-8 text (a lone surrogate)
// can name no dataset of the cache file: it counts as an instrument without a file.
py::object minute_file_of(const py::object &self, const py::object &order_book_id) {
  if (PyUnicode_Check(order_book_id.ptr()) && PyUnicode_AsUTF8AndSize(order_book_id.ptr(), nullptr) == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    return py::none();
  }
  return self.attr("_file_map").attr("get")(order_book_id);
}

[[noreturn]] void raise_missing_minute_bars(const py::object &order_book_id) {
  py::object message = py::str(kMissingMinuteBars).attr("format")(order_book_id);
  PyErr_SetObject(PyExc_RuntimeError, message.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise_in_use(const py::object &cache_path, const py::error_already_set &cause) {
  py::object message = concat(py::str(kInUse), cache_path);
  py::object error = orbisto::steal(PyObject_CallOneArg(PyExc_OSError, message.ptr()));
  py::object caught = cause.value();
  PyException_SetContext(error.ptr(), caught.inc_ref().ptr());
  PyException_SetCause(error.ptr(), caught.inc_ref().ptr());
  PyErr_SetObject(PyExc_OSError, error.ptr());
  throw py::error_already_set();
}

// ---- methods ----

void init(py::object self, py::object path, py::object min_path, py::object lock_timeout) {
  // Folders are kept as text; bytes and path objects are decoded as the file system names
  // them, so a name that is no UTF-8 still works.
  py::object fsdecode = module_attr("os", "fsdecode");
  path = fsdecode(path);
  min_path = fsdecode(min_path);
  const double timeout = orbisto::as_double(lock_timeout);
  if (std::isnan(timeout)) {
    orbisto::raise(PyExc_ValueError, "lock_timeout must be a number of seconds, not NaN");
  }
  self.attr("_path") = path;
  module_attr("os", "makedirs")(path, py::arg("exist_ok") = true);
  py::dict file_map;
  py::object join = module_attr("os.path", "join");
  py::object basename = module_attr("os.path", "basename");
  py::object splitext = module_attr("os.path", "splitext");
  // The folder is a path, not a pattern: a "[" or "*" in its name must not change what is found.
  py::object pattern = join(module_attr("glob", "escape")(min_path), "**/*.h5");
  py::object found = module_attr("glob", "glob")(pattern, py::arg("recursive") = true);
  // The last file found under a name wins; "-sample" files keep their suffix and so never match.
  for (auto file : found) {
    file_map[splitext(basename(file))[py::int_(0)]] = file;
  }
  self.attr("_file_map") = file_map;
  self.attr("_lock_timeout") = py::float_(timeout);
  self.attr("_locks") = py::dict();
}

py::object get_algo_file_path(py::object self, py::object start_min, py::object end_min) {
  return cache_path_of(self, start_min, end_min);
}

py::object get_update_start_date(py::object self, py::object order_book_id, py::object start_min,
                                 py::object end_min) {
  return check_cache(self, order_book_id, cache_path_of(self, start_min, end_min), false).start;
}

void append(py::object origin, py::object new_rows) {
  const auto n = py::len(origin);
  const auto m = py::len(new_rows);
  origin.attr("resize")(py::make_tuple(n + m));
  origin[py::slice(py::int_(n), py::int_(n + m), py::none())] = new_rows;
}

double calc_vwap(py::object, py::object table, py::object contract_multiplier) {
  const double multiplier = float_of(contract_multiplier);
  auto high = field<double>(table, "high");
  auto low = field<double>(table, "low");
  auto turnover = field<double>(table, "total_turnover");
  auto volume = field<double>(table, "volume");
  const py::ssize_t rows = high.size();
  if (low.size() != rows || turnover.size() != rows || volume.size() != rows) {
    orbisto::raise(PyExc_ValueError, "the columns high, low, total_turnover and volume differ in length");
  }
  const Column<double> h = column_of(high), l = column_of(low), t = column_of(turnover), v = column_of(volume);
  DaySums sums;
  for (py::ssize_t i = 0; i < rows; ++i) {
    add_bar(sums, 0.0, v[i], t[i], h[i], l[i]);
  }
  return day_vwap(sums, multiplier, module_attr("vantor.utils", "safe_div"));
}

// The algo bars of the kept days, in the cache's record layout.
py::array algo_bars(const std::vector<std::int64_t> &dates, const std::vector<DaySums> &sums,
                    double multiplier) {
  py::dtype dtype = algo_dtype();
  py::dict fields = dtype.attr("fields");
  auto offset = [&](const char *name) {
    return static_cast<std::size_t>(orbisto::as_index64(fields[name][py::int_(1)]));
  };
  const std::size_t date_at = offset("date"), vwap_at = offset("VWAP"), twap_at = offset("TWAP"),
                    volume_at = offset("volume");
  const auto itemsize = static_cast<std::size_t>(dtype.itemsize());
  py::array bars(dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(dates.size())});
  auto *out = static_cast<char *>(bars.mutable_data());
  py::object safe_div = module_attr("vantor.utils", "safe_div");
  for (std::size_t k = 0; k < dates.size(); ++k) {
    char *row = out + k * itemsize;
    const auto date = static_cast<std::uint32_t>(dates[k]);
    const DaySums &day = sums[k];
    const double vwap = day.rows ? day_vwap(day, multiplier, safe_div) : std::nan("");
    const double twap = day.rows ? day_twap(day) : std::nan("");
    const std::uint64_t volume = day.rows ? day_volume(day) : 0u;
    std::memcpy(row + date_at, &date, sizeof date);
    std::memcpy(row + vwap_at, &vwap, sizeof vwap);
    std::memcpy(row + twap_at, &twap, sizeof twap);
    std::memcpy(row + volume_at, &volume, sizeof volume);
  }
  return bars;
}

py::object update(py::object self, py::object instrument, py::object start_min, py::object end_min,
                  py::object update_start_date) {
  py::object order_book_id = instrument.attr("order_book_id");
  py::object minute_path = minute_file_of(self, order_book_id);
  if (minute_path.is_none() || !orbisto::truth(minute_path)) {
    return py::none();
  }
  const std::int64_t first_date = update_start_of(update_start_date);
  const std::int64_t start = clock_minute_of(start_min), end = clock_minute_of(end_min);
  const py::object cache_path = cache_path_of(self, start_min, end_min);
  module_attr("vantor.utils.logger", "user_system_log").attr("info")(py::str(kProgress).format(order_book_id));

  std::vector<std::int64_t> dates, lines;
  py::object data;
  // Computing from the first minute day on is a rebuild: whatever the dataset holds goes.
  bool rebuild = false;
  closing(module_attr("h5py", "File")(minute_path, "r"), [&](const py::object &file) {
    py::object index = file[py::str("index")][py::tuple()];
    dates = int64_values(index[py::str("date")]);
    lines = int64_values(index[py::str("line_no")]);
    const auto kept = std::lower_bound(dates.begin(), dates.end(), first_date) - dates.begin();
    rebuild = kept == 0;
    dates.erase(dates.begin(), dates.begin() + kept);
    lines.erase(lines.begin(), lines.begin() + kept);
    if (!dates.empty()) {
      py::list names;
      for (const char *name : kMinuteFields) names.append(name);
      data = file[py::str("data")].attr("fields")(names)[py::slice(py::int_(lines.front()), py::none(), py::none())];
    }
    return 0;
  });
  if (dates.empty()) {
    return py::none();
  }

  // Row numbers count from the first kept day's first bar.
  std::vector<std::int64_t> day_starts(lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // Saturated: row numbers come from the file, and the kernel keeps them inside the rows read.
    std::int64_t relative = 0;
    if (__builtin_sub_overflow(lines[k], lines.front(), &relative)) {
      relative = lines[k] < lines.front() ? std::numeric_limits<std::int64_t>::min()
                                          : std::numeric_limits<std::int64_t>::max();
    }
    day_starts[k] = relative;
  }
  auto datetimes = field<std::uint64_t>(data, "datetime");
  auto close = field<double>(data, "close");
  auto volume = field<double>(data, "volume");
  auto turnover = field<double>(data, "total_turnover");
  auto high = field<double>(data, "high");
  auto low = field<double>(data, "low");
  MinuteColumns bars{column_of(datetimes), column_of(close), column_of(volume),
                     column_of(turnover), column_of(high), column_of(low), datetimes.size()};
  std::vector<DaySums> sums = window_sums(bars, day_starts, start, end);
  if (std::none_of(sums.begin(), sums.end(), [](const DaySums &d) { return d.rows > 0; })) {
    return py::none();
  }
  const double multiplier = float_of(instrument.attr("contract_multiplier"));
  py::array result = algo_bars(dates, sums, multiplier);
  write_bars(self, cache_path, order_book_id, result, first_date, rebuild);
  return py::none();
}

py::object get_bars(py::object self, py::object instrument, py::object start_min, py::object end_min) {
  py::object order_book_id = instrument.attr("order_book_id");
  // The window's bounds are integers; anything else is refused before a file is touched.
  clock_minute_of(start_min);
  clock_minute_of(end_min);
  const py::object cache_path = cache_path_of(self, start_min, end_min);
  py::object minute_path = minute_file_of(self, order_book_id);
  if (minute_path.is_none() || !orbisto::truth(minute_path) ||
      !orbisto::truth(module_attr("os.path", "exists")(minute_path))) {
    raise_missing_minute_bars(order_book_id);
  }
  // One lock object per lock file and store, taken and let go at every request.
  py::dict locks = self.attr("_locks");
  py::object lock_path = concat(cache_path, py::str(".lock"));
  py::object lock = locks.attr("get")(lock_path);
  if (lock.is_none()) {
    lock = module_attr("filelock", "FileLock")(lock_path, py::arg("timeout") = self.attr("_lock_timeout"));
    locks[lock_path] = lock;
  }
  try {
    lock.attr("acquire")();
  } catch (py::error_already_set &e) {
    if (e.matches(PyExc_OSError)) raise_in_use(cache_path, e);
    throw;
  }
  py::object result;
  try {
    recover_marked(cache_path);
    CheckResult check = check_cache(self, order_book_id, cache_path, true);
    if (!check.start.is_none()) {
      self.attr("_update")(instrument, start_min, end_min, check.start);
      result = read_dataset(cache_path, order_book_id);
    } else if (check.cached.is_none()) {
      result = read_dataset(cache_path, order_book_id);
    } else {
      result = check.cached;
    }
  } catch (py::error_already_set &e) {
    lock.attr("release")();
    if (e.matches(PyExc_OSError)) raise_in_use(cache_path, e);
    throw;
  } catch (...) {
    // Whatever went wrong, the lock is let go: other processes wait on it.
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  return result;
}

}  // namespace

void register_algo_store(py::module_ &m) {
  orbisto::PyClass store(m, "AlgoStore", py::tuple(),
                         "Per-day VWAP, TWAP and volume of one instrument over a clock-minute window, "
                         "cached in one HDF5 file per window shared by processes under a lock file.");
  store.attr("DTYPES", dtypes_dict())
      .def_init(&init, py::arg("path"), py::arg("min_path"), py::arg("lock_timeout") = kDefaultLockTimeout)
      .def("_get_algo_file_path", &get_algo_file_path, py::arg("start_min"), py::arg("end_min"))
      .def("_get_update_start_date", &get_update_start_date, py::arg("order_book_id"),
           py::arg("start_min"), py::arg("end_min"))
      .def_static("_append", &append, py::arg("origin"), py::arg("new"))
      .def("_calc_vwap", &calc_vwap, py::arg("df"), py::arg("contract_multiplier"))
      .def("_update", &update, py::arg("instrument"), py::arg("start_min"), py::arg("end_min"),
           py::arg("update_start_date"))
      .def_lru_cached("get_bars", py::int_(1024), &get_bars, py::arg("instrument"), py::arg("start_min"),
                      py::arg("end_min"))
      .finish();
}

}  // namespace local_stores

// AlgoStore's cache files: the update start test, the write under a being-written marker, and
// the recovery of a file that a killed writer left behind.
#include <algorithm>
#include <cctype>

#include "algo_store.hpp"
#include "orbisto/imports.hpp"

namespace local_stores {
namespace algo {
namespace {

using orbisto::module_attr;

py::object os_attr(const char *name) { return module_attr("os", name); }
py::object os_path(const char *name) { return module_attr("os.path", name); }

bool exists(const std::string &path) { return os_path("exists")(path).cast<bool>(); }

// An HDF5 file that another program holds open is refused with a file-locking error; such a
// file is sound and is never set aside.
bool is_lock_conflict(const py::error_already_set &e) {
  std::string message = text_of(e.value());
  std::transform(message.begin(), message.end(), message.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return message.find("unable to lock file") != std::string::npos;
}

py::object open_h5(const py::object &path, const char *mode) {
  return module_attr("h5py", "File")(path, mode);
}

// Runs `body(file)` and closes the file in every case.
template <typename Body>
auto with_file(py::object file, Body &&body) -> decltype(body(file)) {
  try {
    auto result = body(file);
    file.attr("close")();
    return result;
  } catch (...) {
    file.attr("close")();
    throw;
  }
}

std::vector<std::int64_t> to_vector(const py::handle &values) {
  auto array = py::array_t<std::int64_t, py::array::forcecast>::ensure(values);
  if (!array) {
    throw py::error_already_set();
  }
  auto view = array.unchecked<1>();
  std::vector<std::int64_t> out(static_cast<std::size_t>(view.shape(0)));
  for (py::ssize_t i = 0; i < view.shape(0); ++i) {
    out[static_cast<std::size_t>(i)] = view(i);
  }
  return out;
}

}  // namespace

std::string text_of(const py::handle &obj) { return py::str(obj).cast<std::string>(); }

py::dict dtypes_dict() {
  py::dict d;
  d["date"] = "<u4";
  d["VWAP"] = "<f8";
  d["TWAP"] = "<f8";
  d["volume"] = "<u8";
  return d;
}

py::dtype algo_dtype() {
  static py::object cached;  // built once; the module is never unloaded
  if (!cached) {
    py::list fields;
    for (auto item : dtypes_dict()) {
      fields.append(py::make_tuple(item.first, item.second));
    }
    cached = py::dtype::from_args(fields);
    cached.inc_ref();  // outlives interpreter teardown without a destructor call
  }
  return py::reinterpret_borrow<py::dtype>(cached);
}

std::string marker_path(const std::string &cache_path) { return cache_path + ".writing"; }

std::vector<std::int64_t> minute_days(const py::object &minute_path) {
  return with_file(open_h5(minute_path, "r"), [](const py::object &file) {
    return to_vector(file[py::str("index")][py::str("date")]);
  });
}

CheckResult check_cache(const py::object &self, const py::object &order_book_id,
                        const std::string &cache_path, bool set_aside_broken) {
  py::object minute_path = self.attr("_file_map")[order_book_id];
  const std::vector<std::int64_t> days = minute_days(minute_path);
  if (days.empty()) {
    // Nothing to compute from: the cache, if any, is answered as it stands.
    return {py::none(), py::none()};
  }
  py::object first = py::int_(days.front());
  if (!exists(cache_path)) {
    return {first, py::none()};
  }
  py::object file;
  try {
    file = open_h5(py::str(cache_path), "r");
  } catch (py::error_already_set &e) {
    if (!set_aside_broken || !e.matches(PyExc_OSError) || is_lock_conflict(e)) {
      throw;
    }
    set_aside(cache_path);
    return {first, py::none()};
  }
  py::object cached = with_file(file, [&](const py::object &f) -> py::object {
    if (!f.contains(order_book_id)) {
      return py::none();
    }
    return f[order_book_id][py::tuple()];
  });
  if (cached.is_none()) {
    return {first, py::none()};
  }
  const std::vector<std::int64_t> cached_days = to_vector(cached[py::str("date")]);
  if (cached_days.empty()) {
    return {first, py::none()};
  }
  // The cache must hold exactly the minute days up to its last one, day by day: a day
  // corrected, inserted or removed anywhere before it means a rebuild.
  const std::int64_t last = cached_days.back();
  const auto upto = static_cast<std::size_t>(std::upper_bound(days.begin(), days.end(), last) - days.begin());
  if (upto != cached_days.size() || !std::equal(cached_days.begin(), cached_days.end(), days.begin())) {
    return {first, py::none()};
  }
  if (last < days.back()) {
    return {py::int_(days[upto]), py::none()};
  }
  return {py::none(), cached};
}

void write_bars(const py::object &self, const std::string &cache_path, const py::object &order_book_id,
                const py::array &bars, std::int64_t first_date, bool rebuild) {
  // The marker reaches the disk before the cache file is touched, so a writer killed at any
  // point leaves it behind.
  const std::string marker = marker_path(cache_path);
  py::object os_open = os_attr("open");
  int flags = os_attr("O_WRONLY").cast<int>() | os_attr("O_CREAT").cast<int>();
  py::object fd = os_open(marker, flags, 0644);
  try {
    os_attr("fsync")(fd);
  } catch (...) {
    os_attr("close")(fd);
    throw;
  }
  os_attr("close")(fd);

  with_file(open_h5(py::str(cache_path), "a"), [&](const py::object &file) {
    if (file.contains(order_book_id)) {
      py::object dataset = file[order_book_id];
      const auto length = py::len(dataset);
      bool stale = rebuild || length == 0;
      if (!stale) {
        py::object last_row = dataset[py::int_(length - 1)];
        stale = last_row[py::str("date")].cast<std::int64_t>() >= first_date;
      }
      if (stale) {
        file.attr("__delitem__")(order_book_id);
      }
    }
    if (file.contains(order_book_id)) {
      self.attr("_append")(file[order_book_id], bars);
    } else {
      file.attr("create_dataset")(order_book_id, py::arg("data") = bars, py::arg("chunks") = true,
                                  py::arg("maxshape") = py::make_tuple(py::none()),
                                  py::arg("compression") = "gzip", py::arg("compression_opts") = 9,
                                  py::arg("shuffle") = false);
    }
    return 0;
  });
  os_attr("remove")(marker);
}

void set_aside(const std::string &cache_path) {
  std::string aside;
  for (int n = 1;; ++n) {
    aside = cache_path + ".broken." + std::to_string(n);
    if (!exists(aside)) {
      break;
    }
  }
  os_attr("replace")(cache_path, aside);
  py::object translate = module_attr("vantor.utils.i18n", "gettext");
  py::str message = translate("Algo cache file {} could not be used; it was set aside as {} and is rebuilt.");
  module_attr("vantor.utils.logger", "user_system_log")
      .attr("warning")(message.format(cache_path, aside));
}

void recover_marked(const std::string &cache_path) {
  const std::string marker = marker_path(cache_path);
  if (!exists(marker)) {
    return;
  }
  if (exists(cache_path)) {
    set_aside(cache_path);
  }
  os_attr("remove")(marker);
}

py::object read_dataset(const std::string &cache_path, const py::object &order_book_id) {
  py::object manager = module_attr("vantor.data.base_data_source.storages", "h5_file")(
      cache_path, py::arg("mode") = "r");
  return with_context(manager, [&](const py::object &file) -> py::object {
    return file[order_book_id][py::tuple()];
  });
}

}  // namespace algo
}  // namespace local_stores

// AlgoStore's cache files: the update start test, the write under a being-written marker, and
// the recovery of a file that a killed writer left behind.
#include <algorithm>
#include <cctype>

#include "algo_store.hpp"
#include "h5_access.hpp"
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

// File access with the library's strong close, as h5py's File uses: closing the file closes
// whatever of it is still open.
py::object strong_close_access() {
  static py::object access;  // built once; the module is never unloaded
  if (!access) {
    access = module_attr("h5py.h5p", "create")(module_attr("h5py.h5p", "FILE_ACCESS"));
    access.attr("set_fclose_degree")(module_attr("h5py.h5f", "CLOSE_STRONG"));
    access.inc_ref();  // outlives interpreter teardown without a destructor call
  }
  return access;
}

// Opens an HDF5 file read-only through h5py's low-level interface, which spares the per-call
// work of its File object on the request path that only checks and reads.
py::object open_read_only(const py::object &path) {
  return module_attr("h5py.h5f", "open")(module_attr("os", "fsencode")(path),
                                         module_attr("h5py.h5f", "ACC_RDONLY"),
                                         py::arg("fapl") = strong_close_access());
}

// The whole dataset `name` of an open file as an in-memory array; KeyError when it is absent.
py::object read_whole(const py::object &file_id, const py::object &name) {
  py::object dataset = module_attr("h5py.h5d", "open")(file_id, name.attr("encode")("utf-8"));
  py::tuple shape = dataset.attr("shape");
  py::object array = module_attr("numpy", "empty")(shape, dataset.attr("dtype"));
  if (py::len(array) > 0) {
    py::object all = module_attr("h5py.h5s", "ALL");
    dataset.attr("read")(all, all, array);
  }
  return array;
}

}  // namespace

std::string text_of(const py::handle &obj) { return py::str(obj).cast<std::string>(); }

std::vector<std::int64_t> int64_values(const py::handle &values) {
  auto array = py::array_t<std::int64_t, py::array::forcecast>::ensure(values);
  if (!array) {
    throw py::error_already_set();
  }
  auto view = array.unchecked<1>();  // may be a strided field of a record array
  std::vector<std::int64_t> out(static_cast<std::size_t>(view.shape(0)));
  for (py::ssize_t i = 0; i < view.shape(0); ++i) {
    out[static_cast<std::size_t>(i)] = view(i);
  }
  return out;
}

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
  return closing(open_read_only(minute_path), [](const py::object &file) {
    // The whole index in one read is cheaper than a read of its date field alone.
    return int64_values(read_whole(file, py::str("index"))[py::str("date")]);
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
  // The cache is read through the engine's h5_file(path, mode="r"); when it proves current,
  // the dataset read here is the request's answer.
  py::object manager = h5_file(cache_path, py::arg("mode") = "r");
  py::object file;
  try {
    file = manager.attr("__enter__")();
  } catch (py::error_already_set &e) {
    if (!set_aside_broken || !e.matches(PyExc_OSError) || is_lock_conflict(e)) {
      throw;
    }
    set_aside(cache_path);
    return {first, py::none()};
  }
  py::object cached = within_context(manager, file, [&](const py::object &f) -> py::object {
    if (!f.contains(order_book_id)) {
      return py::none();
    }
    return f[order_book_id][py::tuple()];
  });
  if (cached.is_none()) {
    return {first, py::none()};
  }
  const std::vector<std::int64_t> cached_days = int64_values(cached[py::str("date")]);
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
  // A process killed at any point of the write (Ctrl-C, out of memory) leaves the marker behind.
  const std::string marker = marker_path(cache_path);
  int flags = os_attr("O_WRONLY").cast<int>() | os_attr("O_CREAT").cast<int>();
  os_attr("close")(os_attr("open")(marker, flags, 0644));

  closing(open_h5(py::str(cache_path), "a"), [&](const py::object &file) {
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
  return with_context(h5_file(cache_path, py::arg("mode") = "r"), [&](const py::object &file) -> py::object {
    return file[order_book_id][py::tuple()];
  });
}

}  // namespace algo
}  // namespace local_stores

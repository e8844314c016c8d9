// AlgoStore's cache files: the update start test, the write under a being-written marker, and
// the recovery of a file that a killed writer left behind.
#include <algorithm>
#include <string>

#include "algo_store.hpp"
#include "h5_access.hpp"
#include "orbisto/capi.hpp"
#include "orbisto/convert.hpp"
#include "orbisto/imports.hpp"

namespace local_stores {
namespace algo {
namespace {

using orbisto::module_attr;

py::object os_attr(const char *name) { return module_attr("os", name); }
py::object os_path(const char *name) { return module_attr("os.path", name); }

bool exists(const py::object &path) { return orbisto::truth(os_path("exists")(path)); }

// An HDF5 file that another program holds open is refused with a file-locking error; such a
// file is sound and is never set aside. The message is read as text: it may name a path that
// is no UTF-8.
bool is_lock_conflict(const py::error_already_set &e) {
  py::object message = orbisto::steal(PyObject_Str(e.value().ptr())).attr("lower")();
  return orbisto::contains(message, py::str("unable to lock file"));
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

py::object concat(const py::handle &a, const py::handle &b) {
  return orbisto::steal(PyNumber_Add(a.ptr(), b.ptr()));
}

double float_of(const py::handle &value) {
  py::object number = orbisto::steal(PyNumber_Float(value.ptr()));
  return PyFloat_AS_DOUBLE(number.ptr());
}

std::vector<std::int64_t> int64_values(const py::handle &values) {
  auto array = array_of<std::int64_t>(values);
  if (array.ndim() != 1) {
    orbisto::raise(PyExc_ValueError, "expected a one-dimensional array of numbers");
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

py::object marker_path(const py::object &cache_path) { return concat(cache_path, py::str(".writing")); }

std::vector<std::int64_t> minute_days(const py::object &minute_path) {
  return closing(open_read_only(minute_path), [](const py::object &file) {
    // The whole index in one read is cheaper than a read of its date field alone.
    return int64_values(read_whole(file, py::str("index"))[py::str("date")]);
  });
}

CheckResult check_cache(const py::object &self, const py::object &order_book_id,
                        const py::object &cache_path, bool set_aside_broken) {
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

void write_bars(const py::object &self, const py::object &cache_path, const py::object &order_book_id,
                const py::array &bars, std::int64_t first_date, bool rebuild) {
  const py::object marker = marker_path(cache_path);
  closing(open_h5(cache_path, "a"), [&](const py::object &file) {
    // Marked only once the file is open for writing: an open refused (another program holds
    // the file) has changed nothing. From here a process killed at any point of the write
    // (Ctrl-C, out of memory) leaves the marker behind.
    const py::object flags = os_attr("O_WRONLY") | os_attr("O_CREAT");
    os_attr("close")(os_attr("open")(marker, flags, 0644));
    if (file.contains(order_book_id)) {
      py::object dataset = file[order_book_id];
      const auto length = py::len(dataset);
      bool stale = rebuild || length == 0;
      if (!stale) {
        py::object last_row = dataset[py::int_(length - 1)];
        stale = orbisto::as_int64(last_row[py::str("date")]) >= first_date;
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

void set_aside(const py::object &cache_path) {
  py::object aside;
  for (int n = 1;; ++n) {
    aside = concat(cache_path, py::str(".broken." + std::to_string(n)));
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

void recover_marked(const py::object &cache_path) {
  const py::object marker = marker_path(cache_path);
  if (!exists(marker)) {
    return;
  }
  if (exists(cache_path)) {
    set_aside(cache_path);
  }
  os_attr("remove")(marker);
}

py::object read_dataset(const py::object &cache_path, const py::object &order_book_id) {
  return with_context(h5_file(cache_path, py::arg("mode") = "r"), [&](const py::object &file) -> py::object {
    return file[order_book_id][py::tuple()];
  });
}

}  // namespace algo
}  // namespace local_stores

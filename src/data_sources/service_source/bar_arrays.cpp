// Service bar arrays: the structured arrays built from the data service's frames, `datetime`
// first as a datetime number, every other field with the frame's own column type.
#include "orbisto/convert.hpp"
#include "orbisto/imports.hpp"
#include "service_source.hpp"

namespace service_source {
namespace {

// Writes the datetime numbers of `index` into the uint64 field view `target`.
void fill_datetime(py::array target, py::handle index) {
  auto *base = static_cast<char *>(target.mutable_data());
  const py::ssize_t stride = target.strides(0);
  const py::ssize_t n = target.shape(0);
  if (is_datetime_index(index)) {
    std::vector<std::int64_t> ns = values_ns(index);
    for (py::ssize_t i = 0; i < n; ++i) {
      std::int64_t v = ns[static_cast<std::size_t>(i)];
      *reinterpret_cast<std::uint64_t *>(base + i * stride) =
          v == kNaT ? 0 : ns_to_datetime_number(v);
    }
    return;
  }
  // Anything else goes through the engine's own conversion, entry by entry.
  py::object convert = orbisto::module_attr("vantor.utils.datetime_func", "convert_dt_to_int");
  py::ssize_t i = 0;
  for (py::handle entry : index) {
    if (i >= n) {
      break;
    }
    // As numpy stores it: int() of the number, OverflowError when it does not fit.
    *reinterpret_cast<std::uint64_t *>(base + i * stride) = orbisto::as_uint64(convert(entry));
    ++i;
  }
}

}  // namespace

py::object ndarray_from_df(py::object df, py::object fields) {
  py::object dtypes = df.attr("dtypes");
  py::list names;
  if (fields.is_none()) {
    names.append(py::str("datetime"));
    for (py::handle column : py::object(df.attr("columns"))) {
      names.append(column);
    }
  } else {
    names = orbisto::list_of(fields);  // the caller's list may change while it is read
  }
  const py::str datetime_name("datetime");
  const bool has_datetime = names.contains(datetime_name);

  py::list descr;
  if (has_datetime) {
    descr.append(py::make_tuple(datetime_name, numpy_attr("uint64")));
  }
  for (py::handle name : names) {
    // The `datetime` field always comes from the index, never from a column of that name.
    if (!py::reinterpret_borrow<py::object>(name).equal(datetime_name)) {
      descr.append(py::make_tuple(name, dtypes[name]));
    }
  }
  py::object out = numpy_attr("empty")(py::len(df), numpy_attr("dtype")(descr));
  if (has_datetime) {
    fill_datetime(out[datetime_name], df.attr("index"));
  }
  for (py::handle name : names) {
    if (!py::reinterpret_borrow<py::object>(name).equal(datetime_name)) {
      out[name] = py::object(df[name]).attr("values");
    }
  }
  return out;
}

}  // namespace service_source

// New arrays from rows of service bar arrays, copied as raw memory: numpy's concatenation,
// copy and fancy indexing of structured arrays go field by field and cost more than the
// resampling of the same bars. Arrays holding host objects go through numpy instead.
#include <algorithm>
#include <cstring>

#include "orbisto/convert.hpp"
#include "service_source.hpp"

namespace service_source {
namespace {

// A dtype with host object fields holds references, so its bytes can't be copied with memcpy.
bool holds_objects(const py::dtype &dtype) {
  return orbisto::truth(dtype.attr(names().hasobject));
}

// Copies the row positions into a new int64 array for numpy's take.
py::array_t<std::int64_t> positions_of(const std::vector<std::int64_t> &rows) {
  return py::array_t<std::int64_t>(static_cast<py::ssize_t>(rows.size()), rows.data());
}

// Copies `width` bytes at `offset` of each chosen row of `source` into consecutive slots.
void copy_rows(const py::array &source, const std::vector<std::int64_t> &rows,
               py::ssize_t offset, py::ssize_t width, char *target) {
  // The offset selects a field within each row, and the stride may be wider than the bytes copied.
  const auto *base = static_cast<const char *>(source.data()) + offset;
  const py::ssize_t stride = source.strides(0);
  std::size_t i = 0;
  while (i < rows.size()) {
    // Runs of consecutive rows of a contiguous array are one block.
    std::size_t j = i + 1;
    // A run is merged only when rows are packed (stride equals width). Rows 4,5,6,9 then cost two
    // copies: three items, then one. Otherwise each row is copied on its own and j stays i + 1.
    if (stride == width) {
      while (j < rows.size() && rows[j] == rows[j - 1] + 1) {
        ++j;
      }
      std::memcpy(target, base + rows[i] * stride, static_cast<std::size_t>(width * (j - i)));
    } else {
      std::memcpy(target, base + rows[i] * stride, static_cast<std::size_t>(width));
    }
    target += width * static_cast<py::ssize_t>(j - i);
    i = j;
  }
}

}  // namespace

// The result has the source dtype, with rows in the given order; duplicates are allowed and
// positions are not checked. `has_objects` comes from the caller.
py::object gather_rows(const py::object &array, const std::vector<std::int64_t> &rows,
                       bool has_objects) {
  auto source = py::reinterpret_borrow<py::array>(array);
  if (has_objects) {
    return array.attr("take")(positions_of(rows));
  }
  // The new array is unset memory that copy_rows fills completely.
  py::array out(source.dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows.size())});
  copy_rows(source, rows, 0, source.itemsize(), static_cast<char *>(out.mutable_data()));
  return std::move(out);
}

// A fields entry holds the field's dtype and its byte offset within a row. Only those bytes are
// copied, into a plain array of the field's dtype.
py::object gather_field(const py::object &array, py::handle name,
                        const std::vector<std::int64_t> &rows) {
  auto source = py::reinterpret_borrow<py::array>(array);
  py::tuple field = source.dtype().attr("fields")[name];
  auto field_dtype = py::reinterpret_borrow<py::dtype>(field[0]);
  if (holds_objects(field_dtype)) {
    return py::object(array[name]).attr("take")(positions_of(rows));
  }
  py::array out(field_dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows.size())});
  copy_rows(source, rows, static_cast<py::ssize_t>(orbisto::as_index64(field[1])),
            field_dtype.itemsize(),
            static_cast<char *>(out.mutable_data()));
  return std::move(out);
}

py::object join_tail(const std::vector<py::object> &pieces, std::int64_t wanted) {
  std::vector<py::array> arrays;  // oldest first
  arrays.reserve(pieces.size());
  py::ssize_t total = 0;
  bool raw = true;
  // Pieces arrive newest first and are reversed so `arrays` runs oldest first.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    arrays.push_back(py::reinterpret_borrow<py::array>(*it));
    const py::array &a = arrays.back();
    total += a.shape(0);
    // Raw copying needs every piece to be one-dimensional with the oldest piece's dtype.
    raw = raw && a.ndim() == 1 && (arrays.size() == 1 || a.dtype().equal(arrays.front().dtype()));
  }
  raw = raw && !holds_objects(arrays.front().dtype());
  // Index of the first row kept across the joined pieces. Example: pieces of 3 and 5 rows with 6
  // wanted give a total of 8 and from = 2, so the oldest piece loses its first two rows.
  const py::ssize_t from = std::max<py::ssize_t>(total - static_cast<py::ssize_t>(wanted), 0);
  if (!raw) {
    py::list oldest_first;
    for (const auto &a : arrays) {
      oldest_first.append(a);
    }
    py::object joined = numpy_attr("concatenate")(oldest_first);
    return joined[py::slice(from, total, 1)];
  }
  py::array out(arrays.front().dtype(), std::vector<py::ssize_t>{total - from});
  const py::ssize_t item = out.itemsize();
  auto *target = static_cast<char *>(out.mutable_data());
  // Rows still to drop from the front. Whole pieces are skipped until it falls inside one, then it
  // is reset to 0 for the rest.
  py::ssize_t skip = from;
  for (const auto &a : arrays) {
    const py::ssize_t n = a.shape(0);
    if (skip >= n) {
      skip -= n;
      continue;
    }
    const auto *source = static_cast<const char *>(a.data());
    const py::ssize_t stride = a.strides(0);
    // A packed piece is copied in one block; a strided one is copied row by row.
    if (stride == item) {
      std::memcpy(target, source + skip * item, static_cast<std::size_t>((n - skip) * item));
      target += (n - skip) * item;
    } else {
      for (py::ssize_t i = skip; i < n; ++i, target += item) {
        std::memcpy(target, source + i * stride, static_cast<std::size_t>(item));
      }
    }
    skip = 0;
  }
  return std::move(out);
}

}  // namespace service_source

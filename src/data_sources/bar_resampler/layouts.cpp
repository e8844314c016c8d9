#include "layouts.hpp"

#include <array>
#include <cstddef>

namespace py = pybind11;

namespace resampler {
namespace {

// A dtype is recognised by identity. Its fields mapping is part of the key: assigning new
// names to a structured dtype replaces that mapping, and the old one, held here, cannot be
// mistaken for the new.
struct DtypeKey {
  py::object descr;
  py::object fields;

  bool matches(PyArray_Descr *d) const {
    return descr.ptr() == reinterpret_cast<PyObject *>(d) &&
           fields.ptr() == (PyDataType_HASFIELDS(d) ? PyDataType_FIELDS(d) : nullptr);
  }
  static DtypeKey of(PyArray_Descr *d) {
    return {py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(d)),
            PyDataType_HASFIELDS(d) ? py::reinterpret_borrow<py::object>(PyDataType_FIELDS(d))
                                    : py::object()};
  }
};

// A few entries, replaced in turn: a run resamples a handful of bar layouts.
template <typename Entry, std::size_t N = 8>
struct SmallCache {
  std::array<Entry, N> entries;
  std::size_t used = 0;
  std::size_t next = 0;

  template <typename Pred>
  const Entry *find(Pred pred) const {
    for (std::size_t i = 0; i < used; ++i) {
      if (pred(entries[i])) {
        return &entries[i];
      }
    }
    return nullptr;
  }
  const Entry &insert(Entry e) {
    Entry &slot = entries[next];
    slot = std::move(e);
    next = (next + 1) % N;
    used = used < N ? used + 1 : N;
    return slot;
  }
};

struct LayoutEntry {
  DtypeKey in, out;
  std::vector<FieldLayout> fields;
};

struct RecordEntry {
  DtypeKey in;
  std::vector<py::object> names;
  DtypeKey record;  // checked too: a caller may rename the fields of a result's dtype
};

// Never destroyed: the held Python objects must not be released after the interpreter ends.
SmallCache<LayoutEntry> &layout_cache() {
  static auto *cache = new SmallCache<LayoutEntry>();
  return *cache;
}

SmallCache<RecordEntry> &record_cache() {
  static auto *cache = new SmallCache<RecordEntry>();
  return *cache;
}

// The (element type, offset) entry of field `name`, or KeyError(name).
PyObject *field_entry(PyArray_Descr *record, PyObject *name) {
  PyObject *fields = PyDataType_HASFIELDS(record) ? PyDataType_FIELDS(record) : nullptr;
  PyObject *entry = fields != nullptr ? PyDict_GetItemWithError(fields, name) : nullptr;
  if (entry == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_SetObject(PyExc_KeyError, name);
    }
    throw py::error_already_set();
  }
  return entry;
}

npy_intp entry_offset(PyObject *entry) {
  const Py_ssize_t offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
  if (offset == -1 && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return offset;
}

bool same_name(PyObject *a, PyObject *b) {
  return a == b || (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) && PyUnicode_Compare(a, b) == 0);
}

}  // namespace

const std::vector<FieldLayout> &field_layouts(PyArray_Descr *in, PyArray_Descr *out) {
  auto &cache = layout_cache();
  if (const LayoutEntry *hit = cache.find([&](const LayoutEntry &e) { return e.in.matches(in) && e.out.matches(out); })) {
    return hit->fields;
  }
  LayoutEntry entry{DtypeKey::of(in), DtypeKey::of(out), {}};
  PyObject *names = PyDataType_HASFIELDS(out) ? PyDataType_NAMES(out) : nullptr;
  const Py_ssize_t count = names != nullptr ? PyTuple_GET_SIZE(names) : 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject *name = PyTuple_GET_ITEM(names, i);
    PyObject *in_entry = field_entry(in, name);
    PyObject *out_entry = in == out ? in_entry : field_entry(out, name);
    auto *in_type = reinterpret_cast<PyArray_Descr *>(PyTuple_GET_ITEM(in_entry, 0));
    auto *out_type = reinterpret_cast<PyArray_Descr *>(PyTuple_GET_ITEM(out_entry, 0));
    entry.fields.push_back({name, in_type, entry_offset(in_entry), entry_offset(out_entry),
                            in_type == out_type || PyArray_EquivTypes(in_type, out_type) != 0});
  }
  return cache.insert(std::move(entry)).fields;
}

py::object record_of_fields(PyArray_Descr *in, PyObject *names) {
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(names);
  PyObject **items = PySequence_Fast_ITEMS(names);
  auto &cache = record_cache();
  const RecordEntry *hit = cache.find([&](const RecordEntry &e) {
    if (!e.in.matches(in) || e.names.size() != static_cast<std::size_t>(count) ||
        !e.record.matches(reinterpret_cast<PyArray_Descr *>(e.record.descr.ptr()))) {
      return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (!same_name(e.names[static_cast<std::size_t>(i)].ptr(), items[i])) {
        return false;
      }
    }
    return true;
  });
  if (hit != nullptr) {
    return hit->record.descr;
  }
  py::list spec;
  bool cacheable = true;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject *entry = field_entry(in, items[i]);
    spec.append(py::make_tuple(py::handle(items[i]), py::handle(PyTuple_GET_ITEM(entry, 0))));
    cacheable = cacheable && PyUnicode_CheckExact(items[i]);
  }
  PyArray_Descr *out = nullptr;
  if (!PyArray_DescrConverter(spec.ptr(), &out)) {
    throw py::error_already_set();
  }
  auto record = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(out));
  if (cacheable) {
    RecordEntry entry{DtypeKey::of(in), {}, DtypeKey::of(out)};
    for (Py_ssize_t i = 0; i < count; ++i) {
      entry.names.push_back(py::reinterpret_borrow<py::object>(items[i]));
    }
    cache.insert(std::move(entry));
  }
  return record;
}

}  // namespace resampler

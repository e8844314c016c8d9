#include "layouts.hpp"

#include <array>
#include <cstddef>

namespace py = pybind11;

namespace resampler {
namespace {

// A record type is recognised by the identity of its fields mapping and names tuple, which
// fix every field's type and offset and their order. Assigning new names to a dtype replaces
// both, and the old ones, held here, cannot be mistaken for the new.
struct RecordKey {
  py::object fields;
  py::object names;

  bool matches(PyArray_Descr *d) const {
    return PyDataType_HASFIELDS(d) && fields.ptr() == PyDataType_FIELDS(d) &&
           names.ptr() == PyDataType_NAMES(d);
  }
  static RecordKey of(PyArray_Descr *d) {
    return {py::reinterpret_borrow<py::object>(PyDataType_FIELDS(d)),
            py::reinterpret_borrow<py::object>(PyDataType_NAMES(d))};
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
  RecordKey in, out;
  std::vector<FieldLayout> fields;
};

struct RecordEntry {
  RecordKey in;
  std::vector<py::object> names;
  py::object record;  // never handed out itself, so no caller can rename its fields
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

// A dtype of its own for each result, as np.dtype would make it: renaming one result's fields
// must not rename another's. The copy shares the fields mapping and names, so it is
// recognised like the original.
py::object copy_of(const py::object &record) {
  PyArray_Descr *copy = PyArray_DescrNew(reinterpret_cast<PyArray_Descr *>(record.ptr()));
  if (copy == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(copy));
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
  LayoutEntry entry{RecordKey::of(in), RecordKey::of(out), {}};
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
  const Py_ssize_t count = PyTuple_GET_SIZE(names);
  PyObject **items = &PyTuple_GET_ITEM(names, 0);
  auto &cache = record_cache();
  const RecordEntry *hit = cache.find([&](const RecordEntry &e) {
    if (!e.in.matches(in) || e.names.size() != static_cast<std::size_t>(count)) {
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
    return copy_of(hit->record);
  }
  py::list spec;
  bool cacheable = true;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // A field name is a text, as numpy's record types take it; anything else is no name at all
    // (not a missing one).
    if (!PyUnicode_Check(items[i])) {
      PyErr_Format(PyExc_TypeError, "field names must be str, not %.200s", Py_TYPE(items[i])->tp_name);
      throw py::error_already_set();
    }
    PyObject *entry = field_entry(in, items[i]);
    spec.append(py::make_tuple(py::handle(items[i]), py::handle(PyTuple_GET_ITEM(entry, 0))));
    cacheable = cacheable && PyUnicode_CheckExact(items[i]);
  }
  PyArray_Descr *out = nullptr;
  if (!PyArray_DescrConverter(spec.ptr(), &out)) {
    throw py::error_already_set();
  }
  auto record = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(out));
  if (cacheable && PyDataType_HASFIELDS(in)) {
    RecordEntry entry{RecordKey::of(in), {}, record};
    for (Py_ssize_t i = 0; i < count; ++i) {
      entry.names.push_back(py::reinterpret_borrow<py::object>(items[i]));
    }
    cache.insert(std::move(entry));
    return copy_of(record);
  }
  return record;
}

}  // namespace resampler

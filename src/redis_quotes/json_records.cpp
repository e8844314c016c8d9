#include "json_records.hpp"

#include <string>

#include "orbisto/convert.hpp"

namespace redis_quotes {
namespace {

// Held for the life of the process: module state outlives any static destructor order.
struct Decoder {
  PyObject *scan_once;       // simplejson's scanner (its C speed-up when built)
  PyObject *decode_error;    // simplejson.JSONDecodeError
};
Decoder *g_decoder = nullptr;

inline bool is_json_space(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Py_ssize_t skip_space(int kind, const void *data, Py_ssize_t i, Py_ssize_t n) {
  while (i < n && is_json_space(PyUnicode_READ(kind, data, i))) {
    ++i;
  }
  return i;
}

[[noreturn]] void raise_extra_data(PyObject *text, Py_ssize_t end, Py_ssize_t n) {
  py::object error = py::reinterpret_borrow<py::object>(g_decoder->decode_error)(
      "Extra data", py::handle(text), end, n);
  PyErr_SetObject(g_decoder->decode_error, error.ptr());
  throw py::error_already_set();
}

// The document rules of simplejson's JSONDecoder.decode, around its scanner: a leading byte
// order mark is skipped, white space may surround the value, anything else after it is
// "Extra data". Calling the scanner directly saves two Python frames per record.
py::object decode_text(PyObject *text) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void *data = PyUnicode_DATA(text);
  Py_ssize_t idx = 0;
  if (n > 0) {
    const Py_UCS4 first = PyUnicode_READ(kind, data, 0);
    if (first == 0xFEFF) {
      idx = 1;
    } else if (first == 0xEF && n >= 3 && PyUnicode_READ(kind, data, 1) == 0xBB &&
               PyUnicode_READ(kind, data, 2) == 0xBF) {
      idx = 3;  // a byte order mark that reached the text undecoded
    }
  }
  idx = skip_space(kind, data, idx, n);

  py::object start = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(idx));
  if (!start) {
    throw py::error_already_set();
  }
  PyObject *call_args[] = {text, start.ptr()};
  auto scanned = py::reinterpret_steal<py::object>(
      PyObject_Vectorcall(g_decoder->scan_once, call_args, 2, nullptr));
  if (!scanned) {
    throw py::error_already_set();
  }
  if (!PyTuple_Check(scanned.ptr()) || PyTuple_GET_SIZE(scanned.ptr()) != 2) {
    throw py::type_error("simplejson's scanner returned an unexpected value");
  }
  const Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(scanned.ptr(), 1));
  if (end == -1 && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  const Py_ssize_t after = skip_space(kind, data, end, n);
  if (after != n) {
    raise_extra_data(text, after, n);
  }
  return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(scanned.ptr(), 0));
}

}  // namespace

void init_json_records() {
  if (g_decoder != nullptr) {
    return;
  }
  py::module_ simplejson = py::module_::import("simplejson");
  py::object decoder = simplejson.attr("JSONDecoder")();
  g_decoder = new Decoder{py::object(decoder.attr("scan_once")).release().ptr(),
                          py::object(simplejson.attr("JSONDecodeError")).release().ptr()};
}

py::object decode_record(py::handle stored) {
  PyObject *item = stored.ptr();
  if (PyBytes_Check(item)) {
    auto text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(item), PyBytes_GET_SIZE(item), "strict"));
    if (!text) {
      throw py::error_already_set();
    }
    return decode_text(text.ptr());
  }
  if (PyUnicode_Check(item)) {
    return decode_text(item);
  }
  throw py::type_error(std::string("a stored record must be bytes or text, not ") +
                       Py_TYPE(item)->tp_name);
}

py::list decode_records(py::handle reply) {
  if (!PyList_Check(reply.ptr())) {
    throw py::type_error(std::string("a list reply was expected, not ") +
                         Py_TYPE(reply.ptr())->tp_name);
  }
  // The items held: a client's own list could change while a record of it is decoded.
  py::tuple stored = orbisto::tuple_of(reply);
  const Py_ssize_t n = PyTuple_GET_SIZE(stored.ptr());
  py::list records(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object record = decode_record(PyTuple_GET_ITEM(stored.ptr(), i));
    PyList_SET_ITEM(records.ptr(), i, record.release().ptr());
  }
  return records;
}

}  // namespace redis_quotes

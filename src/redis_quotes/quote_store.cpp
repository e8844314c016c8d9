/*
 * Reads one instrument's quote records from Redis through a RedisQuotes class whose methods are C
 * functions bound with orbisto's PyClass. Each method reaches its client through the instance's
 * _redis attribute, which __init__ builds from the Redis class of this same module;
 * define_quote_store records the module's name first so that class can be found. Bar lists are
 * keyed by the bare instrument id, ticks and snapshots by class-level prefixes plus the id, and
 * settlement prices sit in a single hash. List replies and single texts go through the JSON record
 * decoder. A missing key gives None, except for the settlement price, which gives NaN.
 */
#include "quote_store.hpp"

#include <limits>
#include <string>

#include "json_records.hpp"
#include "orbisto/capi.hpp"
#include "orbisto/convert.hpp"
#include "orbisto/depth_keys.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/pyclass.hpp"

namespace redis_quotes {
namespace {

// Set by define_quote_store before any store exists; init depends on it to look up the Redis
// class.
std::string g_module_name;

py::object client_of(py::handle self) { return self.attr("_redis"); }

// The class's key prefix (read through the instance, as Python code would) + the instrument id.
py::object prefixed_key(py::handle self, const char *prefix_name, py::handle order_book_id) {
  py::object prefix = self.attr(prefix_name);
  // With the default prefix, "tick_" + "A1" gives "tick_A1"; an id that cannot be added to the
  // prefix raises here.
  return orbisto::steal(PyNumber_Add(prefix.ptr(), order_book_id.ptr()));
}

// The read window of the two list reads: the last `count` elements (-count .. -1). A count of
// 0 reads the whole list, as the readers of the store expect.
py::object window_start(py::handle count) { return orbisto::steal(PyNumber_Negative(count.ptr())); }

void init(py::handle self, py::handle redis_url) {
  // Looked up at each construction, so a store built later sees a replaced module attribute.
  py::object client_cls = orbisto::module_attr(g_module_name.c_str(), "Redis");
  self.attr("_redis") = client_cls.attr("from_url")(redis_url);
}

py::object get_current_bar(py::handle self, py::handle order_book_id) {
  // Index -1 is the list's newest element; the reply is None when the key is missing or the index
  // is out of range.
  py::object reply = client_of(self).attr("lindex")(order_book_id, -1);
  return reply.is_none() ? reply : decode_record(reply);
}

py::object get_settle_price(py::handle self, py::handle order_book_id) {
  py::object reply = client_of(self).attr("hget")("settlement", order_book_id);
  if (reply.is_none()) {
    return py::float_(std::numeric_limits<double>::quiet_NaN());
  }
  // float() of the stored text: surrounding blanks allowed, anything else a ValueError.
  return orbisto::steal(PyFloat_FromString(reply.ptr()));
}

py::list history(py::handle self, py::handle order_book_id, py::handle bar_count) {
  // For example, bar_count 3 reads lrange(id, -3, -1): the three newest bars, oldest first, stored
  // under the bare id.
  return decode_records(client_of(self).attr("lrange")(order_book_id, window_start(bar_count), -1));
}

py::list history_ticks(py::handle self, py::handle order_book_id, py::handle count) {
  py::object key = prefixed_key(self, "tick_prefix", order_book_id);
  return decode_records(client_of(self).attr("lrange")(key, window_start(count), -1));
}

py::object get_snapshot(py::handle self, py::handle order_book_id) {
  py::object key = prefixed_key(self, "snapshot_prefix", order_book_id);
  py::object reply = client_of(self).attr("get")(key);
  if (reply.is_none()) {
    return reply;
  }
  py::object snapshot = decode_record(reply);
  // Any JSON value decodes, but only an object passes; a list or number stored here raises
  // TypeError.
  if (!PyDict_Check(snapshot.ptr())) {
    // The id is formatted by the host: any id that reached Redis can be named.
    PyErr_Format(PyExc_TypeError, "the snapshot of %S is not a JSON object", order_book_id.ptr());
    throw py::error_already_set();
  }
  orbisto::fill_depth_keys(snapshot.ptr());
  return snapshot;
}

}  // namespace

py::object define_quote_store(py::module_ &module) {
  g_module_name = orbisto::utf8(module.attr("__name__"));
  orbisto::PyClass cls(module, "RedisQuotes", py::tuple(),
                       "The current bar, today's bar and tick lists, the snapshot and the "
                       "settlement price of an instrument, read from the live quote cache.");
  // Class attributes, so an instance or subclass can set other prefixes, and prefixed_key reads
  // those.
  cls.attr("snapshot_prefix", py::str("snapshot:")).attr("tick_prefix", py::str("tick_"));
  cls.def_fast<&init>("__init__", "(self, redis_url)",
                      "A store over a client of class Redis built from redis_url; no command is sent.")
      .def_fast<&get_current_bar>("get_current_bar", "(self, order_book_id)",
                                  "The newest bar record, or None.")
      .def_fast<&get_settle_price>("get_settle_price", "(self, order_book_id)",
                                   "The settlement price, NaN when there is none.")
      .def_fast<&history>("history", "(self, order_book_id, bar_count)",
                          "The last bar_count bar records, oldest first.")
      .def_fast<&get_snapshot>("get_snapshot", "(self, order_book_id)",
                               "The snapshot record with both spellings of the depth lists, or None.")
      .def_fast<&history_ticks>("history_ticks", "(self, order_book_id, count)",
                                "The last count tick records, oldest first.");
  return cls.finish();
}

}  // namespace redis_quotes

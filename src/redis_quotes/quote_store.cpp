#include "quote_store.hpp"

#include <limits>
#include <string>

#include "json_records.hpp"
#include "orbisto/depth_keys.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/pyclass.hpp"

namespace redis_quotes {
namespace {

std::string g_module_name;

py::object client_of(const py::object &self) { return self.attr("_redis"); }

// The class's key prefix (read through the instance, as Python code would) + the instrument id.
py::object prefixed_key(const py::object &self, const char *prefix_name,
                        const py::object &order_book_id) {
  py::object prefix = self.attr(prefix_name);
  auto key = py::reinterpret_steal<py::object>(PyNumber_Add(prefix.ptr(), order_book_id.ptr()));
  if (!key) {
    throw py::error_already_set();
  }
  return key;
}

// The read window of the two list reads: the last `count` elements (-count .. -1). A count of
// 0 reads the whole list, as the readers of the store expect.
py::object window_start(const py::object &count) {
  auto start = py::reinterpret_steal<py::object>(PyNumber_Negative(count.ptr()));
  if (!start) {
    throw py::error_already_set();
  }
  return start;
}

void init(py::object self, py::object redis_url) {
  py::object client_cls = orbisto::module_attr(g_module_name.c_str(), "Redis");
  self.attr("_redis") = client_cls.attr("from_url")(redis_url);
}

py::object get_current_bar(py::object self, py::object order_book_id) {
  py::object reply = client_of(self).attr("lindex")(order_book_id, -1);
  return reply.is_none() ? reply : decode_record(reply);
}

py::object get_settle_price(py::object self, py::object order_book_id) {
  py::object reply = client_of(self).attr("hget")("settlement", order_book_id);
  if (reply.is_none()) {
    return py::float_(std::numeric_limits<double>::quiet_NaN());
  }
  // float() of the stored text: surrounding blanks allowed, anything else a ValueError.
  auto price = py::reinterpret_steal<py::object>(PyFloat_FromString(reply.ptr()));
  if (!price) {
    throw py::error_already_set();
  }
  return price;
}

py::list history(py::object self, py::object order_book_id, py::object bar_count) {
  return decode_records(client_of(self).attr("lrange")(order_book_id, window_start(bar_count), -1));
}

py::list history_ticks(py::object self, py::object order_book_id, py::object count) {
  py::object key = prefixed_key(self, "tick_prefix", order_book_id);
  return decode_records(client_of(self).attr("lrange")(key, window_start(count), -1));
}

py::object get_snapshot(py::object self, py::object order_book_id) {
  py::object key = prefixed_key(self, "snapshot_prefix", order_book_id);
  py::object reply = client_of(self).attr("get")(key);
  if (reply.is_none()) {
    return reply;
  }
  py::object snapshot = decode_record(reply);
  if (!PyDict_Check(snapshot.ptr())) {
    throw py::type_error("the snapshot of " + py::str(order_book_id).cast<std::string>() +
                         " is not a JSON object");
  }
  orbisto::fill_depth_keys(snapshot.ptr());
  return snapshot;
}

}  // namespace

py::object define_quote_store(py::module_ &module) {
  g_module_name = module.attr("__name__").cast<std::string>();
  return orbisto::PyClass(module, "RedisQuotes", py::tuple(),
                          "The current bar, today's bar and tick lists, the snapshot and the "
                          "settlement price of an instrument, read from the live quote cache.")
      .attr("snapshot_prefix", py::str("snapshot:"))
      .attr("tick_prefix", py::str("tick_"))
      .def_init(&init, py::arg("redis_url"))
      .def("get_current_bar", &get_current_bar, py::arg("order_book_id"))
      .def("get_settle_price", &get_settle_price, py::arg("order_book_id"))
      .def("history", &history, py::arg("order_book_id"), py::arg("bar_count"))
      .def("get_snapshot", &get_snapshot, py::arg("order_book_id"))
      .def("history_ticks", &history_ticks, py::arg("order_book_id"), py::arg("count"))
      .finish();
}

}  // namespace redis_quotes

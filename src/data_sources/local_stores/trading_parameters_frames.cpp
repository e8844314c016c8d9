// The bundle's callback of FuturesTradingParametersStore: the client's daily parameters turned
// into the bundle's frame, and for a continuous contract the parameters of each dominant
// contract over the days it was dominant.
#include <vector>

#include "orbisto/capi.hpp"
#include "orbisto/imports.hpp"
#include "self_updating_support.hpp"
#include "trading_parameters.hpp"

namespace local_stores {
namespace trading_parameters {
namespace {

using orbisto::module_attr;

py::list index_names() {
  py::list keys;
  keys.append("order_book_id");
  keys.append("trading_date");
  return keys;
}

py::object fetch(const py::object &order_book_id, const py::object &start_date,
                 const py::object &end_date) {
  return client("futures").attr("get_trading_parameters")(order_book_id, start_date, end_date,
                                                          py::arg("fields") = client_fields());
}

struct Run {
  py::object contract, start, end;
};

// The dominant series cut into runs of one contract, walking it in date order; a contract
// dominant in two separate stretches gives two runs.
std::vector<Run> dominant_runs(const py::object &series) {
  py::object timestamp = module_attr("pandas", "Timestamp");
  auto day_of = [&](py::handle key) { return timestamp(key).attr("date")(); };
  py::object index = series.attr("index");
  py::object values = series.attr("tolist")();
  const std::size_t n = py::len(values);
  std::vector<Run> runs;
  py::object current = values[py::int_(0)];
  py::object start = day_of(index[py::int_(0)]);
  py::object end = start;
  py::object last = day_of(index[py::int_(n - 1)]);
  for (std::size_t i = 0; i < n; ++i) {
    py::object day = day_of(index[py::int_(i)]);
    py::object contract = values[py::int_(i)];
    if (!contract.equal(current)) {
      runs.push_back({current, start, end});
      current = contract;
      start = day;
    }
    end = day;
    if (end.equal(last)) {
      runs.push_back({current, start, end});
    }
  }
  return runs;
}

}  // namespace

py::list client_fields() {
  py::list fields;
  for (const char *name : {"long_margin_ratio", "short_margin_ratio", "commission_type",
                           "open_commission", "close_commission", "close_commission_today"}) {
    fields.append(name);
  }
  return fields;
}

py::object get_trading_parameters_of_continuous(py::object self, py::object order_book_id,
                                                py::object start_date, py::object end_date) {
  require_str(order_book_id, "order_book_id");
  py::object symbol =
      self.attr("_env").attr("get_instrument")(order_book_id).attr("underlying_symbol");
  py::object series = client("futures").attr("get_dominant")(symbol, start_date, end_date);
  if (none_or_empty(series)) {
    return py::none();
  }
  py::object concat = module_attr("pandas", "concat");
  py::object joined = module_attr("pandas", "DataFrame")();
  for (const Run &run : dominant_runs(series)) {
    py::object answer = fetch(run.contract, run.start, run.end);
    if (!answer.is_none()) {
      joined = concat(py::make_tuple(joined, answer));
    }
  }
  return joined;
}

py::object get_trading_parameters(py::object self, py::object order_book_id,
                                  py::object start_date, py::object end_date,
                                  py::object /*fields: the six client columns are always asked*/) {
  require_str(order_book_id, "order_book_id");
  py::object table;
  if (orbisto::contains(order_book_id, py::str("88"))) {
    table = self.attr("_get_trading_parameters_of_continuous")(order_book_id, start_date, end_date);
  } else {
    table = fetch(order_book_id, start_date, end_date);
  }
  if (none_or_empty(table)) {
    return py::none();
  }
  py::object pandas = py::module_::import("pandas");
  py::object numpy = py::module_::import("numpy");
  py::object frame = table.attr("reset_index")();
  // Parameters of a trading day hold from that day's close. A new frame rather than an item
  // assignment: pandas takes a frame assigned to from native code for a temporary one.
  py::object closes = py::object(frame[py::str("trading_date")])
                          .attr("__add__")(pandas.attr("Timedelta")(py::arg("hours") = 15));
  frame = frame.attr("assign")(py::arg("trading_date") = closes);
  py::object records = frame.attr("set_index")(index_names()).attr("to_records")();

  py::object dtype = self.attr("futures_trading_parameters_dtype");
  py::object rows = numpy.attr("zeros")(py::len(records), py::arg("dtype") = dtype);
  rows[py::str("order_book_id")] = order_book_id;
  static const char *const copies[][2] = {
      {"trading_date", "trading_date"},
      {"long_margin_ratio", "long_margin_ratio"},
      {"short_margin_ratio", "short_margin_ratio"},
      {"open_commission_ratio", "open_commission"},
      {"close_commission_ratio", "close_commission"},
      {"close_commission_today_ratio", "close_commission_today"},
  };
  for (const auto &copy : copies) {
    rows[py::str(copy[0])] = records[py::str(copy[1])];
  }
  py::object by_volume = py::object(records[py::str("commission_type")]).attr("__eq__")("by_volume");
  py::object commission_type = rows[py::str("commission_type")];
  rows[py::str("commission_type")] = commission_type.attr("__add__")(by_volume);
  return pandas.attr("DataFrame")(rows).attr("set_index")(index_names());
}

}  // namespace trading_parameters
}  // namespace local_stores

// Futures commission info (memoised per source, instrument and hedge type), daily futures
// trading parameters, and the range of dates for which the service holds data.
#include "orbisto/imports.hpp"
#include "service_source.hpp"

namespace service_source {
namespace {

using orbisto::module_attr;

// Maps the service's "by_money" to BY_MONEY. Every other value, including one not recognised,
// becomes BY_VOLUME.
py::object commission_type_of(const py::object &value) {
  py::object types = module_attr("vantor.const", "COMMISSION_TYPE");
  return value.equal(py::str("by_money")) ? types.attr("BY_MONEY") : types.attr("BY_VOLUME");
}

}  // namespace

// Always uses the "speculation" hedge type. The call goes through self._get_future_info, which
// module.cpp binds with a 128-entry LRU cache, so repeat calls with the same instrument and hedge
// type skip the service.
py::object get_commission_info(py::object self, py::object instrument) {
  return self.attr("_get_future_info")(instrument, "speculation");
}

// Returns None when the service has nothing for this instrument and hedge flag. Otherwise it
// returns a dict built from the answer's first row.
py::object get_future_info(py::object /*self*/, py::object instrument, py::object hedge_type) {
  py::object answer = client("future_commission_margin")(instrument.attr("order_book_id"),
                                                         py::arg("hedge_flag") = hedge_type);
  if (none_or_empty(answer)) {
    return py::none();
  }
  py::object row = answer.attr("iloc")[py::int_(0)];
  py::dict info;
  // The three commission ratios keep the service's column names as dict keys. commission_type is
  // then converted, and both margin ratios follow.
  for (const char *name : {"close_commission_ratio", "close_commission_today_ratio",
                           "open_commission_ratio"}) {
    info[name] = row[py::str(name)];
  }
  info["commission_type"] = commission_type_of(row[py::str("commission_type")]);
  for (const char *name : {"short_margin_ratio", "long_margin_ratio"}) {
    info[name] = row[py::str(name)];
  }
  return std::move(info);
}

// Passes dt as both the start and the end, so the answer covers that single day only. Emptiness is
// tested by length here rather than by none_or_empty.
py::object get_futures_trading_parameters(py::object /*self*/, py::object instrument,
                                          py::object dt) {
  py::object answer = client("futures").attr("get_trading_parameters")(
      instrument.attr("order_book_id"), dt, dt);
  if (answer.is_none() || py::len(answer) == 0) {
    return py::none();
  }
  py::object row = answer.attr("iloc")[py::int_(0)];
  py::object close_commission = row.attr("close_commission");
  py::object close_commission_today = row.attr("close_commission_today");
  py::object commission_type = commission_type_of(row.attr("commission_type"));
  py::object open_commission = row.attr("open_commission");
  py::object long_margin = row.attr("long_margin_ratio");
  py::object short_margin = row.attr("short_margin_ratio");
  // The row's columns are renamed on the way in: for example close_commission becomes
  // close_commission_ratio and open_commission becomes open_commission_ratio.
  return module_attr("vantor.model.instrument", "FuturesTradingParameters")(
      py::arg("close_commission_ratio") = close_commission,
      py::arg("close_commission_today_ratio") = close_commission_today,
      py::arg("commission_type") = commission_type,
      py::arg("open_commission_ratio") = open_commission,
      py::arg("long_margin_ratio") = long_margin, py::arg("short_margin_ratio") = short_margin);
}

py::object available_data_range(py::object self, py::object frequency) {
  py::object date_cls = module_attr("datetime", "date");
  py::object timedelta = module_attr("datetime", "timedelta");
  // The fixed first date matches the start of the calendar that init loads from the service. It
  // also bounds how far back the search below may reach.
  py::object first_date = date_cls(2005, 1, 4);
  const std::int64_t first_ns = to_ns(first_date);
  // The host machine's clock, not the run clock: the question is what the service holds now.
  py::object start = py::object(self.attr("get_previous_trading_date")(date_cls.attr("today")()))
                         .attr("__sub__")(timedelta(py::arg("days") = 7));
  py::object widen = timedelta(py::arg("days") = 30);
  // The window grows backwards from today; past the first date of every range there is
  // nothing left to find.
  while (to_ns(start) >= first_ns) {
    // Probes a fixed instrument's closing prices at the asked frequency, from start up to today.
    py::object answer = client("get_price")(
        "000001.XSHG", start, date_cls.attr("today")(), py::arg("fields") = "ClosingPx",
        py::arg("frequency") = frequency, py::arg("adjust_type") = "internal");
    if (!none_or_empty(answer)) {
      py::object last = py::object(answer.attr("index"))[py::int_(-1)];
      // The answered range runs from the fixed first date to the date of the newest bar found.
      return py::make_tuple(first_date, last.attr("date")());
    }
    start = start.attr("__sub__")(widen);
  }
  // No window up to the first date returned any bar.
  return py::none();
}

}  // namespace service_source

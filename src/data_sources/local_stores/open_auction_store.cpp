// OpenAuctionVolumeStore: opening-auction volumes from the self-updating bundle file
// "open_auction_volume.h5", which fills itself from the data service through the store's
// callback.
#include "local_stores.hpp"
#include "orbisto/convert.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/pyclass.hpp"
#include "self_updating_support.hpp"

namespace local_stores {
namespace {

using orbisto::module_attr;

// The class's registered name, also used in the RuntimeError raised when a reader runs on an
// uninitialised store.
const char *const kStore = "OpenAuctionVolumeStore";
// The probe asks for an instrument every account may see.
const char *const kProbeId = "000001.XSHE";

// Sets the instance's `init` flag. It is false when the environment's lumeqc_init is falsy, in
// which case the service is never contacted, or when the client refuses with PermissionDenied. It
// is true once the probe succeeds, and the bundle is built after that. Any other error from the
// probe propagates and leaves `init` unset.
void init(py::object self, py::object auto_update_bundle_path, py::object end_date) {
  require_str(auto_update_bundle_path, "auto_update_bundle_path");
  py::object env = engine_env();
  if (!py::bool_(env.attr("lumeqc_init"))) {
    self.attr("init") = false;
    return;
  }
  try {
    py::object date_cls = module_attr("datetime", "date");
    py::object first = date_cls.attr("today")();
    py::object last = date_cls.attr("today")();
    // A one-day probe for today whose answer is discarded: it only tests whether the call is
    // allowed.
    client("get_open_auction_info")(kProbeId, first, last);
    self.attr("init") = true;
    py::list fields;
    fields.append("volume");
    // The bundle gets this store's bound get_open_auction_info as its api and asks for the single
    // field volume.
    self.attr("_auto_update_bundle_module") = automatic_update_bundle()(
        py::arg("path") = auto_update_bundle_path, py::arg("filename") = "open_auction_volume.h5",
        py::arg("api") = self.attr("get_open_auction_info"), py::arg("fields") = fields,
        py::arg("end_date") = end_date);
  } catch (py::error_already_set &e) {
    // Only the client's refusal is absorbed, including one raised while building the bundle; any
    // other error re-raises.
    if (!is_permission_denied(e)) {
      throw;
    }
    warn_user("warn", py::str("Lumeqc does not have permission to obtain open auction info data, "
                              "daily bundle will be used for calculation."));
    self.attr("init") = false;
  }
}

// Returns 0 when the bundle has no record for this instrument and datetime, or an empty one.
// Otherwise it returns the record's volume field.
py::object get_open_auction_volume(py::object self, py::object instrument, py::object dt) {
  if (!py::bool_(self.attr("init"))) {
    raise_not_initialised(kStore);
  }
  py::object record = self.attr("_auto_update_bundle_module").attr("get_data")(instrument, dt);
  if (record.is_none() || py::len(record) == 0) {
    return py::int_(0);
  }
  return record[py::str("volume")];
}

// The trading days of the requested range that the client's rows do not cover, each stamped
// 09:00:00 of its day.
py::object missing_day_stamps(const py::object &covered, const py::object &wanted) {
  // A set makes each membership test a hash lookup; duplicate covered days collapse into one
  // entry.
  py::set covered_days(covered);
  py::list missing;
  for (py::handle day : orbisto::tuple_of(wanted)) {
    if (!covered_days.contains(day)) {
      missing.append(day);
    }
  }
  py::object pandas = py::module_::import("pandas");
  // normalize drops any clock time before nine hours are added, so every missing day is stamped at
  // the same hour whatever its input time.
  return pandas.attr("DatetimeIndex")(missing).attr("normalize")().attr("__add__")(
      pandas.attr("Timedelta")(py::arg("hours") = 9));
}

// The bundle's callback, with `self` unused. It returns None when the client answers nothing;
// otherwise it returns the client frame padded with one zero row per missing trading day.
py::object get_open_auction_info(py::object /*self*/, py::object order_book_id, py::object start_date,
                                 py::object end_date, py::object fields) {
  require_str(order_book_id, "order_book_id");
  require_list(fields, "fields");
  py::object frame = client("get_open_auction_info")(order_book_id, start_date, end_date, fields);
  if (none_or_empty(frame)) {
    return py::none();
  }
  py::object env = engine_env();
  py::object instrument = env.attr("get_instrument")(order_book_id);
  py::object source = env.attr("data_proxy").attr("_data_source");
  // Assumes the frame is indexed by (order_book_id, datetime): selecting the id leaves the
  // datetimes, which are mapped to trading dates.
  py::object row_times = py::object(frame.attr("loc")[order_book_id]).attr("index");
  py::object covered = source.attr("batch_get_trading_date")(row_times);
  py::object wanted = source.attr("get_trading_dates")(start_date, end_date);
  // Counts only: a frame with one row per trading day of the range is taken as complete.
  if (py::len(covered) == py::len(wanted)) {
    return frame;
  }
  py::object stamps = missing_day_stamps(covered, wanted);
  py::object numpy = py::module_::import("numpy");
  py::object records = frame.attr("to_records")();
  // The rows take the records' dtype and start zeroed, so every field except the two set below,
  // volume included, reads 0 on padded days.
  py::object added = numpy.attr("zeros")(py::len(stamps), py::arg("dtype") = records.attr("dtype"));
  added[py::str("datetime")] = stamps;
  added[py::str("order_book_id")] = instrument.attr("order_book_id");
  py::object joined = numpy.attr("concatenate")(py::make_tuple(records, added));
  // A structured array sorts by its fields in order, and to_records puts the index fields first,
  // so the padded rows fall into datetime order.
  joined.attr("sort")();
  py::list keys;
  keys.append("order_book_id");
  keys.append("datetime");
  // Restores the same two-level index the client's frame had.
  return py::module_::import("pandas").attr("DataFrame")(joined).attr("set_index")(keys);
}

}  // namespace

void register_open_auction_store(py::module_ &m) {
  orbisto::PyClass(m, kStore, py::tuple(),
                   "The volume traded in an instrument's opening auction on a trading day, from "
                   "the self-updating bundle file \"open_auction_volume.h5\".")
      .def_init(&init, py::arg("auto_update_bundle_path"), py::arg("end_date"))
      .def("get_open_auction_volume", &get_open_auction_volume, py::arg("instrument"),
           py::arg("dt"))
      .def("get_open_auction_info", &get_open_auction_info, py::arg("order_book_id"),
           py::arg("start_date"), py::arg("end_date"), py::arg("fields"))
      .finish();
}

}  // namespace local_stores

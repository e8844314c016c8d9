// FuturesTradingParametersStore: a futures contract's margins and commission rates of a day,
// from the self-updating bundle file "futures_trading_parameters.h5", with the run's
// overrides by contract or by underlying symbol.
#include <string>

#include "local_stores.hpp"
#include "orbisto/convert.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/pyclass.hpp"
#include "self_updating_support.hpp"
#include "trading_parameters.hpp"

namespace local_stores {
namespace {

using orbisto::module_attr;
namespace tp = trading_parameters;

const char *const kStore = "FuturesTradingParametersStore";
const char *const kParameterNames[] = {"long_margin_ratio",     "short_margin_ratio",
                                       "commission_type",       "open_commission_ratio",
                                       "close_commission_ratio", "close_commission_today_ratio"};
// The bundle's history starts here (a date number).
const int kFirstDate = 20100401;
// Any contract the service knows serves as the probe.
const char *const kProbeId = "A2401";

std::string g_module_name;

py::list parameter_names() {
  py::list names;
  for (const char *name : kParameterNames) {
    names.append(name);
  }
  return names;
}

py::object commission_types() { return module_attr("vantor.const", "COMMISSION_TYPE"); }

bool is_parameter_name(py::handle key) {
  for (const char *name : kParameterNames) {
    if (key.equal(py::str(name))) {
      return true;
    }
  }
  return false;
}

void init(py::object self, py::object auto_update_bundle_path, py::object end_date,
          py::object custom_future_info) {
  require_str(auto_update_bundle_path, "auto_update_bundle_path");
  require_dict(custom_future_info, "custom_future_info");
  self.attr("_env") = engine_env();
  if (!py::bool_(self.attr("_env").attr("lumeqc_init"))) {
    self.attr("init") = false;
    return;
  }
  py::object version = py::getattr(py::module_::import("lumeqc"), "__version__", py::none());
  if (tp::version_below_supported(version)) {
    warn_user("warning", py::str("Vantor already supports backtesting using futures historical "
                                 "margins and rates, please upgrade Lumeqc to version 2.11.12 "
                                 "and above to use it"));
  }
  try {
    client("futures").attr("get_trading_parameters")(kProbeId);
    self.attr("init") = true;
    self.attr("_auto_update_bundle_module") = automatic_update_bundle()(
        py::arg("path") = auto_update_bundle_path,
        py::arg("filename") = "futures_trading_parameters.h5",
        py::arg("api") = self.attr("get_trading_parameters"),
        py::arg("fields") = module_attr(g_module_name.c_str(), "FUTURES_TRADING_PARAMETERS_FIELDS"),
        py::arg("end_date") = end_date, py::arg("start_date") = kFirstDate);
    self.attr("_custom_data") = custom_future_info;
  } catch (py::error_already_set &e) {
    if (!is_permission_denied(e)) {
      throw;
    }
    warn_user("warning",
              py::str("Lumeqc does not have permission to obtain futures histrical trading "
                      "parameters, \"config.base.futures_time_series_trading_parameters\" will "
                      "be disabled."));
    self.attr("init") = false;
  }
}

py::object set_custom_info(py::object data, py::object custom_info) {
  require_dict(custom_info, "custom_info");
  py::object by_money = commission_types().attr("BY_MONEY");
  // The pairs as they stand now, held while the keys' own comparisons run.
  for (py::handle pair : orbisto::items_of(custom_info)) {
    py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0);
    py::handle value = PyTuple_GET_ITEM(pair.ptr(), 1);
    // The record has a field for the six parameters only; other keys have nowhere to go.
    if (!is_parameter_name(key)) {
      continue;
    }
    if (key.equal(py::str("commission_type"))) {
      data[key] = py::int_(value.equal(by_money) ? 0 : 1);
    } else {
      data[key] = value;
    }
  }
  return data;
}

py::object store_class() { return module_attr(g_module_name.c_str(), kStore); }

py::object to_namedtuple(py::object arr) {
  py::dict values;
  for (py::handle name : py::object(arr.attr("dtype").attr("names"))) {
    values[name] = arr[name];
  }
  if (PyDict_DelItemString(values.ptr(), "trading_dt") < 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();  // a record without the field: nothing to drop
  }
  values["commission_type"] =
      py::object(store_class().attr("COMMISSION_TYPE_MAP"))[values["commission_type"]];
  return module_attr("vantor.data.base_data_source.storages", "FuturesTradingParameters")(
      **values);
}

// The text is filled before it is translated, so each instrument and day reads as its own
// message.
void warn_missing_record(const py::object &instrument, const py::object &dt) {
  py::str first("{}'s trading parameters are abnormal on {}, the lastst parameters will be used "
                "for calculations.");
  py::str second("Please ask your data provider to repair these trading parameters.");
  py::object filled =
      py::str("{}\n{}").format(first.format(instrument.attr("order_book_id"), dt), second);
  warn_user("warn", filled);
}

// The overrides that apply to the instrument: its contract's entry, else its underlying
// symbol's; none when neither holds any.
py::object overrides_for(const py::object &custom_data, const py::object &instrument) {
  if (!py::bool_(custom_data)) {
    return py::none();
  }
  py::object entry = custom_data.attr("get")(instrument.attr("order_book_id"));
  if (!py::bool_(entry)) {
    entry = custom_data.attr("get")(instrument.attr("underlying_symbol"));
  }
  return py::bool_(entry) ? entry : py::none();
}

py::object get_futures_trading_parameters(py::object self, py::object instrument, py::object dt) {
  if (!py::bool_(self.attr("init"))) {
    raise_not_initialised(kStore);
  }
  py::object record = self.attr("_auto_update_bundle_module").attr("get_data")(instrument, dt);
  if (record.is_none()) {
    warn_missing_record(instrument, dt);
    return py::none();
  }
  py::object entry = overrides_for(self.attr("_custom_data"), instrument);
  if (!entry.is_none()) {
    // The bundle's record is a view into its table: the run's overrides go into a copy, or
    // they would stay in the table for later answers and later runs.
    record = self.attr("_set_custom_info")(record.attr("copy")(), entry);
  }
  return self.attr("_to_namedtuple")(record);
}

}  // namespace

void register_trading_parameters_store(py::module_ &m) {
  g_module_name = m.attr("__name__").cast<std::string>();
  m.attr("FUTURES_TRADING_PARAMETERS_FIELDS") = parameter_names();

  py::object types = commission_types();
  py::dict type_map;
  type_map[py::int_(0)] = types.attr("BY_MONEY");
  type_map[py::int_(1)] = types.attr("BY_VOLUME");
  py::list dtype_fields;
  dtype_fields.append(py::make_tuple("order_book_id", "O"));
  dtype_fields.append(py::make_tuple("trading_date", "datetime64[ns]"));
  for (const char *name : kParameterNames) {
    dtype_fields.append(py::make_tuple(name, "<f8"));
  }
  py::object dtype = module_attr("numpy", "dtype")(dtype_fields);

  orbisto::PyClass(m, kStore, py::tuple(),
                   "A futures contract's margin ratios and commission rates of a day, from the "
                   "self-updating bundle file \"futures_trading_parameters.h5\", with the run's "
                   "overrides.")
      .attr("COMMISSION_TYPE_MAP", type_map)
      .attr("futures_trading_parameters_dtype", dtype)
      .def_init(&init, py::arg("auto_update_bundle_path"), py::arg("end_date"),
                py::arg("custom_future_info"))
      .def_lru_cached("get_futures_trading_parameters", py::int_(128),
                      &get_futures_trading_parameters, py::arg("instrument"), py::arg("dt"))
      .def_static("_set_custom_info", &set_custom_info, py::arg("data"), py::arg("custom_info"))
      .def_static("_to_namedtuple", &to_namedtuple, py::arg("arr"))
      .def("get_trading_parameters", &tp::get_trading_parameters, py::arg("order_book_id"),
           py::arg("start_date"), py::arg("end_date"), py::arg("fields") = py::none())
      .def("_get_trading_parameters_of_continuous", &tp::get_trading_parameters_of_continuous,
           py::arg("order_book_id"), py::arg("start_date"), py::arg("end_date"))
      .finish();
}

}  // namespace local_stores

// Module fund_queries: importing it publishes the `fund` namespace of fund-data queries in the
// strategy API. Each query is allowed in five execution phases only, checks its arguments by
// the engine's rules and hands the call to the data-service client's function of the same
// name, returning its answer unchanged.
#include <pybind11/pybind11.h>

#include <string>

#include "fund_queries.hpp"
#include "orbisto/capi.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/module.hpp"
#include "orbisto/pyclass.hpp"

namespace py = pybind11;

namespace fund_queries {
namespace {

py::object build_rule(const py::object &verify_that, const char *parameter, Rule rule,
                      const py::object &nav_fields) {
  py::object check = verify_that(parameter);
  switch (rule) {
    case Rule::kText:
      return check.attr("is_instance_of")(py::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    case Rule::kTextOrList:
      return check.attr("is_instance_of")(py::make_tuple(
          py::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)),
          py::handle(reinterpret_cast<PyObject *>(&PyList_Type))));
    case Rule::kDate:
      return check.attr("is_valid_date")(py::arg("ignore_none") = true);
    case Rule::kNavFields:
      return check.attr("are_valid_fields")(nav_fields, py::arg("ignore_none") = true);
  }
  throw std::logic_error("unknown argument rule");
}

}  // namespace
}  // namespace fund_queries

ORBISTO_MODULE(fund_queries, m) {
  using namespace fund_queries;
  using orbisto::import_from;
  m.doc() = "The `fund` namespace of fund-data queries in the strategy API.";

  py::object phases = import_from("vantor.const", "EXECUTION_PHASE");
  py::object execution_context = import_from("vantor.core.execution_context", "ExecutionContext");
  py::object apply_rules = import_from("vantor.utils.arg_checker", "apply_rules");
  py::object verify_that = import_from("vantor.utils.arg_checker", "verify_that");
  m.attr("lumeqc") = py::module_::import("lumeqc");
  py::object export_as_api = import_from("vantor", "export_as_api");

  py::list nav_fields;
  for (const char *field :
       {"acc_net_value", "unit_net_value", "subscribe_status", "redeem_status", "change_rate"}) {
    nav_fields.append(field);
  }
  m.attr("VALID_NAV_FIELDS") = nav_fields;

  // Published before its queries are attached: the API holds the class itself, so the
  // queries attached below are seen there.
  orbisto::PyClass namespace_class(m, "fund");
  py::object fund = export_as_api(namespace_class.finish());
  m.attr("fund") = fund;

  std::vector<std::pair<std::string, py::object>> wrapped;
  for (std::size_t index = 0; index < queries().size(); ++index) {
    const Query &query = queries()[index];
    py::object phase_guard = execution_context.attr("enforce_phase")(
        phases.attr("ON_INIT"), phases.attr("BEFORE_TRADING"), phases.attr("ON_BAR"),
        phases.attr("AFTER_TRADING"), phases.attr("SCHEDULED"));
    py::list rules;
    for (const auto &rule : query.rules) {
      rules.append(build_rule(verify_that, rule.first, rule.second, nav_fields));
    }
    py::object checked = apply_rules(*rules)(make_body(m, index));
    py::object function = phase_guard(checked);
    const std::string function_name = std::string("_fund_") + query.name;
    m.attr(function_name.c_str()) = function;
    wrapped.emplace_back(query.name, function);
  }
  for (const auto &entry : wrapped) {
    py::setattr(fund, entry.first.c_str(), orbisto::steal(PyStaticMethod_New(entry.second.ptr())));
  }
}

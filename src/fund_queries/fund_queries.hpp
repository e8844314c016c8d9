// Module fund_queries: the `fund` namespace of fund-data queries in the strategy API.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace fund_queries {
namespace py = pybind11;

// A query's argument rule, built with the engine's verify_that.
enum class Rule { kText, kTextOrList, kDate, kNavFields };

struct Parameter {
  const char *name;
  bool defaults_to_none;
};

struct Query {
  const char *name;  // in the namespace and in the client's `fund`
  std::vector<Parameter> parameters;
  std::vector<std::pair<const char *, Rule>> rules;  // parameter checked, rule, in order
  const char *doc;
};

// The ten queries in the order they are defined and attached (queries.cpp).
const std::vector<Query> &queries();

// The body of queries()[index]: calls lumeqc.fund.<name> with its parameters positionally; a
// function of `module` whose signature inspect.signature reads, as the argument rules need,
// and that takes its arguments as a Python function does (bodies.cpp).
py::object make_body(py::module_ &module, std::size_t index);

}  // namespace fund_queries

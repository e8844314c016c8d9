#include <array>
#include <stdexcept>
#include <string>
#include <utility>

#include "fund_queries.hpp"
#include "orbisto/capi.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/signature.hpp"

namespace fund_queries {
namespace {

constexpr std::size_t kQueryCount = 10;
constexpr std::size_t kMostParameters = 4;

// The client function of the query, looked up at each call so a replaced client is seen.
py::object client_function(const char *name) {
  return orbisto::module_attr("lumeqc", "fund").attr(name);
}

// "(a, b=None)": the query's parameters as a def writes them.
std::string parameter_list(const Query &query) {
  std::string text = "(";
  for (std::size_t i = 0; i < query.parameters.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += query.parameters[i].name;
    if (query.parameters[i].defaults_to_none) {
      text += "=None";
    }
  }
  return text + ")";
}

// The body of query I: the client's function of the same name called with the parameters
// positionally (None for each one left to its default), bound as a Python function binds them.
template <std::size_t I>
PyObject *body(PyObject *function, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  const auto n = static_cast<Py_ssize_t>(queries()[I].parameters.size());
  PyObject *values[kMostParameters] = {};
  if (!orbisto::bind_arguments(function, args, PyVectorcall_NARGS(nargsf), kwnames, values, n)) {
    return nullptr;
  }
  return orbisto::guarded([&]() -> PyObject * {
    py::object client = client_function(queries()[I].name);
    return orbisto::steal(PyObject_Vectorcall(client.ptr(), values, static_cast<size_t>(n), nullptr))
        .release()
        .ptr();
  });
}

template <std::size_t... I>
constexpr std::array<vectorcallfunc, kQueryCount> entries(std::index_sequence<I...>) {
  return {&body<I>...};
}

}  // namespace

py::object make_body(py::module_ &module, std::size_t index) {
  const std::vector<Query> &table = queries();
  if (table.size() != kQueryCount || index >= kQueryCount) {
    throw std::logic_error("the query table and its bodies differ in size");
  }
  const Query &query = table[index];
  if (query.parameters.size() > kMostParameters) {
    throw std::logic_error("no body for a query of this arity");
  }
  static constexpr auto kEntries = entries(std::make_index_sequence<kQueryCount>{});
  return orbisto::fast_function(kEntries[index], module, std::string("_fund_") + query.name,
                                parameter_list(query).c_str(), query.doc,
                                static_cast<Py_ssize_t>(query.parameters.size()));
}

}  // namespace fund_queries

#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fund_queries.hpp"
#include "orbisto/capi.hpp"
#include "orbisto/imports.hpp"
#include "../tick_quote_board/python_call.hpp"

namespace fund_queries {
namespace {

constexpr std::size_t kQueryCount = 10;

// The client function of the query, looked up at each call so a replaced client is seen.
py::object client_function(const char *name) {
  return orbisto::module_attr("lumeqc", "fund").attr(name);
}

// "name(a, b=None)\n--\n\ndoc": the host reads the text before the marker as the function's
// signature (its __text_signature__) and keeps the rest as its documentation.
std::string documented_signature(const std::string &function_name, const Query &query) {
  std::string text = function_name + "(";
  for (std::size_t i = 0; i < query.parameters.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += query.parameters[i].name;
    if (query.parameters[i].defaults_to_none) {
      text += "=None";
    }
  }
  return text + ")\n--\n\n" + query.doc;
}

// What a body needs of its query, made once; the method table points into it.
struct BodyInfo {
  std::string function_name;  // "_fund_get_nav"
  std::string doc;
  std::vector<const char *> names;
  std::size_t required = 0;  // the leading parameters without a default
};

std::array<BodyInfo, kQueryCount> &infos() {
  static auto *table = new std::array<BodyInfo, kQueryCount>();  // kept for the process
  return *table;
}

// The body of query I: the client's function of the same name called with the parameters
// positionally, None for each one left to its default; bound as a Python function binds them.
template <std::size_t I>
PyObject *body(PyObject * /*module*/, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  const BodyInfo &info = infos()[I];
  const std::size_t n = info.names.size();
  PyObject *values[4] = {};
  if (!python_call::bind(info.function_name.c_str(), info.names.data(), n, info.required,
                                 false, args, nargs, kwnames, values)) {
    return nullptr;
  }
  return orbisto::guarded([&]() -> PyObject * {
    for (std::size_t i = 0; i < n; ++i) {
      if (values[i] == nullptr) {
        values[i] = Py_None;
      }
    }
    py::object function = client_function(queries()[I].name);
    return orbisto::steal(PyObject_Vectorcall(function.ptr(), values, n, nullptr)).release().ptr();
  });
}

template <std::size_t... I>
std::array<PyMethodDef, kQueryCount> &method_defs(std::index_sequence<I...>) {
  static auto *defs = new std::array<PyMethodDef, kQueryCount>{
      orbisto::fast_method<&body<I>>(nullptr, nullptr)...};  // names and docs filled below
  return *defs;
}

}  // namespace

py::object make_body(py::module_ &module, std::size_t index) {
  const std::vector<Query> &table = queries();
  if (table.size() != kQueryCount || index >= kQueryCount) {
    throw std::logic_error("the query table and its bodies differ in size");
  }
  const Query &query = table[index];
  if (query.parameters.size() > 4) {
    throw std::logic_error("no body for a query of this arity");
  }
  BodyInfo &info = infos()[index];
  info.function_name = std::string("_fund_") + query.name;
  info.doc = documented_signature(info.function_name, query);
  info.names.clear();
  info.required = 0;
  for (const Parameter &parameter : query.parameters) {
    info.names.push_back(parameter.name);
    if (!parameter.defaults_to_none) {
      ++info.required;
    }
  }
  PyMethodDef &def = method_defs(std::make_index_sequence<kQueryCount>{})[index];
  def.ml_name = info.function_name.c_str();
  def.ml_doc = info.doc.c_str();
  py::object module_name = module.attr("__name__");
  return orbisto::steal(PyCFunction_NewEx(&def, module.ptr(), module_name.ptr()));
}

}  // namespace fund_queries

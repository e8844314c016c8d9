#include <string>

#include "fund_queries.hpp"
#include "orbisto/imports.hpp"

namespace fund_queries {
namespace {

// The client function of the query, looked up at each call so a replaced client is seen.
py::object client_function(const std::string &name) {
  return orbisto::module_attr("lumeqc", "fund").attr(name.c_str());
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

py::arg_v none_default(const char *name) { return py::arg(name) = py::none(); }

}  // namespace

py::object make_body(py::module_ &module, const Query &query) {
  const std::string function_name = std::string("_fund_") + query.name;
  const std::string doc = documented_signature(function_name, query);
  const std::string name = query.name;
  const auto &p = query.parameters;
  // The signature is written into the documentation by hand above.
  py::options options;
  options.disable_function_signatures();
  auto common = [&](auto &&body, const auto &...args) {
    return py::cpp_function(body, py::name(function_name.c_str()), py::scope(module),
                            py::doc(doc.c_str()), args...);
  };
  switch (p.size()) {
    case 1: {
      auto body = [name](py::object a) { return client_function(name)(a); };
      return p[0].defaults_to_none ? common(body, none_default(p[0].name))
                                   : common(body, py::arg(p[0].name));
    }
    case 2: {
      auto body = [name](py::object a, py::object b) { return client_function(name)(a, b); };
      return common(body, py::arg(p[0].name), none_default(p[1].name));
    }
    case 4: {
      auto body = [name](py::object a, py::object b, py::object c, py::object d) {
        return client_function(name)(a, b, c, d);
      };
      return common(body, py::arg(p[0].name), none_default(p[1].name), none_default(p[2].name),
                    none_default(p[3].name));
    }
    default:
      throw std::logic_error("no body for a query of this arity");
  }
}

}  // namespace fund_queries

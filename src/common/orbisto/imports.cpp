#include "orbisto/imports.hpp"

#include <string>

namespace orbisto {

py::object module_attr(const char *module, const char *name) {
  return py::module_::import(module).attr(name);
}

std::string package_of(const py::module_ &module) {
  auto full = module.attr("__name__").cast<std::string>();
  auto dot = full.rfind('.');
  return dot == std::string::npos ? std::string() : full.substr(0, dot);
}

}  // namespace orbisto

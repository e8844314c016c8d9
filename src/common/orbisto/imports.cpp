#include "orbisto/imports.hpp"

#include <string>

namespace orbisto {

py::object module_attr(const char *module, const char *name) {
  return py::module_::import(module).attr(name);
}

py::object import_from(const char *module, const char *name) {
  py::object mod = py::module_::import(module);
  PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
  if (value != nullptr) {
    return py::reinterpret_steal<py::object>(value);
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
    throw py::error_already_set();
  }
  PyErr_Clear();
  std::string submodule = std::string(module) + "." + name;
  try {
    return py::module_::import(submodule.c_str());
  } catch (py::error_already_set &e) {
    // Only "this submodule does not exist" means the name is missing; the error of a
    // submodule that exists but fails to import (its name None, say) passes on as it is.
    if (!e.matches(PyExc_ModuleNotFoundError) ||
        !py::object(e.value().attr("name")).equal(py::str(submodule))) {
      throw;
    }
  }
  PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
  throw py::error_already_set();
}

std::string package_of(const py::module_ &module) {
  auto full = module.attr("__name__").cast<std::string>();
  auto dot = full.rfind('.');
  return dot == std::string::npos ? std::string() : full.substr(0, dot);
}

}  // namespace orbisto

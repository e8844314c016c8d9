// Names of the engine, the data-service client and the standard library are looked up when
// they are used, so a replaced attribute (a patched client function, a new Environment) is seen.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orbisto {
namespace py = pybind11;

// `module` imported (a dictionary lookup once it is loaded) and its attribute `name` read now.
py::object module_attr(const char *module, const char *name);

// `from module import name`: like module_attr, but a missing name is the ImportError that the
// import statement raises, and a submodule not yet loaded is imported.
py::object import_from(const char *module, const char *name);

// The package a module belongs to: "pkg.sub" for "pkg.sub.mod". Modules import their siblings
// through it, so the package works under any import name.
std::string package_of(const py::module_ &module);

}  // namespace orbisto

/*
 * Builds a Python class over Python bases with types.new_class, seeding its namespace with
 * __module__, __qualname__ and any __doc__. set() then attaches each member to the class.
 * annotate() swaps a method for an annotated copy. finish() must come last: it recomputes the
 * abstract methods and publishes the class in its module.
 */
#include "orbisto/pyclass.hpp"

#include "orbisto/imports.hpp"

#include <stdexcept>

namespace orbisto {

PyClass::PyClass(py::module_ &module, const char *name, py::tuple bases, const char *doc)
    : module_(module), name_(name) {
  py::dict preset;
  preset["__module__"] = module.attr("__name__");
  preset["__qualname__"] = py::str(name);
  if (doc != nullptr) {
    preset["__doc__"] = py::str(doc);
  }
  // types.new_class resolves the metaclass of the bases (ABCMeta for the engine's interfaces)
  // and runs __init_subclass__ hooks just as a class statement would.
  py::cpp_function body([preset](py::dict ns) { ns.attr("update")(preset); });
  cls_ = module_attr("types", "new_class")(name, bases, py::none(), body);
}

PyClass &PyClass::set(const char *name, py::object value) {
  py::setattr(cls_, name, value);
  return *this;
}

// The builtin property type, borrowed, so that calling it wraps getters the way @property does.
py::object PyClass::property() { return py::reinterpret_borrow<py::object>((PyObject *)&PyProperty_Type); }

py::object PyClass::wrap_lru_cache(py::object size, const py::object &f) {
  return module_attr("vantor.utils.functools", "lru_cache")(size)(f);
}

PyClass &PyClass::annotate(const char *name, py::dict annotations) {
  // Reads only the class's own __dict__, so a method inherited from a base is not found here.
  py::object member = steal(PyObject_GetItem(py::object(cls_.attr("__dict__")).ptr(), py::str(name).ptr()));
  if (!is_signed_method(member)) {
    throw std::invalid_argument(qualname(name) + ": annotations are given to a method or constructor "
                                "defined by def, def_fast or def_init");
  }
  return set(name, annotated(member, std::move(annotations)));
}

py::object PyClass::finish() {
  // ABCMeta fixes __abstractmethods__ when the class is created, and the bodies were set
  // afterwards. Without this recount, instantiation would still fail on methods now defined.
  module_attr("abc", "update_abstractmethods")(cls_);
  module_.attr(name_.c_str()) = cls_;
  return cls_;
}

}  // namespace orbisto

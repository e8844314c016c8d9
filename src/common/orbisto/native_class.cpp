#include "orbisto/native_class.hpp"

#include <cstddef>
#include <string>

#include "orbisto/convert.hpp"

namespace orbisto {
namespace native_class_detail {

py::object new_type(py::module_ &module, const char *name, const char *doc, destructor dealloc,
                    traverseproc traverse, inquiry clear) {
  // The type keeps pointers to its name and members: they live as long as the process.
  auto *type_name = new std::string(utf8(module.attr("__name__")) + "." + name);
  static PyMemberDef members[] = {
      {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Object, weakrefs), Py_READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
                         {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
                         {Py_tp_clear, reinterpret_cast<void *>(clear)},
                         {Py_tp_members, members},
                         {Py_tp_doc, const_cast<char *>(doc)},
                         {0, nullptr}};
  // Made immutable by make_immutable() once its methods are set.
  PyType_Spec spec = {type_name->c_str(), static_cast<int>(sizeof(Object)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return steal(PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr));
}

void make_immutable(PyTypeObject *type) {
  type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  PyType_Modified(type);
}

}  // namespace native_class_detail
}  // namespace orbisto

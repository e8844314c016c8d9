#include "orbisto/errors.hpp"

#include <string>

namespace orbisto {
namespace {

// "'float' object cannot be converted" from pybind11's "Unable to cast Python instance of type
// <class 'float'> to C++ type ...", which names the Python type in any build.
std::string cast_error_text(const char *what) {
  const std::string text(what);
  const std::string marker = "of type <class '";
  const auto start = text.find(marker);
  if (start != std::string::npos) {
    const auto name_start = start + marker.size();
    const auto name_end = text.find("'>", name_start);
    if (name_end != std::string::npos) {
      std::string name = text.substr(name_start, name_end - name_start);
      const auto dot = name.rfind('.');
      if (dot != std::string::npos) {
        name = name.substr(dot + 1);
      }
      return "'" + name + "' object cannot be converted";
    }
  }
  return "value cannot be converted";
}

}  // namespace

void set_cast_error(const py::cast_error &error) {
  PyErr_SetString(PyExc_TypeError, cast_error_text(error.what()).c_str());
}

PyObject *refuse_pickling(PyObject *self) {
  PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
  return nullptr;
}

}  // namespace orbisto

// Building Python classes whose bases are Python classes (the engine's interfaces, redis-py's
// client, a sibling module's class). pybind11's class_ cannot take a Python base, so the class is
// created through its bases' metaclass and filled with C++ functions bound as methods. Instance
// state lives in the instance __dict__ under the attribute names other components read.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace orbisto {
namespace py = pybind11;

class PyClass {
 public:
  // `bases` may be empty (a plain class deriving from object).
  PyClass(py::module_ &module, const char *name, py::tuple bases = py::tuple(),
          const char *doc = nullptr);

  // The constructor. The C++ function takes self first. It carries the class's name rather
  // than "__init__", which pybind11 would take for one of its own placement constructors.
  template <typename Func, typename... Extra>
  PyClass &def_init(Func &&f, const Extra &...extra) {
    return set("__init__", py::cpp_function(std::forward<Func>(f), py::name(name_.c_str()),
                                            py::is_method(cls_), extra...));
  }

  // An instance method; the C++ function takes self first. With py::arg extras, name only the
  // arguments after self.
  template <typename Func, typename... Extra>
  PyClass &def(const char *name, Func &&f, const Extra &...extra) {
    return set(name, py::cpp_function(std::forward<Func>(f), py::name(name),
                                      py::is_method(cls_), extra...));
  }

  // An instance method memoised by the engine's lru_cache(size) (None: unbounded), so that
  // self and every argument form the key exactly as for a method decorated in Python.
  template <typename Func, typename... Extra>
  PyClass &def_lru_cached(const char *name, py::object size, Func &&f, const Extra &...extra) {
    py::cpp_function plain(std::forward<Func>(f), py::name(name), py::arg("self"), extra...);
    return set(name, wrap_lru_cache(std::move(size), plain));
  }

  template <typename Func, typename... Extra>
  PyClass &def_static(const char *name, Func &&f, const Extra &...extra) {
    py::cpp_function plain(std::forward<Func>(f), py::name(name), extra...);
    return set(name, py::reinterpret_steal<py::object>(PyStaticMethod_New(plain.ptr())));
  }

  // A class method; the C++ function takes the class first. With py::arg extras, name
  // py::arg("cls") first.
  template <typename Func, typename... Extra>
  PyClass &def_classmethod(const char *name, Func &&f, const Extra &...extra) {
    py::cpp_function plain(std::forward<Func>(f), py::name(name), extra...);
    return set(name, py::reinterpret_steal<py::object>(PyClassMethod_New(plain.ptr())));
  }

  template <typename Getter>
  PyClass &def_property_readonly(const char *name, Getter &&getter) {
    py::cpp_function fget(std::forward<Getter>(getter), py::name(name), py::is_method(cls_));
    return set(name, property()(fget));
  }

  template <typename Getter, typename Setter>
  PyClass &def_property(const char *name, Getter &&getter, Setter &&setter) {
    py::cpp_function fget(std::forward<Getter>(getter), py::name(name), py::is_method(cls_));
    py::cpp_function fset(std::forward<Setter>(setter), py::name(name), py::is_method(cls_));
    return set(name, property()(fget, fset));
  }

  // A class attribute (constants, prefixes, tables).
  PyClass &attr(const char *name, py::object value) { return set(name, std::move(value)); }

  // Settles the abstract methods of ABC bases against the bodies added, publishes the class
  // in its module and returns it.
  py::object finish();

  const py::object &cls() const { return cls_; }

 private:
  PyClass &set(const char *name, py::object value);
  static py::object property();
  static py::object wrap_lru_cache(py::object size, const py::cpp_function &f);

  py::module_ module_;
  std::string name_;
  py::object cls_;
};

}  // namespace orbisto

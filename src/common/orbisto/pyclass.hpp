// Building Python classes whose bases are Python classes (the engine's interfaces, redis-py's
// client, a sibling module's class). pybind11's class_ cannot take a Python base, so the class is
// created through its bases' metaclass and filled with C++ functions bound as methods. Instance
// state lives in the instance __dict__ under the attribute names other components read.
//
// Every method, static method, class method, memoised method and constructor defined here is a
// method descriptor over the pybind11 function (orbisto/signature.hpp) that reads as a Python
// one: inspect.signature gives its parameters (names, defaults, positional-only and keyword-only
// parts, as its py::arg extras say), annotate() adds annotations, and a call whose arguments do
// not fit raises Python's own TypeError for it. def_fast() makes the same kind of method over a
// plain C++ function called without pybind11's dispatcher (orbisto/python_call.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

#include "orbisto/capi.hpp"
#include "orbisto/python_call.hpp"
#include "orbisto/signature.hpp"

namespace orbisto {
namespace py = pybind11;

class PyClass {
 public:
  // `bases` may be empty (a plain class deriving from object).
  PyClass(py::module_ &module, const char *name, py::tuple bases = py::tuple(),
          const char *doc = nullptr);

  // The constructor. The C++ function takes self first. It carries the class's name rather
  // than "__init__", which pybind11 would take for one of its own placement constructors.
  // A constructor, here or by def_fast, refuses a self that is no instance of the class with
  // the TypeError of the host's method descriptors, before its body calls the bases.
  template <typename Func, typename... Extra>
  PyClass &def_init(Func &&f, const Extra &...extra) {
    return set("__init__", inspectable(py::cpp_function(std::forward<Func>(f), py::name(name_.c_str()),
                                                        py::is_method(cls_), extra...),
                                       cls_, "__init__", true));
  }

  // An instance method; the C++ function takes self first. With py::arg extras, name only the
  // arguments after self.
  template <typename Func, typename... Extra>
  PyClass &def(const char *name, Func &&f, const Extra &...extra) {
    return set(name, inspectable(py::cpp_function(std::forward<Func>(f), py::name(name),
                                                  py::is_method(cls_), extra...),
                                 cls_, name));
  }

  // An instance method running `Body` (a function of py::handle, py::object or PyObject *
  // parameters, self first) on the fast call path; `parameters` as a def writes them, self
  // included: "(self, order_book_id, count=0)". The hot paths' methods.
  template <auto Body>
  PyClass &def_fast(const char *name, const char *parameters, const char *doc = nullptr) {
    return set(name, python_call::function<Body>(cls_, name, parameters, doc, is_constructor(name)));
  }

  // An instance method memoised by the engine's lru_cache(size) (None: unbounded), so that
  // self and every argument form the key exactly as for a method decorated in Python.
  template <typename Func, typename... Extra>
  PyClass &def_lru_cached(const char *name, py::object size, Func &&f, const Extra &...extra) {
    py::cpp_function plain(std::forward<Func>(f), py::name(name), py::arg("self"), extra...);
    return set(name, wrap_lru_cache(std::move(size), inspectable(plain, cls_, name)));
  }

  template <typename Func, typename... Extra>
  PyClass &def_static(const char *name, Func &&f, const Extra &...extra) {
    py::cpp_function plain(std::forward<Func>(f), py::name(name), extra...);
    return set(name, steal(PyStaticMethod_New(inspectable(plain, cls_, name).ptr())));
  }

  // A class method; the C++ function takes the class first. With py::arg extras, name
  // py::arg("cls") first.
  template <typename Func, typename... Extra>
  PyClass &def_classmethod(const char *name, Func &&f, const Extra &...extra) {
    py::cpp_function plain(std::forward<Func>(f), py::name(name), extra...);
    return set(name, steal(PyClassMethod_New(inspectable(plain, cls_, name).ptr())));
  }

  // Properties. The getter and setter are functions of the class named as the property, as
  // those of a @property written in Python are (never pybind11's own function objects).
  template <typename Getter>
  PyClass &def_property_readonly(const char *name, Getter &&getter) {
    py::cpp_function fget(std::forward<Getter>(getter), py::name(name), py::is_method(cls_));
    return set(name, property()(inspectable(fget, cls_, name)));
  }

  template <typename Getter, typename Setter>
  PyClass &def_property(const char *name, Getter &&getter, Setter &&setter) {
    py::cpp_function fget(std::forward<Getter>(getter), py::name(name), py::is_method(cls_));
    py::cpp_function fset(std::forward<Setter>(setter), py::name(name), py::is_method(cls_));
    return set(name, property()(inspectable(fget, cls_, name), inspectable(fset, cls_, name)));
  }

  // A read-only property whose getter runs `Body` (of the one parameter self) on the fast call
  // path: the hot paths' properties.
  template <auto Body>
  PyClass &def_fast_property(const char *name, const char *doc = nullptr) {
    py::object fget = python_call::function<Body>(cls_, name, "(self)", doc);
    return set(name, property()(fget, py::none(), py::none(), doc == nullptr ? py::object(py::none()) : py::str(doc)));
  }

  // A class attribute (constants, prefixes, tables).
  PyClass &attr(const char *name, py::object value) { return set(name, std::move(value)); }

  // Annotations of the method or constructor ("__init__") `name` defined above: parameter
  // name, or "return" for the result, to the annotation, as inspect.signature and
  // __annotations__ give them for a function written in Python.
  PyClass &annotate(const char *name, py::dict annotations);

  // Settles the abstract methods of ABC bases against the bodies added, publishes the class
  // in its module and returns it.
  py::object finish();

  const py::object &cls() const { return cls_; }

 private:
  PyClass &set(const char *name, py::object value);
  static bool is_constructor(const char *name) { return std::string_view(name) == "__init__"; }
  static py::object property();
  static py::object wrap_lru_cache(py::object size, const py::object &f);
  // "Class.name", as Python names the class's function in its errors.
  std::string qualname(const char *name) const { return name_ + "." + name; }

  py::module_ module_;
  std::string name_;
  py::object cls_;
};

}  // namespace orbisto

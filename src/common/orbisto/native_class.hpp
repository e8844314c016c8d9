// A class whose instances hold a C++ object: for state that attributes in an instance __dict__
// cannot carry (a lazy iterator's plan and position). It is built over the host's C API, not
// pybind11's class_, so nothing of pybind11 (its base type, its function objects) is reachable
// from the class or its instances, and it behaves as the host's own C types of the kind, its
// iterators say:
// - Python makes no instance ("cannot create 'pkg.mod.C' instances"): the module's code makes
//   them with make(), and nothing calls a constructor that could fail through C; finish() makes
//   the class immutable, so that no __new__ set on it makes an instance without its C++ object;
// - an instance is never pickled or copied, at any protocol: "cannot pickle 'pkg.mod.C'
//   object", as a generator refuses (its state lives in C++ and could not be rebuilt);
// - its methods are functions of the shared layer (orbisto/signature.hpp): signatures, Python's
//   argument errors, and a self of another type refused with the TypeError of the host's method
//   descriptors before the body runs;
// - instances take weak references and are seen by the cyclic garbage collector.
//
// T is movable and has
//     int traverse(visitproc visit, void *arg) const;  // Py_VISIT of each Python object it holds
//     void clear();                                     // lets them go (the collector breaks a cycle)
// A method's body is a plain function of PyObject * (or py::handle, py::object) parameters, self
// first, as for python_call::function, which reaches the C++ object with value(self):
//
//     PyObject *next_item(PyObject *self) { return NativeClass<Plan>::value(self).next(); }
//     NativeClass<Plan> cls(module, "_PlanIterator", "Items of a plan, found lazily.");
//     cls.def<&self_of>("__iter__", "(self, /)").def<&next_item>("__next__", "(self, /)");
//     cls.finish();
//     ... NativeClass<Plan>::make(std::move(plan)) ...
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "orbisto/capi.hpp"
#include "orbisto/python_call.hpp"

namespace orbisto {
namespace py = pybind11;

namespace native_class_detail {

// The layout of every instance: the C++ object is a T made by NativeClass<T>.
struct Object {
  PyObject_HEAD
  void *value;         // the T; NULL only while make() fills a new instance
  PyObject *weakrefs;  // weak references to the instance; NULL while none
};

// The type `name` of `module`, its instances laid out as Object and handled by these slots.
py::object new_type(py::module_ &module, const char *name, const char *doc, destructor dealloc,
                    traverseproc traverse, inquiry clear);

// From now on no attribute of `type` is set or deleted ("cannot set '__new__' attribute of
// immutable type ...").
void make_immutable(PyTypeObject *type);

}  // namespace native_class_detail

template <typename T>
class NativeClass {
 public:
  NativeClass(py::module_ &module, const char *name, const char *doc) : module_(module), name_(name) {
    using namespace native_class_detail;
    cls_ = new_type(module, name, doc, &dealloc, &traverse, &clear);
    type_ = reinterpret_cast<PyTypeObject *>(cls_.ptr());
    // Protocols 2 and up refuse a type that makes no instance; 0 and 1 (and __reduce__ called
    // directly) ask for the state, which is refused here in the same words.
    def<&refuse_pickling>("__getstate__", "(self, /)", "Refused: the state lives in C++.");
  }

  // A method running `Body` on a self of this class; `parameters` as a def writes them, self
  // included and positional-only, as in the host's own C methods: "(self, /)", "(self, /, n)".
  template <auto Body>
  NativeClass &def(const char *name, const char *parameters, const char *doc = nullptr) {
    py::object method = python_call::function<Body>(cls_, name, parameters, doc, true);
    // Set as a class attribute, so that a special method's slot (__next__, __iter__) calls it.
    if (PyObject_SetAttrString(cls_.ptr(), name, method.ptr()) < 0) {
      throw py::error_already_set();
    }
    return *this;
  }

  // Makes the class immutable, as the host's own C types are (a __new__ set on it would make
  // an instance without its C++ object), publishes it in its module and returns it.
  py::object finish() {
    native_class_detail::make_immutable(type_);
    module_.attr(name_.c_str()) = cls_;
    return cls_;
  }

  // A new instance holding `value`.
  static py::object make(T value) {
    py::object self = steal(type_->tp_alloc(type_, 0));
    object(self.ptr())->value = new T(std::move(value));
    return self;
  }

  // The C++ object of an instance (a method's self, checked before its body runs).
  static T &value(PyObject *self) { return *static_cast<T *>(object(self)->value); }

 private:
  static native_class_detail::Object *object(PyObject *self) {
    return reinterpret_cast<native_class_detail::Object *>(self);
  }

  static void dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (object(self)->weakrefs != nullptr) {
      PyObject_ClearWeakRefs(self);
    }
    delete static_cast<T *>(object(self)->value);
    type->tp_free(self);
    Py_DECREF(type);
  }

  static int traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    const T *value = static_cast<const T *>(object(self)->value);
    return value == nullptr ? 0 : value->traverse(visit, arg);
  }

  static int clear(PyObject *self) {
    if (T *value = static_cast<T *>(object(self)->value)) {
      value->clear();
    }
    return 0;
  }

  // The class, for the life of the process (one per module: T is the module's own type).
  static inline PyTypeObject *type_ = nullptr;

  py::module_ module_;
  std::string name_;
  py::object cls_;
};

}  // namespace orbisto

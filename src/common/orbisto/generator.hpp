// A Python generator object over C++ steps. An event source hands the engine a generator:
// nothing runs before the first pull, an exception that escapes ends it for good, a
// StopIteration that escapes the body becomes RuntimeError("generator raised StopIteration")
// (so a `for` loop over the stream never ends quietly), and close() and throw() behave as they
// do for a generator whose body is suspended at its last yield.
//
// The type is a plain C type, not a pybind11 class: it takes part in the garbage collector's
// cycle detection (a stream kept on its own feed must not keep the feed, its Redis client and
// its connections alive for ever), and its methods take their arguments as a generator's do,
// with the same errors and the signatures a generator's show (throw, which has none there,
// reads as its typed stub writes it). Each module creates its own type under its own name.
#pragma once

#include <pybind11/pybind11.h>
#include <frameobject.h>

#include "orbisto/capi.hpp"
#include "orbisto/convert.hpp"
#include "orbisto/errors.hpp"

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace orbisto {
namespace py = pybind11;

// The body of a generator, resumed one value at a time.
class GeneratorBody {
 public:
  virtual ~GeneratorBody() = default;
  // Runs until the next value and returns it; an exception ends the generator.
  virtual py::object resume() = 0;
  // An exception thrown in at the last yield: true when the body handles it there (as a try
  // block around the yield would) and can be resumed; false lets it end the generator. It runs
  // as that try block's except clause: `error` is the exception being handled.
  virtual bool absorb(const py::object & /*error*/) { return false; }
  // Visits every Python object the body holds, for the garbage collector.
  virtual int traverse(visitproc visit, void *arg) const = 0;

 protected:
  // Runs `handler` for `error`, an exception the body caught, as an except block of a Python
  // generator would: `error` is the exception being handled meanwhile, so what the handler
  // raises has it as its context, sys.exc_info() gives it and a bare `raise` raises it again.
  template <typename Handler>
  static void handling(const py::object &error, Handler &&handler) {
    PyObject *done;
    {
      HandlingScope scope(error);
      // A C++ exception becomes a Python error inside the scope, so it is chained too.
      done = guarded([&]() -> PyObject * {
        handler();
        return Py_None;
      });
    }
    if (done == nullptr) {
      throw py::error_already_set();
    }
  }

  static int visit_all(visitproc visit, void *arg, std::initializer_list<py::handle> objects) {
    for (py::handle object : objects) {
      Py_VISIT(object.ptr());
    }
    return 0;
  }
};

class Generator {
 public:
  // Creates the generator type `name` in `module` and returns it (a new reference, also kept
  // by the module as its attribute `name`).
  static py::object define(py::module_ &module, const char *name, const char *doc) {
    // The type keeps pointers to its name and doc: they live as long as the process.
    std::string qualified = utf8(module.attr("__name__")) + "." + name;
    auto *type_name = new std::string(std::move(qualified));
    static PyMethodDef methods[] = {
        {"send", reinterpret_cast<PyCFunction>(&send_method), METH_O,
         "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&throw_method)),
         METH_FASTCALL,
         "throw($self, typ, val=None, tb=None, /)\n--\n\n"
         "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next "
         "yielded value or raise\nStopIteration."},
        {"close", reinterpret_cast<PyCFunction>(&close_method), METH_NOARGS,
         "close() -> raise GeneratorExit inside generator."},
        // A generator's frame cannot be pickled: refused at every protocol, as the host's are.
        {"__getstate__", &getstate_method, METH_NOARGS, "Refused: the state lives in C++."},
        {nullptr, nullptr, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"gi_running", &running_getter, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMemberDef members[] = {
        {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Object, weakrefs), Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(&dealloc)},
                           {Py_tp_traverse, reinterpret_cast<void *>(&traverse)},
                           {Py_tp_clear, reinterpret_cast<void *>(&clear)},
                           {Py_tp_iter, reinterpret_cast<void *>(&PyObject_SelfIter)},
                           {Py_tp_iternext, reinterpret_cast<void *>(&iternext)},
                           {Py_tp_methods, methods},
                           {Py_tp_getset, getset},
                           {Py_tp_members, members},
                           {Py_tp_doc, const_cast<char *>(doc)},
                           {0, nullptr}};
    PyType_Spec spec = {type_name->c_str(), static_cast<int>(sizeof(Object)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                            Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        slots};
    py::object type = steal(PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr));
    module.attr(name) = type;
    return type;
  }

  // A new generator of `type` (made by define) over `body`.
  static py::object make(py::handle type, std::unique_ptr<GeneratorBody> body) {
    auto *cls = reinterpret_cast<PyTypeObject *>(type.ptr());
    py::object self = steal(cls->tp_alloc(cls, 0));
    reinterpret_cast<Object *>(self.ptr())->generator = new Generator(std::move(body));
    return self;
  }

 private:
  struct Object {
    PyObject_HEAD
    Generator *generator;
    PyObject *weakrefs;
  };

  explicit Generator(std::unique_ptr<GeneratorBody> body) : body_(std::move(body)) {}

  static Generator &of(PyObject *self) { return *reinterpret_cast<Object *>(self)->generator; }

  // -- the type's slots and methods: each returns NULL with the error set -------------------

  static PyObject *getstate_method(PyObject *self, PyObject * /*unused*/) { return refuse_pickling(self); }

  static void dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto *object = reinterpret_cast<Object *>(self);
    if (object->weakrefs != nullptr) {
      PyObject_ClearWeakRefs(self);
    }
    // The body's references are dropped here; what that runs may not see an error of ours.
    PyObject *pending = PyErr_GetRaisedException();
    delete object->generator;
    object->generator = nullptr;
    PyErr_SetRaisedException(pending);
    type->tp_free(self);
    Py_DECREF(type);
  }

  static int traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Generator *generator = reinterpret_cast<Object *>(self)->generator;
    if (generator != nullptr && generator->body_) {
      return generator->body_->traverse(visit, arg);
    }
    return 0;
  }

  // Breaks a reference cycle: the generator ends and its body, with every reference it
  // holds, is dropped. A running generator is always reachable, so it is never cleared.
  static int clear(PyObject *self) {
    Generator *generator = reinterpret_cast<Object *>(self)->generator;
    if (generator != nullptr && !generator->running_) {
      generator->finish();
    }
    return 0;
  }

  // NULL with no error set once finished, as a generator's own slot: the caller raises a bare
  // StopIteration.
  static PyObject *iternext(PyObject *self) {
    Generator &generator = of(self);
    if (generator.running_) {
      return already_executing();
    }
    if (generator.finished_) {
      return nullptr;
    }
    generator.started_ = true;
    return generator.resume();
  }

  static PyObject *send_method(PyObject *self, PyObject *value) {
    Generator &generator = of(self);
    if (!generator.started_ && !generator.finished_ && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
      return nullptr;
    }
    if (generator.running_) {
      return already_executing();
    }
    if (generator.finished_) {
      PyErr_SetNone(PyExc_StopIteration);
      return nullptr;
    }
    generator.started_ = true;
    return generator.resume();
  }

  // throw(exception), or the deprecated throw(type[, value[, traceback]]).
  static PyObject *throw_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1) {
      PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
      return nullptr;
    }
    if (nargs > 3) {
      PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
      return nullptr;
    }
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg "
                     "signature instead.",
                     1) < 0) {
      return nullptr;
    }
    PyObject *error = make_error(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (error == nullptr) {
      return nullptr;
    }
    return of(self).throw_in(self, error);  // takes the reference
  }

  static PyObject *close_method(PyObject *self, PyObject * /*unused*/) {
    Generator &generator = of(self);
    if (generator.running_) {
      return already_executing();
    }
    generator.finish();
    if (PyErr_Occurred()) {
      return nullptr;
    }
    Py_RETURN_NONE;
  }

  static PyObject *running_getter(PyObject *self, void * /*closure*/) {
    return PyBool_FromLong(of(self).running_);
  }

  static PyObject *already_executing() {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }

  // -- the generator's states -----------------------------------------------------------------

  // Runs the body to its next value. An error ends the generator.
  PyObject *resume() {
    running_ = true;
    PyObject *value = guarded([this] { return body_->resume().release().ptr(); });
    running_ = false;
    if (value == nullptr) {
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "generator body gave no value");
      }
      end_with_pending_error();
    }
    return value;
  }

  // `error` (a new reference) raised at the last yield of `self`.
  PyObject *throw_in(PyObject *self, PyObject *error) {
    if (running_) {
      Py_DECREF(error);
      return already_executing();
    }
    if (finished_ || !started_) {
      // Nothing is suspended: the exception is raised as it is, and the generator is over.
      finish();
      if (PyErr_Occurred()) {
        Py_DECREF(error);
        return nullptr;
      }
      PyErr_SetRaisedException(error);
      return nullptr;
    }
    py::object thrown = py::reinterpret_steal<py::object>(error);
    if (add_traceback_entry(self, error) < 0) {
      return nullptr;  // nothing ran: the generator stays suspended
    }
    running_ = true;
    PyObject *absorbed;
    {
      HandlingScope scope(thrown);
      absorbed = guarded([&]() -> PyObject * {
        return py::bool_(body_->absorb(thrown)).release().ptr();
      });
    }
    if (absorbed == nullptr) {
      // Raised while the body was handling the thrown exception, which is its context.
      running_ = false;
      end_with_pending_error();
      return nullptr;
    }
    bool handled = absorbed == Py_True;
    Py_DECREF(absorbed);
    if (!handled) {
      // It passes through the body, as through a generator's frame.
      running_ = false;
      PyErr_SetRaisedException(thrown.release().ptr());
      end_with_pending_error();
      return nullptr;
    }
    running_ = false;
    return resume();
  }

  // Adds an entry of the stream to the traceback of `error`, as a generator's frame adds its own
  // to what is thrown in at its yield: a handler that logs it with its traceback (exc_info=True)
  // shows where it was raised, even for an exception never raised before. The entry names the
  // stream's type, in a file of that name ("<pkg.mod._EventStream>"): there is no source line to
  // show. 0, or -1 with the error set.
  static int add_traceback_entry(PyObject *self, PyObject *error) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject *module = PyType_GetModule(type);  // borrowed
    PyObject *globals = module == nullptr ? nullptr : PyModule_GetDict(module);
    if (globals == nullptr) {
      return -1;
    }
    const std::string qualified = type->tp_name;
    const std::string file = "<" + qualified + ">";
    const std::string name = qualified.substr(qualified.rfind('.') + 1);
    PyCodeObject *code = PyCode_NewEmpty(file.c_str(), name.c_str(), 1);
    PyFrameObject *frame = code == nullptr ? nullptr : PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    Py_XDECREF(code);
    if (frame == nullptr) {
      return -1;
    }
    // PyTraceBack_Here extends the traceback of the error set.
    PyErr_SetRaisedException(Py_NewRef(error));
    const int done = PyTraceBack_Here(frame);
    Py_DECREF(frame);
    if (done == 0) {
      Py_DECREF(PyErr_GetRaisedException());  // `error` itself, its traceback extended
    }
    return done;
  }

  // The body let an error out (set): the generator is over; a StopIteration becomes
  // RuntimeError("generator raised StopIteration"), from it.
  void end_with_pending_error() {
    PyObject *error = PyErr_GetRaisedException();
    if (PyErr_GivenExceptionMatches(error, PyExc_StopIteration)) {
      PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
      PyObject *replacement = PyErr_GetRaisedException();
      PyException_SetCause(replacement, Py_NewRef(error));  // also suppresses the context
      PyException_SetContext(replacement, error);            // takes the reference
      error = replacement;
    }
    finish();
    // An error of the body's clean-up is reported as unraisable: the body's own comes first.
    if (PyErr_Occurred()) {
      PyErr_WriteUnraisable(nullptr);
    }
    PyErr_SetRaisedException(error);
  }

  // The generator is over: the body and everything it holds (connections, pending texts, the
  // feed) are dropped, as a generator drops its frame. Python code may run meanwhile; an error
  // it leaves is set.
  void finish() {
    finished_ = true;
    std::unique_ptr<GeneratorBody> dropped = std::move(body_);
    dropped.reset();
  }

  // The exception that throw(type, value, traceback) raises: an instance as it is, a class
  // instantiated as Python normalises it. A new reference, or NULL with the error set.
  static PyObject *make_error(PyObject *type, PyObject *value, PyObject *traceback) {
    if (traceback == Py_None) {
      traceback = nullptr;
    } else if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
      PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
      return nullptr;
    }
    PyObject *error = nullptr;
    if (PyExceptionClass_Check(type)) {
      int is_instance = 0;
      if (value != nullptr && PyExceptionInstance_Check(value)) {
        is_instance = PyObject_IsSubclass(PyExceptionInstance_Class(value), type);
        if (is_instance < 0) {
          return nullptr;
        }
      }
      if (is_instance) {
        error = Py_NewRef(value);
      } else {
        error = instantiate(type, value);
        if (error == nullptr) {
          // As Python does, the constructor's own error is what is thrown in.
          error = PyErr_GetRaisedException();
        }
      }
    } else if (PyExceptionInstance_Check(type)) {
      if (value != nullptr && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
        return nullptr;
      }
      error = Py_NewRef(type);
    } else {
      PyErr_Format(PyExc_TypeError,
                   "exceptions must be classes or instances deriving from BaseException, not %s",
                   Py_TYPE(type)->tp_name);
      return nullptr;
    }
    if (traceback != nullptr && PyException_SetTraceback(error, traceback) < 0) {
      Py_DECREF(error);
      return nullptr;
    }
    return error;
  }

  // type(), type(*value) for a tuple, type(value) otherwise.
  static PyObject *instantiate(PyObject *type, PyObject *value) {
    PyObject *error;
    if (value == nullptr || value == Py_None) {
      error = PyObject_CallNoArgs(type);
    } else if (PyTuple_Check(value)) {
      error = PyObject_Call(type, value, nullptr);
    } else {
      error = PyObject_CallOneArg(type, value);
    }
    if (error != nullptr && !PyExceptionInstance_Check(error)) {
      PyErr_Format(PyExc_TypeError,
                   "calling %R should have returned an instance of BaseException, not %s", type,
                   Py_TYPE(error)->tp_name);
      Py_DECREF(error);
      return nullptr;
    }
    return error;
  }

  std::unique_ptr<GeneratorBody> body_;
  bool started_ = false;
  bool running_ = false;
  bool finished_ = false;
};

}  // namespace orbisto

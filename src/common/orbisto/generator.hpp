// A Python generator object over C++ steps. An event source hands the engine a generator:
// nothing runs before the first pull, an exception that escapes ends it for good, and close()
// and throw() behave as they do for a generator whose body is suspended at its last yield.
// Each module registers the type under its own name (module-local), since pybind11 types are
// otherwise shared process-wide.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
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
  // block around the yield would) and can be resumed; false lets it end the generator.
  virtual bool absorb(const py::object & /*error*/) { return false; }
  // Drops what the body holds once the generator has ended (connections, pending texts).
  virtual void release() {}
};

class Generator {
 public:
  explicit Generator(std::unique_ptr<GeneratorBody> body) : body_(std::move(body)) {}

  py::object next() {
    enter();
    if (finished_) {
      running_ = false;
      throw py::stop_iteration();
    }
    started_ = true;
    return run([this] { return body_->resume(); });
  }

  py::object send(const py::object &value) {
    if (!started_ && !finished_ && !value.is_none()) {
      throw py::type_error("can't send non-None value to a just-started generator");
    }
    return next();
  }

  // throw(exception), throw(type[, value[, traceback]]).
  py::object throw_in(const py::object &type, const py::object &value, const py::object &traceback) {
    py::object error = make_error(type, value, traceback);
    enter();
    if (finished_ || !started_) {
      finish();
      running_ = false;
      raise(error);
    }
    bool absorbed;
    try {
      absorbed = body_->absorb(error);
    } catch (...) {
      running_ = false;
      finish();
      throw;
    }
    if (!absorbed) {
      running_ = false;
      finish();
      raise(error);
    }
    return run([this] { return body_->resume(); });
  }

  void close() {
    if (running_) {
      throw py::value_error("generator already executing");
    }
    finish();
  }

  bool running() const { return running_; }

  // Registers the Python type `name` in `module`.
  static void define(py::module_ &module, const char *name, const char *doc) {
    py::class_<Generator>(module, name, py::module_local(), doc)
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Generator::next)
        .def("send", &Generator::send, py::arg("value"))
        .def("throw", &Generator::throw_in, py::arg("type"), py::arg("value") = py::none(),
             py::arg("traceback") = py::none())
        .def("close", &Generator::close)
        .def_property_readonly("gi_running", &Generator::running);
  }

 private:
  void enter() {
    if (running_) {
      throw py::value_error("generator already executing");
    }
    running_ = true;
  }

  template <typename Step>
  py::object run(Step &&step) {
    try {
      py::object value = step();
      running_ = false;
      return value;
    } catch (...) {
      running_ = false;
      finish();
      throw;
    }
  }

  void finish() {
    if (!finished_) {
      finished_ = true;
      body_->release();
    }
  }

  static py::object make_error(const py::object &type, const py::object &value,
                               const py::object &traceback) {
    py::object error;
    if (PyExceptionInstance_Check(type.ptr())) {
      if (!value.is_none()) {
        throw py::type_error("instance exception may not have a separate value");
      }
      error = type;
    } else if (PyExceptionClass_Check(type.ptr())) {
      if (PyObject_IsInstance(value.ptr(), type.ptr()) == 1) {
        error = value;
      } else if (value.is_none()) {
        error = type();
      } else if (PyTuple_Check(value.ptr())) {
        error = type(*value);
      } else {
        error = type(value);
      }
    } else {
      throw py::type_error("exceptions must be classes or instances deriving from BaseException");
    }
    if (!traceback.is_none() && PyException_SetTraceback(error.ptr(), traceback.ptr()) < 0) {
      throw py::error_already_set();
    }
    return error;
  }

  [[noreturn]] static void raise(const py::object &error) {
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    throw py::error_already_set();
  }

  std::unique_ptr<GeneratorBody> body_;
  bool started_ = false;
  bool running_ = false;
  bool finished_ = false;
};

}  // namespace orbisto

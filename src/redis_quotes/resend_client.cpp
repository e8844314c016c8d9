#include "resend_client.hpp"

#include "orbisto/capi.hpp"
#include "orbisto/errors.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/pyclass.hpp"
#include "orbisto/signature.hpp"

#include <vector>

namespace redis_quotes {
namespace {

// (ConnectionError, TimeoutError, redis.exceptions.RedisError): the built-in socket failures
// and every error of the library, an error reply of the server included.
PyObject *g_resendable = nullptr;

struct Names {
  PyObject *connection_pool, *get_connection, *release, *send_command, *parse_response,
      *disconnect;
};
Names g_names{};

// One call of execute_command(*args, **options), as the command methods make it: the positional
// arguments and the options' values (named by `kwnames`) in one array.
struct Command {
  PyObject *const *args;
  Py_ssize_t nargs;
  PyObject *kwnames;
};

// connection.send_command(*args), then self.parse_response(connection, command_name, **options).
py::object send_and_read(PyObject *self, PyObject *connection, const Command &c) {
  std::vector<PyObject *> stack;
  stack.reserve(static_cast<std::size_t>(c.nargs) + 3);
  stack.push_back(connection);
  stack.insert(stack.end(), c.args, c.args + c.nargs);
  orbisto::steal(PyObject_VectorcallMethod(g_names.send_command, stack.data(),
                                           static_cast<std::size_t>(c.nargs) + 1, nullptr));
  const Py_ssize_t nkw = c.kwnames == nullptr ? 0 : PyTuple_GET_SIZE(c.kwnames);
  stack.assign({self, connection, c.args[0]});
  stack.insert(stack.end(), c.args + c.nargs, c.args + c.nargs + nkw);
  return orbisto::steal(PyObject_VectorcallMethod(g_names.parse_response, stack.data(), 3, c.kwnames));
}

// Records `first` as the context at the end of `second`'s chain, as raising inside a Python
// except block would, so the traceback shows both attempts.
void chain_context(py::handle second, py::handle first) {
  PyObject *link = second.ptr();
  for (int depth = 0; depth < 64; ++depth) {
    if (link == first.ptr()) {
      return;  // already chained
    }
    PyObject *next = PyException_GetContext(link);  // new reference or NULL
    if (next == nullptr) {
      PyException_SetContext(link, first.inc_ref().ptr());
      return;
    }
    Py_DECREF(next);  // still owned by `link`
    link = next;
  }
}

// Whatever ends the call, the connection goes back to the pool once.
template <typename Body>
py::object returning_connection(py::handle pool, py::handle connection, Body &&body) {
  py::object reply;
  try {
    reply = body();
  } catch (...) {
    orbisto::call_method(pool.ptr(), g_names.release, connection.ptr());
    throw;
  }
  orbisto::call_method(pool.ptr(), g_names.release, connection.ptr());
  return reply;
}

py::object execute(PyObject *self, const Command &c) {
  py::object pool = orbisto::get(self, g_names.connection_pool);
  if (c.nargs == 0) {
    // args[0] of an empty argument tuple, as the library's own method fails
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    throw py::error_already_set();
  }
  // Called without arguments: the command name and options are unused by the pool and passing
  // them is deprecated. A failure here is the pool's to clean up, and is not resent.
  py::object connection = orbisto::call_method(pool.ptr(), g_names.get_connection);

  return returning_connection(pool, connection, [&]() -> py::object {
    try {
      return send_and_read(self, connection.ptr(), c);
    } catch (py::error_already_set &first) {
      if (!orbisto::error_matches(first, g_resendable)) {
        throw;
      }
      try {
        // Drops whatever the failed attempt left on the socket (a late reply after a
        // time-out); the resend opens the connection anew.
        orbisto::call_method(connection.ptr(), g_names.disconnect);
        return send_and_read(self, connection.ptr(), c);
      } catch (py::error_already_set &second) {
        chain_context(second.value(), first.value());
        throw;
      }
    }
  });
}

// execute_command(self, /, *args, **options): self and the command's arguments by position,
// every keyword an option of the reply's parsing (one named "self" too).
PyObject *execute_command(PyObject *function, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs == 0) {
    return orbisto::refuse_arguments(function, args, nargs, kwnames);
  }
  return orbisto::guarded(
      [&] { return execute(args[0], Command{args + 1, nargs - 1, kwnames}).release().ptr(); });
}

}  // namespace

py::object define_resend_client(py::module_ &module) {
  if (g_resendable == nullptr) {
    py::object redis_error = orbisto::module_attr("redis.exceptions", "RedisError");
    g_resendable = py::make_tuple(py::handle(PyExc_ConnectionError),
                                  py::handle(PyExc_TimeoutError), redis_error)
                       .release()
                       .ptr();
  }
  using orbisto::interned;
  g_names = {interned("connection_pool"), interned("get_connection"), interned("release"),
             interned("send_command"), interned("parse_response"), interned("disconnect")};
  py::object base = orbisto::module_attr("redis.client", "Redis");
  orbisto::PyClass cls(module, "Redis", py::make_tuple(base),
                       "redis-py's client, sending a failed command once more.");
  cls.attr("execute_command",
           orbisto::fast_function(&execute_command, cls.cls(), "execute_command",
                                  "(self, /, *args, **options)",
                                  "Sends the command; a connection, time-out or Redis error gets one "
                                  "resend.",
                                  -1));
  return cls.finish();
}

}  // namespace redis_quotes

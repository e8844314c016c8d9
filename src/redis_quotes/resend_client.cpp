#include "resend_client.hpp"

#include "orbisto/errors.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/pyclass.hpp"

namespace redis_quotes {
namespace {

// (ConnectionError, TimeoutError, redis.exceptions.RedisError): the built-in socket failures
// and every error of the library, an error reply of the server included.
PyObject *g_resendable = nullptr;

py::object send_and_read(py::handle self, py::handle connection, const py::args &args,
                         py::handle command_name, const py::kwargs &options) {
  connection.attr("send_command")(*args);
  return self.attr("parse_response")(connection, command_name, **options);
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
    pool.attr("release")(connection);
    throw;
  }
  pool.attr("release")(connection);
  return reply;
}

py::object execute_command(py::object self, py::args args, py::kwargs options) {
  py::object pool = self.attr("connection_pool");
  py::object command_name = args[0];
  // Called without arguments: the command name and options are unused by the pool and passing
  // them is deprecated. A failure here is the pool's to clean up, and is not resent.
  py::object connection = pool.attr("get_connection")();

  return returning_connection(pool, connection, [&]() -> py::object {
    try {
      return send_and_read(self, connection, args, command_name, options);
    } catch (py::error_already_set &first) {
      if (!orbisto::error_matches(first, g_resendable)) {
        throw;
      }
      try {
        // Drops whatever the failed attempt left on the socket (a late reply after a
        // time-out); the resend opens the connection anew.
        connection.attr("disconnect")();
        return send_and_read(self, connection, args, command_name, options);
      } catch (py::error_already_set &second) {
        chain_context(second.value(), first.value());
        throw;
      }
    }
  });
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
  py::object base = orbisto::module_attr("redis.client", "Redis");
  return orbisto::PyClass(module, "Redis", py::make_tuple(base),
                          "redis-py's client, sending a failed command once more.")
      .def("execute_command", &execute_command)
      .finish();
}

}  // namespace redis_quotes

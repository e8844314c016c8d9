/*
 * Helpers for the self-updating stores: argument type checks that raise a TypeError naming the
 * argument, lookups of the engine environment, the data-service client, the bundle class and the
 * user logger, and a test for the client's PermissionDenied. The stores call these from their
 * constructors and readers. The client and engine names are resolved when each helper runs, so
 * those packages need to be importable only at that moment.
 */
#include "self_updating_support.hpp"

#include <string>

#include "orbisto/convert.hpp"
#include "orbisto/errors.hpp"
#include "orbisto/imports.hpp"

namespace local_stores {

using orbisto::module_attr;

void require_instance(py::handle value, py::handle type, const char *arg_name) {
  // PyObject_IsInstance returns -1 with a Python error already set, for example from a failing
  // __instancecheck__, and that error is rethrown unchanged. Subclasses of `type` pass the check.
  int ok = PyObject_IsInstance(value.ptr(), type.ptr());
  if (ok < 0) {
    throw py::error_already_set();
  }
  if (!ok) {
    // For example, require_str(5, "order_book_id") raises "order_book_id must be str, not int".
    orbisto::raise(PyExc_TypeError,
                   std::string(arg_name) + " must be " +
                       py::str(type.attr("__name__")).cast<std::string>() + ", not " +
                       Py_TYPE(value.ptr())->tp_name);
  }
}

void require_str(py::handle value, const char *arg_name) {
  require_instance(value, reinterpret_cast<PyObject *>(&PyUnicode_Type), arg_name);
}

void require_dict(py::handle value, const char *arg_name) {
  require_instance(value, reinterpret_cast<PyObject *>(&PyDict_Type), arg_name);
}

void require_list(py::handle value, const char *arg_name) {
  require_instance(value, reinterpret_cast<PyObject *>(&PyList_Type), arg_name);
}

py::object engine_env() {
  return module_attr("vantor.environment", "Environment").attr("get_instance")();
}

py::object client(const char *name) { return module_attr("lumeqc", name); }

py::object automatic_update_bundle() {
  return module_attr("vantor.data.base_data_source.storages", "AutomaticUpdateBundle");
}

void warn_user(const char *method, py::handle text) {
  py::object translated = module_attr("vantor.utils.i18n", "gettext")(text);
  module_attr("vantor.utils.logger", "user_system_log").attr(method)(translated);
}

// The error class is imported on each call, so testing a refusal needs the client package to be
// importable.
bool is_permission_denied(const py::error_already_set &e) {
  py::object refusal =
      py::module_::import("lumeqc.share.errors").attr("PermissionDenied");
  return orbisto::error_matches(e, refusal);
}

bool none_or_empty(py::handle answer) {
  // An answer that is not None must have an `empty` attribute; without one, AttributeError
  // propagates.
  return answer.is_none() || orbisto::truth(answer.attr("empty"));
}

void raise_not_initialised(const char *store) {
  orbisto::raise(PyExc_RuntimeError,
                 std::string(store) +
                     " is not initialised: the data service is not available to it.");
}

}  // namespace local_stores

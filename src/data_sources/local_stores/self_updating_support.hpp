// What the two stores kept in the engine's self-updating bundle files share: argument checks,
// the engine's services looked up at call time, and the data service's refusal.
#pragma once

#include <pybind11/pybind11.h>

namespace local_stores {
namespace py = pybind11;

// TypeError naming the argument unless `value` is an instance of `type` (None included).
void require_instance(py::handle value, py::handle type, const char *arg_name);
void require_str(py::handle value, const char *arg_name);
void require_dict(py::handle value, const char *arg_name);
void require_list(py::handle value, const char *arg_name);

// Environment.get_instance().
py::object engine_env();
// A function or namespace of the data-service client.
py::object client(const char *name);
// The engine's self-updating bundle class.
py::object automatic_update_bundle();
// A user warning: `text` passed through the engine's translation, then user_system_log.<method>.
void warn_user(const char *method, py::handle text);

// Whether `e` is the client's refusal, lumeqc.share.errors.PermissionDenied.
bool is_permission_denied(const py::error_already_set &e);

// A client answer that holds nothing: None or an empty frame or series.
bool none_or_empty(py::handle answer);

// RuntimeError for a reader called on a store that could not be initialised.
[[noreturn]] void raise_not_initialised(const char *store);

}  // namespace local_stores

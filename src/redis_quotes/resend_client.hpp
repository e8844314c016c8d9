// The client class of the quote store: redis-py's client whose every command gets one resend.
#pragma once

#include <pybind11/pybind11.h>

namespace redis_quotes {
namespace py = pybind11;

// Builds `Redis`, a subclass of redis.client.Redis, and publishes it in `module`.
py::object define_resend_client(py::module_ &module);

}  // namespace redis_quotes

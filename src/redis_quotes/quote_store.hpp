// RedisQuotes: read-only access to the live quote cache that the quote feeder keeps in Redis.
#pragma once

#include <pybind11/pybind11.h>

namespace redis_quotes {
namespace py = pybind11;

// Builds `RedisQuotes` and publishes it in `module`; its clients are of class `Redis` of the
// same module, looked up when a store is built.
py::object define_quote_store(py::module_ &module);

}  // namespace redis_quotes

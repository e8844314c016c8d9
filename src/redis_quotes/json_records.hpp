// Decoding the JSON records that the quote feeder stores in Redis (bar, tick and snapshot
// texts): strict UTF-8, then simplejson's own scanner.
#pragma once

#include <pybind11/pybind11.h>

namespace redis_quotes {
namespace py = pybind11;

// Binds simplejson's decoder; called once when the module loads.
void init_json_records();

// One stored text (bytes, or text when the URL asked the client to decode replies) -> the
// decoded JSON value. Raises the decoder's ValueError (UnicodeDecodeError, JSONDecodeError).
py::object decode_record(py::handle stored);

// A list reply -> a new list of decoded records in list order; one bad element fails the call.
py::list decode_records(py::handle reply);

}  // namespace redis_quotes

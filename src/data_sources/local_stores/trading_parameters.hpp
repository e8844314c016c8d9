// FuturesTradingParametersStore: declarations shared by its files.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace local_stores {
namespace py = pybind11;

namespace trading_parameters {

// The client columns asked for on every fetch, in order.
py::list client_fields();

// The bundle's callback and the continuous-contract path (trading_parameters_frames.cpp).
py::object get_trading_parameters(py::object self, py::object order_book_id,
                                  py::object start_date, py::object end_date, py::object fields);
py::object get_trading_parameters_of_continuous(py::object self, py::object order_book_id,
                                                py::object start_date, py::object end_date);

// Whether a client version text is below 2.11.12: each dot part counts by its leading digits, a
// missing part as 0. A text that cannot be read (not a text, a part without leading digits)
// is not below (trading_parameters_version.cpp).
bool version_below_supported(py::handle version);

}  // namespace trading_parameters
}  // namespace local_stores

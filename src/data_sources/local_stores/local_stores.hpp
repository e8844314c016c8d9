// Module local_stores: the readers and caches a backtest data source builds over the local data
// bundle. Each store registers its names from a file of its own; module.cpp calls them in order.
#pragma once

#include <pybind11/pybind11.h>

namespace local_stores {
namespace py = pybind11;

// date_to_number, time_to_number.
void register_number_encoders(py::module_ &m);
// AbstractMinBarStore, H5MinBarStore.
void register_minute_bar_store(py::module_ &m);
// H5TicksLoader.
void register_bundle_tick_reader(py::module_ &m);
// LumeqTicksLoader.
void register_service_tick_loader(py::module_ &m);
// AlgoStore.
void register_algo_store(py::module_ &m);
// OpenAuctionVolumeStore.
void register_open_auction_store(py::module_ &m);
// FUTURES_TRADING_PARAMETERS_FIELDS, FuturesTradingParametersStore.
void register_trading_parameters_store(py::module_ &m);

}  // namespace local_stores

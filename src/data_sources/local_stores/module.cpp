// Module local_stores: minute-bar and tick readers over the data bundle's HDF5 files, the tick
// loader over the data service, the algorithmic-order bar cache and the self-updating bundle
// stores.
#include <pybind11/pybind11.h>

#include "local_stores.hpp"
#include "orbisto/imports.hpp"
#include "orbisto/module.hpp"

namespace py = pybind11;

ORBISTO_MODULE(local_stores, m) {
  using namespace local_stores;
  m.doc() = "Readers and caches over the local data bundle's HDF5 files.";
  // Registers the bundle files' compression filters before any file is read.
  m.attr("hdf5plugin") = py::module_::import("hdf5plugin");
  // The paper-trading source imports the engine's record from here.
  m.attr("FuturesTradingParameters") =
      orbisto::import_from("vantor.data.base_data_source.storages", "FuturesTradingParameters");

  register_number_encoders(m);
  register_minute_bar_store(m);
  register_bundle_tick_reader(m);
  register_service_tick_loader(m);
  register_algo_store(m);
  register_open_auction_store(m);
  register_trading_parameters_store(m);
}

// Not built yet: registers nothing.
#include "local_stores.hpp"

namespace local_stores {

void register_bundle_tick_reader(py::module_ &) {}

}  // namespace local_stores

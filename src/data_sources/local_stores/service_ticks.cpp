// Not built yet: registers nothing.
#include "local_stores.hpp"

namespace local_stores {

void register_service_tick_loader(py::module_ &) {}

}  // namespace local_stores

// Not built yet: registers nothing.
#include "local_stores.hpp"

namespace local_stores {

void register_open_auction_store(py::module_ &) {}

}  // namespace local_stores

// Not built yet: registers nothing.
#include "local_stores.hpp"

namespace local_stores {

void register_number_encoders(py::module_ &) {}

}  // namespace local_stores

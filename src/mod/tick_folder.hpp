// The one move the plug-in makes in the data bundle: the legacy tick folder <root>/h5/ticks
// becomes <root>/ticks.
#pragma once

#include <pybind11/pybind11.h>

namespace mod_tick_folder {
namespace py = pybind11;

// Moves <root>/h5/ticks to <root>/ticks, replacing whatever stands there; does nothing when
// there is no legacy folder. Errors pass to the caller.
void migrate(const py::object &root);

}  // namespace mod_tick_folder

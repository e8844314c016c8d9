// The one move the plug-in makes in the data bundle: the legacy tick folder <root>/h5/ticks
// becomes <root>/ticks.
#pragma once

#include <pybind11/pybind11.h>

namespace mod_tick_folder {
namespace py = pybind11;

// First finishes or undoes a move that an earlier process left half done, then moves
// <root>/h5/ticks to <root>/ticks, replacing whatever stands there; does nothing when there is
// no legacy folder, and leaves both folders as they are where the replacement would delete the
// ticks it brings (a legacy link that leads into <root>/ticks is removed instead) or where this
// process may not write what the move changes (a warning says why). Both run under a lock on the
// bundle root (and on an earlier build's lock file, where one stands) and one on its h5 folder,
// so start-ups that run together take turns; a lock the caller holds on the root serves as this
// start-up's own, while the h5 folder's keeps the start-ups under it in turn; a
// bundle with nothing to do is not locked, and one where this start-up cannot take turns is left
// as it is, with a warning. A copy across file systems that lacks entries of its source is never
// switched in.
// Errors of the move pass to the caller; failures to remove leftovers (the old <root>/ticks and
// the copied legacy folder among them) are warnings. What this process cannot list is no work;
// a legacy folder in a bundle whose root or h5 folder it cannot list is left as it is, with a
// warning.
// So is a legacy folder beside a work folder this process cannot look into or change (another
// user's interrupted move, left for its owner), and one whose old <root>/ticks the file system
// refuses to rename (an overlay's lower layer): these are warnings, not errors.
void migrate(const py::object &root);

}  // namespace mod_tick_folder

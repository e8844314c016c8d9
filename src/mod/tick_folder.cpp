// The new folder is assembled beside the old one first and switched in with renames inside the
// bundle root, so a move that fails before the switch (a copy across file systems that runs out
// of space or meets an entry it cannot copy) leaves the bundle exactly as it was, and one that
// fails after it leaves a complete <root>/ticks. Every file-system call is looked up at its use.
#include "tick_folder.hpp"

#include <optional>
#include <string>

#include "orbisto/imports.hpp"

namespace mod_tick_folder {
namespace {

using orbisto::module_attr;

py::object join(const py::object &a, const char *b) { return module_attr("os.path", "join")(a, b); }

bool lexists(const py::object &path) { return module_attr("os.path", "lexists")(path).cast<bool>(); }

void rename(const py::object &from, const py::object &to) { module_attr("os", "rename")(from, to); }

py::object hidden_folder(const py::object &parent, const char *prefix) {
  return module_attr("tempfile", "mkdtemp")(py::arg("prefix") = prefix, py::arg("dir") = parent);
}

// Removes a file-system entry. A symbolic link is removed itself, never followed, so nothing
// outside the bundle is deleted.
void remove_entry(const py::object &path) {
  if (module_attr("os.path", "islink")(path).cast<bool>() ||
      !module_attr("os.path", "isdir")(path).cast<bool>()) {
    module_attr("os", "unlink")(path);
  } else {
    module_attr("shutil", "rmtree")(path);
  }
}

bool is_cross_device(const py::error_already_set &e) {
  return e.matches(PyExc_OSError) &&
         py::object(e.value().attr("errno")).equal(module_attr("errno", "EXDEV"));
}

// Brings `source` to the free name `target`: a rename on one file system, a copy across two
// (links copied as links, as shutil.move does). Returns whether it copied, i.e. the source
// still stands and is deleted only once the copy is in place.
bool bring_over(const py::object &source, const py::object &target) {
  try {
    rename(source, target);
    return false;
  } catch (py::error_already_set &e) {
    if (!is_cross_device(e)) {
      throw;
    }
  }
  if (module_attr("os.path", "islink")(source).cast<bool>()) {
    module_attr("os", "symlink")(module_attr("os", "readlink")(source), target);
  } else if (module_attr("os.path", "isdir")(source).cast<bool>()) {
    module_attr("shutil", "copytree")(source, target, py::arg("symlinks") = true,
                                      py::arg("copy_function") = module_attr("shutil", "copy2"));
  } else {
    module_attr("shutil", "copy2")(source, target);
  }
  return true;
}

// Deletes the copied legacy folder. It first leaves its place in one rename, so a delete that
// stops half-way leaves a hidden remainder rather than a partial folder that the next start-up
// would take for the legacy folder and move over the complete one.
void delete_source(const py::object &legacy) {
  py::object trash = hidden_folder(module_attr("os.path", "dirname")(legacy), ".ticks-migrated-");
  try {
    rename(legacy, join(trash, "ticks"));
  } catch (py::error_already_set &) {
    module_attr("os", "rmdir")(trash);
    throw;
  }
  module_attr("shutil", "rmtree")(trash);
}

// Puts back what stood before a failed switch: the old folder in its place, the legacy folder
// in its own (renamed back, or its partial copy removed), no work folder.
void undo(const py::object &legacy, const py::object &current, const py::object &work,
          const py::object &incoming, const py::object &replaced) {
  if (lexists(replaced)) {
    rename(replaced, current);
  }
  if (lexists(incoming)) {
    if (lexists(legacy)) {
      remove_entry(incoming);
    } else {
      rename(incoming, legacy);
    }
  }
  module_attr("os", "rmdir")(work);
}

}  // namespace

void migrate(const py::object &root) {
  py::object legacy = module_attr("os.path", "join")(root, "h5", "ticks");
  if (!lexists(legacy)) {
    return;
  }
  py::object current = join(root, "ticks");
  py::object work = hidden_folder(root, ".ticks-migrating-");
  py::object incoming = join(work, "ticks");
  py::object replaced = join(work, "replaced");
  bool copied = false;
  try {
    copied = bring_over(legacy, incoming);
    if (lexists(current)) {
      rename(current, replaced);
    }
    rename(incoming, current);  // the switch
  } catch (py::error_already_set &e) {
    try {
      undo(legacy, current, work, incoming, replaced);
    } catch (py::error_already_set &undo_error) {
      // The first error goes on to the engine; what could not be put back is told with it.
      e.value().attr("add_note")("restoring the bundle after the failed tick-folder move failed: " +
                                 py::repr(undo_error.value()).cast<std::string>());
    }
    throw;
  }

  // After the switch <root>/ticks is complete; every clean-up step is tried and the first
  // error goes on to the engine.
  std::optional<py::error_already_set> first_error;
  auto attempt = [&first_error](auto step) {
    try {
      step();
    } catch (py::error_already_set &e) {
      if (!first_error) {
        first_error = e;
      }
    }
  };
  if (copied) {
    attempt([&] { delete_source(legacy); });
  }
  attempt([&] {
    if (lexists(replaced)) {
      remove_entry(replaced);
    }
    module_attr("os", "rmdir")(work);
  });
  if (first_error) {
    throw *first_error;
  }
}

}  // namespace mod_tick_folder

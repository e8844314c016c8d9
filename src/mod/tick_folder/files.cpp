// The file-system calls, messages and work-folder steps that the parts of the tick-folder move
// share. Of the work folder, `discard` renames an entry to "discarded" and deletes it, and
// `remove_work_folder` removes "source" and then the (empty) folder itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "internal.hpp"

namespace mod_tick_folder::detail {
namespace {

constexpr const char *kRestarted =
    "A tick-folder move was interrupted earlier: {} is still in place and is moved again.";
constexpr const char *kStillInPlace =
    "A tick-folder move was interrupted earlier: {} is still in place.";

}  // namespace

py::object os(const char *name) { return module_attr("os", name); }

py::object join(const py::object &a, const py::object &b) {
  return module_attr("os.path", "join")(a, b);
}
py::object join(const py::object &a, const char *b) { return join(a, py::str(b)); }

bool path_is(const char *test, const py::object &path) {
  return truth(module_attr("os.path", test)(path));
}
bool lexists(const py::object &path) { return path_is("lexists", path); }
bool islink(const py::object &path) { return path_is("islink", path); }
bool isdir(const py::object &path) { return path_is("isdir", path); }
bool is_folder(const py::object &path) { return !islink(path) && isdir(path); }

py::object realpath(const py::object &path) { return module_attr("os.path", "realpath")(path); }
py::object dirname(const py::object &path) { return module_attr("os.path", "dirname")(path); }

namespace {

// Whether an OSError carries the errno of that name.
bool errno_is(const py::error_already_set &e, const char *name) {
  return py::object(e.value().attr("errno")).equal(module_attr("errno", name));
}

// The permission bits of an entry, not following a link.
long mode_of(const py::object &path) {
  return orbisto::as_int64(module_attr("stat", "S_IMODE")(os("lstat")(path).attr("st_mode")));
}

}  // namespace

// Renames an entry. A folder that moves to another parent must be writable itself (its ".."
// changes): one that is not, such as a read-only legacy folder or its copy, is made writable for
// the rename and given its mode back afterwards.
void rename(const py::object &from, const py::object &to) {
  try {
    os("rename")(from, to);
    return;
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_PermissionError) || !is_folder(from)) {
      throw;
    }
    long mode = mode_of(from);
    if ((mode & 0200) != 0) {
      throw;  // writable already: the refusal lies elsewhere
    }
    try {
      os("chmod")(from, mode | 0200);
    } catch (py::error_already_set &) {
      throw e;  // not ours to change: the rename's own refusal says why
    }
    try {
      os("rename")(from, to);
    } catch (py::error_already_set &) {
      ignoring_os_errors([&] { os("chmod")(from, mode); });
      throw;
    }
    ignoring_os_errors([&] { os("chmod")(to, mode); });  // a folder left writable loses nothing
  }
}

void tell(const char *level, const py::object &text) {
  module_attr("vantor.utils.logger", "user_system_log").attr(level)(text);
}

py::object hidden_folder(const py::object &parent, const char *prefix) {
  return module_attr("tempfile", "mkdtemp")(py::arg("prefix") = prefix, py::arg("dir") = parent);
}

// The folders of `folder` whose names start with `prefix` (links and files aside: this move makes
// only folders), sorted; none where there is no such folder. Nothing when this process cannot
// list `folder` (one it may only enter, another user's made 0711): what it cannot see is not
// taken for work, so nothing of it is deleted.
std::optional<py::list> hidden(const py::object &folder, const char *prefix) {
  py::list found;
  if (!isdir(folder)) {
    return found;
  }
  py::object listed;
  if (os_error_of([&] { listed = os("listdir")(folder); })) {
    return std::nullopt;
  }
  py::object names = module_attr("builtins", "sorted")(listed);
  for (py::handle name : names) {
    if (truth(name.attr("startswith")(prefix))) {
      py::object path = join(folder, py::reinterpret_borrow<py::object>(name));
      if (is_folder(path)) {
        found.append(path);
      }
    }
  }
  return found;
}

namespace {

// Gives every folder of a tree about to be deleted read, write and search permission for its
// owner, as far as it may, so that the entries of a read-only folder can go too.
void open_folders(const py::object &top) {
  auto open = [](const py::object &path) {
    ignoring_os_errors([&] {
      if (!is_folder(path)) {
        return;
      }
      long mode = mode_of(path);
      if ((mode & 0700) != 0700) {
        os("chmod")(path, mode | 0700);
      }
    });
  };
  open(top);
  // Top down: a folder is opened before it is listed. os.walk is looked up at its use, so its
  // steps are taken as any iterables, each held while it is read.
  for (py::handle step : os("walk")(top)) {
    py::tuple entry = orbisto::tuple_of(step);
    for (py::handle name : orbisto::tuple_of(entry[1])) {
      open(join(entry[0], py::reinterpret_borrow<py::object>(name)));
    }
  }
}

}  // namespace

// Removes a file-system entry. A symbolic link is removed itself, never followed, so nothing
// outside the bundle is deleted; a folder that refuses the removal of its entries is made
// writable for it.
void remove_entry(const py::object &path) {
  if (!is_folder(path)) {
    os("unlink")(path);
    return;
  }
  try {
    module_attr("shutil", "rmtree")(path);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_PermissionError)) {
      throw;
    }
    open_folders(path);
    module_attr("shutil", "rmtree")(path);
  }
}

bool is_cross_device(const py::error_already_set &e) {
  return e.matches(PyExc_OSError) && errno_is(e, "EXDEV");
}

void Report::restarted(const py::object &legacy) {
  restarts.push_back(py::len(said));
  said.append(message(kRestarted, legacy));
}

void Report::not_moved_again(const py::object &legacy) {
  for (std::size_t at : restarts) {
    said[at] = message(kStillInPlace, legacy);
  }
  restarts.clear();
}

void Report::flush() {
  if (py::len(said) != 0) {
    tell("warning", py::str(" ").attr("join")(said));
  }
  said = py::list();
  restarts.clear();
}

// Deletes an entry of the work folder. It first takes the name "discarded", so a delete that
// stops half-way never leaves a partial folder under a name that stands for a complete one.
void discard(const Work &work, const py::object &path) {
  if (lexists(work.discarded)) {
    remove_entry(work.discarded);
  }
  rename(path, work.discarded);
  remove_entry(work.discarded);
}

// Removes the work folder and its record of a copy's source, once nothing else is in it.
void remove_work_folder(const Work &work) {
  if (lexists(work.source)) {
    os("unlink")(work.source);
  }
  os("rmdir")(work.folder);
}

}  // namespace mod_tick_folder::detail

// Bringing the legacy entry to the work folder, and what follows from it: on one file system
// the entry is renamed in as "ticks"; across two it is copied to "copying", checked against its
// source and renamed "copied" once complete, with "source" recording which entry was copied
// (a link whose text would lead elsewhere from the root is made anew as "copied"). Also whether
// that source still stands (read from "source"), and the deletion of a copied legacy folder
// after the switch through a hidden folder (.ticks-migrated-*) beside it in h5.
#include <cstddef>
#include <optional>

#include "internal.hpp"

namespace mod_tick_folder::detail {
namespace {

// The identity of an entry (device and inode, not following a link), as text.
py::object identity(const py::object &path) {
  py::object st = os("lstat")(path);
  return py::str("{}:{}").format(st.attr("st_dev"), st.attr("st_ino"));
}

// Records, before a copy begins, which entry it copies.
void record_source(const py::object &legacy, const Work &work) {
  os("symlink")(identity(legacy), work.source);
}

}  // namespace

// Whether the legacy entry still stands as the work folder's copies were made from it, so that
// they may be deleted; when it does not, a copy may be the only one left. A work folder without
// the record (left by a build that made none) took its copies from whatever stands there.
bool source_stands(const py::object &legacy, const Work &work) {
  if (!lexists(legacy)) {
    return false;
  }
  try {
    return !lexists(work.source) || os("readlink")(work.source).equal(identity(legacy));
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) {
      throw;
    }
    return false;
  }
}

namespace {

// The text for a link brought from h5 to the root when its own text would lead elsewhere from
// there: a relative text joined to the real folder the link stands in (not normalised, so that
// its ".." are resolved from there as before). None when the text can be kept.
std::optional<py::object> moved_link_text(const py::object &root, const py::object &legacy) {
  py::object text = os("readlink")(legacy);
  if (truth(module_attr("os.path", "isabs")(text)) ||
      realpath(join(root, text)).equal(realpath(legacy))) {
    return std::nullopt;
  }
  return join(realpath(dirname(legacy)), text);
}

// Adds to `missing` the path below `top` (relative to it) of each entry of the tree `from` that
// the tree `to` lacks, or holds as another kind of entry or, for a file or link, with another
// size; a folder that is missing or of another kind is named alone. Follows no link.
void find_missing(const py::object &from, const py::object &to, const py::object &top,
                  py::list &missing) {
  py::object lstat = os("lstat");
  py::object kind = module_attr("stat", "S_IFMT");
  py::object is_dir = module_attr("stat", "S_ISDIR");
  py::object source = lstat(from);
  py::object copy;
  if (os_error_of([&] { copy = lstat(to); }) ||
      !kind(copy.attr("st_mode")).equal(kind(source.attr("st_mode")))) {
    missing.append(module_attr("os.path", "relpath")(from, top));
    return;
  }
  if (!truth(is_dir(source.attr("st_mode")))) {
    if (!copy.attr("st_size").equal(source.attr("st_size"))) {
      missing.append(module_attr("os.path", "relpath")(from, top));
    }
    return;
  }
  for (py::handle name : module_attr("builtins", "sorted")(os("listdir")(from))) {
    py::object entry = py::reinterpret_borrow<py::object>(name);
    find_missing(join(from, entry), join(to, entry), top, missing);
  }
}

}  // namespace

// The first few texts of a list, joined, and how many more there are.
py::object named_few(const py::list &texts) {
  constexpr std::size_t kShown = 10;
  std::size_t count = py::len(texts);
  py::object shown = py::str(", ").attr("join")(texts[py::slice(0, kShown, 1)]);
  if (count <= kShown) {
    return shown;
  }
  return py::str("{} and {} more").format(shown, count - kShown);
}

// Brings the legacy entry to the work folder: renamed in whole as "ticks" on one file system;
// across two a copy (links copied as links, as shutil.move does), or a new link where the link's
// relative text must change, as "copied". A copied folder's source is deleted after the switch,
// so the copy is checked against the source as it then stands before it is called complete:
// one that lacks what something removed from the work folder while it was made (a clean-up
// script, a start-up of an earlier build that takes it for leftovers) stays "copying", with what
// it lacks in `missing`. Checked while the old <root>/ticks is still in place, so that a kill at
// any point leaves either the legacy folder or a checked copy.
Brought bring_over(const py::object &root, const py::object &legacy, const Work &work,
                   py::list &missing) {
  bool link = islink(legacy);
  if (link) {
    if (std::optional<py::object> text = moved_link_text(root, legacy)) {
      record_source(legacy, work);
      os("symlink")(*text, work.copied);
      return Brought::kCopied;
    }
  }
  try {
    rename(legacy, work.incoming);
    return Brought::kRenamed;
  } catch (py::error_already_set &e) {
    if (!is_cross_device(e)) {
      throw;
    }
  }
  record_source(legacy, work);
  if (link) {
    os("symlink")(os("readlink")(legacy), work.copied);
    return Brought::kCopied;
  }
  if (isdir(legacy)) {
    module_attr("shutil", "copytree")(legacy, work.copying, py::arg("symlinks") = true,
                                      py::arg("copy_function") = module_attr("shutil", "copy2"));
  } else {
    module_attr("shutil", "copy2")(legacy, work.copying);
  }
  find_missing(legacy, work.copying, legacy, missing);
  if (py::len(missing) != 0) {
    return Brought::kIncomplete;
  }
  rename(work.copying, work.copied);  // the copy is complete
  return Brought::kCopied;
}

// Deletes the copied legacy entry. It first leaves its place in one rename, so a delete that
// stops half-way leaves a hidden remainder rather than a partial folder that the next start-up
// would take for the legacy folder and move over the complete one. `left` names what stands of
// it while it is not gone.
void delete_source(const py::object &legacy, py::object &left) {
  left = legacy;
  py::object trash = hidden_folder(dirname(legacy), kTrashPrefix);
  try {
    rename(legacy, join(trash, "ticks"));
  } catch (py::error_already_set &) {
    os("rmdir")(trash);
    throw;
  }
  left = trash;
  remove_entry(trash);
}

}  // namespace mod_tick_folder::detail

// Bringing the legacy entry to the work folder, and what follows from it: on one file system
// the entry is renamed in as "ticks"; across two it is copied to "copying", checked against its
// source and renamed "copied" once complete, with "source" recording which entry was copied
// (a link whose text would lead elsewhere from the root is made anew as "copied"). Also whether
// that source still stands (read from "source"); the settling of a checked copy into new folders
// at <root>/ticks (from "settling"); and the copied legacy folder's way out after the switch:
// set aside in a hidden folder beside it in h5 (.ticks-legacy-*) until <root>/ticks is checked
// against it, then deleted from another (.ticks-migrated-*).
#include <cstddef>
#include <cstdint>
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

// Runs a step and tells whether it met an entry that is gone (FileNotFoundError); any other
// error goes on.
template <typename Step>
bool vanished(Step step) {
  try {
    step();
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_FileNotFoundError)) {
      throw;
    }
    return true;
  }
  return false;
}

// os.path.join of a folder and a name, made directly for the common case of two texts: a check
// or a settling of many thousand entries makes it twice for each.
py::object join_name(const py::object &join, const py::object &folder, const py::object &name) {
  if (PyUnicode_CheckExact(folder.ptr()) && PyUnicode_CheckExact(name.ptr())) {
    Py_ssize_t size = PyUnicode_GetLength(folder.ptr());
    if (size > 0 && PyUnicode_ReadChar(folder.ptr(), size - 1) != '/' &&
        PyUnicode_GetLength(name.ptr()) > 0 && PyUnicode_ReadChar(name.ptr(), 0) != '/') {
      return py::reinterpret_borrow<py::str>(folder) + py::str("/") +
             py::reinterpret_borrow<py::str>(name);
    }
  }
  return join(folder, name);
}

// The calls a check makes for every entry, looked up once per check.
struct Comparing {
  py::object lstat = os("lstat");
  py::object listdir = os("listdir");
  py::object join = module_attr("os.path", "join");
  py::object relpath = module_attr("os.path", "relpath");
  py::object sorted = module_attr("builtins", "sorted");
  const py::object &top;
  py::list &missing;

  void compare(const py::object &from, const py::object &to) {
    constexpr std::int64_t kKind = 0170000;  // S_IFMT
    constexpr std::int64_t kFolder = 0040000;  // S_IFDIR
    py::object source;
    if (vanished([&] { source = lstat(from); })) {
      return;  // gone from the source meanwhile: nothing of it to hold
    }
    std::int64_t kind = orbisto::as_int64(source.attr("st_mode")) & kKind;
    py::object copy;
    if (os_error_of([&] { copy = lstat(to); }) ||
        (orbisto::as_int64(copy.attr("st_mode")) & kKind) != kind) {
      missing.append(relpath(from, top));
      return;
    }
    if (kind != kFolder) {
      if (!copy.attr("st_size").equal(source.attr("st_size"))) {
        missing.append(relpath(from, top));
      }
      return;
    }
    py::object names = py::list();
    vanished([&] { names = sorted(listdir(from)); });
    for (py::handle name : names) {
      py::object entry = py::reinterpret_borrow<py::object>(name);
      compare(join_name(join, from, entry), join_name(join, to, entry));
    }
  }
};

// Adds to `missing` the path below `top` (relative to it) of each entry of the tree `from` that
// the tree `to` lacks, or holds as another kind of entry or, for a file or link, with another
// size; a folder that is missing or of another kind is named alone. Follows no link.
void find_missing(const py::object &from, const py::object &to, const py::object &top,
                  py::list &missing) {
  Comparing{.top = top, .missing = missing}.compare(from, to);
}

// Whether a failed copy of a folder failed only where entries it was writing vanished (its
// every error a missing file or folder: a folder removed from the copy while it was written),
// so that the check against the source says what the copy lacks; any other failure (a full
// disk, an entry that cannot be copied) is the move's error.
bool only_vanished(const py::error_already_set &e) {
  if (!e.matches(module_attr("shutil", "Error").ptr())) {
    return false;
  }
  py::object args = e.value().attr("args");
  if (py::len(args) == 0 || !py::isinstance<py::list>(args[py::int_(0)])) {
    return false;
  }
  py::object vanished = py::str("[Errno {}]").format(module_attr("errno", "ENOENT"));
  py::tuple errors = orbisto::tuple_of(args[py::int_(0)]);  // its own, whatever the error holds
  for (py::handle error : errors) {
    py::object why = py::reinterpret_borrow<py::object>(error);
    if (!py::isinstance<py::tuple>(why) || py::len(why) == 0) {
      return false;
    }
    py::object text = why[py::int_(py::len(why) - 1)];
    if (!py::isinstance<py::str>(text) || !truth(text.attr("startswith")(vanished))) {
      return false;
    }
  }
  return py::len(errors) != 0;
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
// it lacks in `missing` (so does one whose copying failed only because a folder it was writing
// vanished). Checked while the old <root>/ticks is still in place, so that a kill at any point
// leaves either the legacy folder or a checked copy.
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
    try {
      module_attr("shutil", "copytree")(legacy, work.copying, py::arg("symlinks") = true,
                                        py::arg("copy_function") = module_attr("shutil", "copy2"));
    } catch (py::error_already_set &e) {
      if (!only_vanished(e)) {
        throw;
      }
    }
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

namespace {

// The calls settling makes for every entry, looked up once.
struct Settling {
  py::object lstat = os("lstat");
  py::object rename = os("rename");
  py::object scandir = os("scandir");
  py::object join = module_attr("os.path", "join");

  void settle(const py::object &copy, const py::object &to) {
    py::object copy_stat;
    if (vanished([&] { copy_stat = lstat(copy); })) {
      return;  // gone: the check names what it held
    }
    std::int64_t mode = orbisto::as_int64(copy_stat.attr("st_mode")) & 07777;
    ignoring_os_errors([&] {
      if ((mode & 0700) != 0700) {
        os("chmod")(copy, mode | 0700);  // the copy is this process's own: its entries may leave
      }
    });
    if (!lexists(to)) {
      os("mkdir")(to, 0700);
    } else if (is_folder(to)) {
      ignoring_os_errors([&] { os("chmod")(to, mode | 0700); });
    }
    py::list entries;
    vanished([&] {
      py::object listing = scandir(copy);
      py::object closing = listing.attr("close");
      try {
        entries = py::list(listing);
      } catch (...) {
        closing();
        throw;
      }
      closing();
    });
    for (py::handle item : entries) {
      py::object entry = py::reinterpret_borrow<py::object>(item);
      py::object name = entry.attr("name");
      py::object from = join_name(join, copy, name);
      py::object target = join_name(join, to, name);
      bool folder = false;
      if (vanished([&] {
            folder = truth(entry.attr("is_dir")(py::arg("follow_symlinks") = false));
          })) {
        continue;
      }
      if (folder) {
        settle(from, target);
        continue;
      }
      vanished([&] { rename(from, target); });
    }
    os("chmod")(to, mode);
    os("utime")(to, py::arg("ns") = py::make_tuple(copy_stat.attr("st_atime_ns"),
                                                   copy_stat.attr("st_mtime_ns")));
  }
};

}  // namespace

// Moves every entry of a checked copy into new folders made at `to` (and in it; one that stands
// there already, from a settling cut short, is filled further), each given its copy's mode and
// times once filled. A removal that had reached the copy's folders, such as `rm -rf` or
// shutil.rmtree of the hidden copy, goes on through their descriptors and so deletes only there:
// it never reaches the folders of <root>/ticks, which no other name ever led to. Entries that
// vanish meanwhile are left to the check that follows. Files are renamed, never copied.
void settle(const py::object &copy, const py::object &to) { Settling().settle(copy, to); }

// What <root>/ticks (`current`) lacks of the legacy entry set aside in `aside`, as find_missing
// names it; a link made anew holds nothing to lose.
py::list lacking_of_set_aside(const py::object &aside, const py::object &current) {
  py::object set_aside = join(aside, "ticks");
  py::list missing;
  if (!islink(set_aside)) {
    find_missing(set_aside, current, set_aside, missing);
  }
  return missing;
}

// Sets the copied legacy entry aside in a hidden folder beside it in h5, so that what is checked
// against <root>/ticks is all that is later deleted and nothing is added to it meanwhile. Returns
// that folder, which holds the entry as "ticks".
py::object set_legacy_aside(const py::object &legacy) {
  py::object aside = hidden_folder(dirname(legacy), kSetAsidePrefix);
  try {
    rename(legacy, join(aside, "ticks"));
  } catch (py::error_already_set &) {
    ignoring_os_errors([&] { os("rmdir")(aside); });
    throw;
  }
  return aside;
}

// Deletes the set-aside legacy entry, found whole in <root>/ticks. It first goes to a hidden
// folder of its own in one rename, so a delete that stops half-way leaves a remainder that later
// start-ups remove without checking it again. `left` names what stands of it while it is not
// gone.
void delete_set_aside(const py::object &aside, py::object &left) {
  left = aside;
  py::object trash = hidden_folder(dirname(aside), kTrashPrefix);
  try {
    rename(join(aside, "ticks"), join(trash, "ticks"));
  } catch (py::error_already_set &) {
    ignoring_os_errors([&] { os("rmdir")(trash); });
    throw;
  }
  left = trash;
  ignoring_os_errors([&] { os("rmdir")(aside); });
  remove_entry(trash);
}

}  // namespace mod_tick_folder::detail

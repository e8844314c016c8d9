// The new folder is assembled beside the old one first and switched in with renames inside the
// bundle root, so a move that fails before the switch (a copy across file systems that runs out
// of space or meets an entry it cannot copy) leaves the bundle as it was, and one that fails
// after it leaves a complete <root>/ticks.
//
// Everything in transit lives in one hidden work folder of the root, whose entries tell how far
// a move got, so that a start-up after a killed process can finish or undo it:
//   copying    a copy across file systems in progress: never complete
//   ticks      the complete new folder (renamed in, or a copy renamed once it was complete)
//   replaced   the old <root>/ticks, set aside
//   discarded  an entry being deleted
// A copied legacy folder is deleted after the switch from a hidden folder beside it in h5.
// Every file-system call is looked up at its use.
#include "tick_folder.hpp"

#include <optional>
#include <utility>

#include "orbisto/convert.hpp"
#include "orbisto/imports.hpp"

namespace mod_tick_folder {
namespace {

using orbisto::module_attr;
using orbisto::truth;

constexpr const char *kWorkPrefix = ".ticks-migrating-";
constexpr const char *kTrashPrefix = ".ticks-migrated-";

// Messages to the user (translated before their placeholders are filled).
constexpr const char *kLinkRemoved =
    "The legacy tick folder {} was removed: it is a link to {}, which already holds the ticks.";
constexpr const char *kOverlap =
    "The legacy tick folder {} was not moved: {} and {} lie inside one another, so replacing the "
    "second would delete what the first holds.";
constexpr const char *kDangling =
    "The legacy tick folder {} was not moved: it is a link that leads nowhere and would replace "
    "{}.";
constexpr const char *kLinkToParent =
    "The legacy tick folder {} was not moved: it is a link to a folder that holds {}, which the "
    "move would delete.";
constexpr const char *kRestarted =
    "A tick-folder move was interrupted earlier: {} is still in place and is moved again.";
constexpr const char *kFinished =
    "A tick-folder move was interrupted earlier and has been finished: {} holds the moved ticks.";
constexpr const char *kPutBack = "A tick-folder move was interrupted earlier: {} was put back.";
constexpr const char *kCleaned = "What an interrupted tick-folder move left in {} was removed.";
constexpr const char *kUndecided =
    "A tick-folder move was interrupted earlier and {} was left as it is: it holds both a moved "
    "tick folder and an old one while {} exists; put the right one in place by hand.";
constexpr const char *kPartialRemoved = "Its partial copy was removed.";
constexpr const char *kTrashRemoved =
    "The remainder {} of a copied legacy tick folder was removed.";
constexpr const char *kNotRemoved = "{} could not be removed: {!r}.";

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

py::object realpath(const py::object &path) { return module_attr("os.path", "realpath")(path); }
py::object dirname(const py::object &path) { return module_attr("os.path", "dirname")(path); }

void rename(const py::object &from, const py::object &to) { module_attr("os", "rename")(from, to); }

// Whether the real path `path` is the real path `folder` or lies below it.
bool within(const py::object &path, const py::object &folder) {
  return module_attr("os.path", "commonpath")(py::make_tuple(path, folder)).equal(folder);
}

template <typename... Args>
py::object message(const char *text, const Args &...args) {
  return module_attr("vantor.utils.i18n", "gettext")(text).attr("format")(args...);
}

void tell(const char *level, const py::object &text) {
  module_attr("vantor.utils.logger", "user_system_log").attr(level)(text);
}

py::object hidden_folder(const py::object &parent, const char *prefix) {
  return module_attr("tempfile", "mkdtemp")(py::arg("prefix") = prefix, py::arg("dir") = parent);
}

// Removes a file-system entry. A symbolic link is removed itself, never followed, so nothing
// outside the bundle is deleted.
void remove_entry(const py::object &path) {
  if (islink(path) || !isdir(path)) {
    module_attr("os", "unlink")(path);
  } else {
    module_attr("shutil", "rmtree")(path);
  }
}

// Removes an entry that holds nothing needed (a partial copy, the remainder of a delete); a
// failure is told in the log line rather than stopping the run.
void tidy(const py::object &path, py::list &said) {
  try {
    if (lexists(path)) {
      remove_entry(path);
    }
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) {
      throw;
    }
    said.append(message(kNotRemoved, path, e.value()));
  }
}

bool is_cross_device(const py::error_already_set &e) {
  return e.matches(PyExc_OSError) &&
         py::object(e.value().attr("errno")).equal(module_attr("errno", "EXDEV"));
}

struct Work {
  explicit Work(py::object path)
      : folder(std::move(path)),
        incoming(join(folder, "ticks")),
        copying(join(folder, "copying")),
        replaced(join(folder, "replaced")),
        discarded(join(folder, "discarded")) {}
  py::object folder, incoming, copying, replaced, discarded;
};

// Deletes an entry of the work folder. It first takes the name "discarded", so a delete that
// stops half-way never leaves a partial folder under a name that stands for a complete one.
void discard(const Work &work, const py::object &path) {
  if (lexists(work.discarded)) {
    remove_entry(work.discarded);
  }
  rename(path, work.discarded);
  remove_entry(work.discarded);
}

// How the move meets the bundle's layout, judged by where the paths lead: replacing
// <root>/ticks must never delete what the move brings or what the h5 folder holds.
enum class Layout { kMove, kRemoveLegacyLink, kLeave };

Layout judge_layout(const py::object &legacy, const py::object &current, py::object &said) {
  if (!lexists(current)) {
    return Layout::kMove;  // nothing is deleted
  }
  py::object h5 = dirname(legacy);
  py::object real_h5 = realpath(h5);
  py::object real_current = realpath(current);
  bool current_is_link = islink(current);  // replacing a link deletes nothing behind it
  if (!current_is_link && (within(real_h5, real_current) || within(real_current, real_h5))) {
    said = message(kOverlap, legacy, h5, current);
    return Layout::kLeave;
  }
  if (islink(legacy)) {
    if (!path_is("exists", legacy)) {
      said = message(kDangling, legacy, current);
      return Layout::kLeave;
    }
    py::object real_legacy = realpath(legacy);
    if (within(real_legacy, real_current)) {
      return Layout::kRemoveLegacyLink;  // a link left behind by a move made by hand
    }
    if (!current_is_link && within(real_current, real_legacy)) {
      said = message(kLinkToParent, legacy, current);
      return Layout::kLeave;
    }
  }
  return Layout::kMove;
}

// The text for a link brought from h5 to the root when its own text would lead elsewhere from
// there: a relative text joined to the real folder the link stands in (not normalised, so that
// its ".." are resolved from there as before). None when the text can be kept.
std::optional<py::object> moved_link_text(const py::object &root, const py::object &legacy) {
  py::object text = module_attr("os", "readlink")(legacy);
  if (truth(module_attr("os.path", "isabs")(text)) ||
      realpath(join(root, text)).equal(realpath(legacy))) {
    return std::nullopt;
  }
  return join(realpath(dirname(legacy)), text);
}

// Brings the legacy entry to the work folder's "ticks": a rename on one file system, a copy
// across two (links copied as links, as shutil.move does), a new link where the link's relative
// text must change. Returns whether the legacy entry still stands, to be deleted after the switch.
bool bring_over(const py::object &root, const py::object &legacy, const Work &work) {
  bool link = islink(legacy);
  if (link) {
    if (std::optional<py::object> text = moved_link_text(root, legacy)) {
      module_attr("os", "symlink")(*text, work.incoming);
      return true;
    }
  }
  try {
    rename(legacy, work.incoming);
    return false;
  } catch (py::error_already_set &e) {
    if (!is_cross_device(e)) {
      throw;
    }
  }
  if (link) {
    module_attr("os", "symlink")(module_attr("os", "readlink")(legacy), work.incoming);
    return true;
  }
  if (isdir(legacy)) {
    module_attr("shutil", "copytree")(legacy, work.copying, py::arg("symlinks") = true,
                                      py::arg("copy_function") = module_attr("shutil", "copy2"));
  } else {
    module_attr("shutil", "copy2")(legacy, work.copying);
  }
  rename(work.copying, work.incoming);  // the copy is complete
  return true;
}

// Deletes the copied legacy entry. It first leaves its place in one rename, so a delete that
// stops half-way leaves a hidden remainder rather than a partial folder that the next start-up
// would take for the legacy folder and move over the complete one.
void delete_source(const py::object &legacy) {
  py::object trash = hidden_folder(dirname(legacy), kTrashPrefix);
  try {
    rename(legacy, join(trash, "ticks"));
  } catch (py::error_already_set &) {
    module_attr("os", "rmdir")(trash);
    throw;
  }
  module_attr("shutil", "rmtree")(trash);
}

// Puts back what stood before a failed switch: the old folder in its place, the legacy folder in
// its own (renamed back, or its copy removed), no work folder. Every step is tried; returns what
// could not be put back, one text per path (empty when all is back).
py::list undo(const py::object &legacy, const py::object &current, const Work &work) {
  py::list failed;
  auto attempt = [&failed](const py::object &what, auto step) {
    try {
      step();
    } catch (py::error_already_set &e) {
      failed.append(py::str("{} ({!r})").format(what, e.value()));
    }
  };
  attempt(py::str("{} (set aside as {})").format(current, work.replaced), [&] {
    if (lexists(work.replaced)) {
      rename(work.replaced, current);
    }
  });
  bool legacy_stands = false;
  attempt(py::str("{} (brought to {})").format(legacy, work.incoming), [&] {
    legacy_stands = lexists(legacy);
    if (!legacy_stands && lexists(work.incoming)) {
      rename(work.incoming, legacy);
    }
  });
  if (legacy_stands) {
    attempt(py::str("the copy {}").format(work.incoming), [&] {
      if (lexists(work.incoming)) {
        discard(work, work.incoming);
      }
    });
  }
  attempt(py::str("the partial copy {}").format(work.copying), [&] {
    if (lexists(work.copying)) {
      remove_entry(work.copying);
    }
  });
  if (py::len(failed) == 0) {
    attempt(work.folder, [&] { module_attr("os", "rmdir")(work.folder); });
  }
  return failed;
}

void move(const py::object &root, const py::object &legacy, const py::object &current) {
  Work work(hidden_folder(root, kWorkPrefix));
  bool copied = false;
  try {
    copied = bring_over(root, legacy, work);
    if (lexists(current)) {
      rename(current, work.replaced);
    }
    rename(work.incoming, current);  // the switch
  } catch (py::error_already_set &e) {
    py::list failed = undo(legacy, current, work);
    if (py::len(failed) != 0) {
      // The first error goes on to the engine; what could not be put back is named with it.
      e.value().attr("add_note")(
          py::str("restoring the bundle after the failed tick-folder move left these not put "
                  "back (the next start-up tries again): ") +
          py::str("; ").attr("join")(failed));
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
    if (lexists(work.replaced)) {
      discard(work, work.replaced);
    }
    module_attr("os", "rmdir")(work.folder);
  });
  if (first_error) {
    throw *first_error;
  }
}

// Finishes or undoes the move whose work folder this is, by what it holds; appends to `said`
// what it did. Putting ticks in place is never skipped: its errors pass to the caller.
void recover_work(const Work &work, const py::object &legacy, const py::object &current,
                  py::list &said) {
  bool partial = lexists(work.copying);
  tidy(work.copying, said);
  tidy(work.discarded, said);
  bool incoming = lexists(work.incoming);
  bool replaced = lexists(work.replaced);
  bool in_place = lexists(current);
  if (lexists(legacy)) {
    // The legacy folder never left its place (or was put back): the work folder holds a copy of
    // it and perhaps the old folder. The old folder goes back unless the switch was made, and
    // the move starts again from the legacy folder.
    if (incoming) {
      discard(work, work.incoming);
    }
    if (replaced) {
      if (in_place) {
        discard(work, work.replaced);  // the switch was made: the old folder was on its way out
      } else {
        rename(work.replaced, current);
      }
    }
    said.append(message(kRestarted, legacy));
  } else if (incoming && replaced && in_place) {
    // None of the moves here makes this; the folder stays for the user to judge.
    said.append(message(kUndecided, work.folder, current));
    return;
  } else if (incoming) {
    // The legacy folder was renamed in whole: finish the move with it.
    if (in_place) {
      rename(current, work.replaced);
    }
    rename(work.incoming, current);
    if (lexists(work.replaced)) {
      discard(work, work.replaced);
    }
    said.append(message(kFinished, current));
  } else if (replaced) {
    if (in_place) {
      discard(work, work.replaced);
      said.append(message(kFinished, current));
    } else {
      rename(work.replaced, current);
      said.append(message(kPutBack, current));
    }
  } else {
    said.append(message(kCleaned, work.folder));
  }
  if (partial) {
    said.append(message(kPartialRemoved));
  }
  try {
    module_attr("os", "rmdir")(work.folder);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) {
      throw;
    }
    said.append(message(kNotRemoved, work.folder, e.value()));  // e.g. holds entries of the user's
  }
}

// What an interrupted move left: work folders in the root, remainders of a deleted copied
// legacy folder beside it in h5. Says in one log line what was done.
void recover(const py::object &root, const py::object &legacy, const py::object &current) {
  py::list said;
  auto hidden = [](const py::object &folder, const char *prefix) {
    py::list found;
    if (!isdir(folder)) {
      return found;
    }
    py::object names = module_attr("builtins", "sorted")(module_attr("os", "listdir")(folder));
    for (py::handle name : names) {
      if (truth(name.attr("startswith")(prefix))) {
        py::object path = join(folder, py::reinterpret_borrow<py::object>(name));
        if (!islink(path) && isdir(path)) {  // only folders this move makes
          found.append(path);
        }
      }
    }
    return found;
  };
  for (py::handle path : hidden(root, kWorkPrefix)) {
    recover_work(Work(py::reinterpret_borrow<py::object>(path)), legacy, current, said);
  }
  for (py::handle path : hidden(dirname(legacy), kTrashPrefix)) {
    py::object trash = py::reinterpret_borrow<py::object>(path);
    std::size_t before = py::len(said);
    tidy(trash, said);
    if (py::len(said) == before) {
      said.append(message(kTrashRemoved, trash));
    }
  }
  if (py::len(said) != 0) {
    tell("warning", py::str(" ").attr("join")(said));
  }
}

}  // namespace

void migrate(const py::object &root) {
  py::object legacy = module_attr("os.path", "join")(root, "h5", "ticks");
  py::object current = join(root, "ticks");
  recover(root, legacy, current);
  if (!lexists(legacy)) {
    return;
  }
  py::object said = py::none();
  switch (judge_layout(legacy, current, said)) {
    case Layout::kRemoveLegacyLink:
      module_attr("os", "unlink")(legacy);
      tell("info", message(kLinkRemoved, legacy, current));
      return;
    case Layout::kLeave:
      tell("warning", said);
      return;
    case Layout::kMove:
      move(root, legacy, current);
      return;
  }
}

}  // namespace mod_tick_folder

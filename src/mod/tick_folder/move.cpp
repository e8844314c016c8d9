// The move's main flow: `migrate` takes the lock where there is work, has the repair deal with
// what an interrupted move left, judges the layout and the permissions, and moves the legacy
// entry. The move makes the work folder (.ticks-moving-*) in the root, has the legacy entry
// brought to it ("ticks", or "copying" then "copied" with "source"), sets the old <root>/ticks
// aside as "replaced", and switches "ticks" or "copied" in as <root>/ticks (a copied folder by way
// of "settling", its entries moved into new folders there). A copied legacy entry is then set
// aside in h5, checked against <root>/ticks as it stands and deleted, or put back with the old
// folder where the copy is short; last go "replaced" (by way of "discarded"), "source" and the
// work folder. A failure before the switch is undone from those same entries.
#include <cstddef>
#include <optional>

#include "internal.hpp"
#include "tick_folder.hpp"

namespace mod_tick_folder {
namespace detail {
namespace {

constexpr const char *kLinkRemoved =
    "The legacy tick folder {} was removed: it is a link to {}, which already holds the ticks.";
constexpr const char *kNotSetAside =
    "The legacy tick folder {} was not moved: this file system refuses to rename {} ({!r}), as "
    "the lower layer of an overlay mount (a container image) does, so the old folder cannot be "
    "set aside for the switch; the bundle was left as it was.";
constexpr const char *kUnlisted =
    "The legacy tick folder {} was not moved: this process cannot list {}, so it cannot tell "
    "what an interrupted move may have left there.";
constexpr const char *kCopyIncomplete =
    "The legacy tick folder {} was not moved: its copy for {} lacked some of its entries when "
    "the copy was done ({}), as if something removed them meanwhile; the copy was removed, and "
    "the next start-up copies the folder again.";
constexpr const char *kShortAfterSwitch =
    "The legacy tick folder {} was not moved: once switched in, {} lacked some of its entries "
    "({}), as if something removed them from the copy meanwhile; the legacy folder and the old "
    "tick folder were put back, and the next start-up copies the folder again.";
constexpr const char *kShortKeptAside =
    "The legacy tick folder {} was not moved: once switched in, {} lacked some of its entries "
    "({}), and the legacy folder could not be put back, so it stays in {}: put the right one in "
    "place by hand.";
constexpr const char *kNotUndone =
    "Of that copy these were not removed (the next start-up removes them): {}.";
constexpr const char *kNoTurns =
    "The tick folder of {} was left as it is: start-ups take turns over its move under locks on "
    "that folder and its h5 folder, which this one could not take ({!r}).";
constexpr const char *kHiddenWork =
    "This process cannot list {}, so an interrupted tick-folder move may be hidden there, holding "
    "the moved ticks; {} is used as it stands.";
constexpr const char *kLeftForRepair =
    "The legacy tick folder {} was not moved, so that a start-up that can repair {} (its "
    "owner's) deals with that move first.";
constexpr const char *kLeftBesideStuck =
    "The legacy tick folder {} was not moved either, so that the bundle stays as that move left "
    "it in {}.";
constexpr const char *kOldNotRemoved =
    "{} holds the moved ticks, but the old tick folder, set aside in {}, was not all removed: "
    "{!r}.";
constexpr const char *kWorkNotRemoved =
    "{} holds the moved ticks, but the move's work folder {} was not removed: {!r}.";
constexpr const char *kSourceNotRemoved =
    "{} holds the moved ticks, but the legacy tick folder they were copied from was not all "
    "removed; what is left of it is {}: {!r}.";

// Puts back what stood before a failed switch: the old folder in its place, the legacy folder in
// its own (renamed back, or its copy removed), no work folder. `made` tells whether <root>/ticks
// is the folder this move made to settle its copy in (only then is it removed). Every step is
// tried; returns what could not be put back, one text per path (empty when all is back).
py::list undo(const py::object &legacy, const py::object &current, const Work &work,
              bool made = false) {
  py::list failed;
  auto attempt = [&failed](const py::object &what, auto step) {
    try {
      step();
    } catch (py::error_already_set &e) {
      failed.append(py::str("{} ({!r})").format(what, e.value()));
    }
  };
  if (lexists(work.settling)) {
    // The copy was being settled into new folders at <root>/ticks: both go, the legacy entry
    // stands.
    attempt(py::str("the copy {}").format(current), [&] {
      if (made && lexists(current)) {
        discard(work, current);
      }
    });
    attempt(py::str("the copy {}").format(work.settling), [&] { discard(work, work.settling); });
  }
  attempt(py::str("{} (set aside as {})").format(current, work.replaced), [&] {
    if (lexists(work.replaced)) {
      rename(work.replaced, current);
    }
  });
  if (lexists(work.incoming)) {
    if (lexists(legacy)) {
      // Something new took the legacy entry's place meanwhile: the entry stays where it is.
      failed.append(py::str("{} (brought to {}; {} is taken)").format(legacy, work.incoming, legacy));
    } else {
      attempt(py::str("{} (brought to {})").format(legacy, work.incoming),
              [&] { rename(work.incoming, legacy); });
    }
  }
  if (lexists(work.copied)) {
    if (source_stands(legacy, work)) {
      attempt(py::str("the copy {}").format(work.copied), [&] { discard(work, work.copied); });
    } else {
      failed.append(py::str("the copy {} (its source {} changed)").format(work.copied, legacy));
    }
  }
  attempt(py::str("the partial copy {}").format(work.copying), [&] {
    if (lexists(work.copying)) {
      remove_entry(work.copying);
    }
  });
  if (py::len(failed) == 0) {
    attempt(work.folder, [&] { remove_work_folder(work); });
  }
  return failed;
}

// After the switch of a copied legacy entry: sets the entry aside and checks <root>/ticks, as it
// now stands, against it. Found whole, the entry is deleted; found short, the legacy entry and the
// old folder are put back (the copy goes), and the user is told what was missing. Removing is
// clean-up: what fails there is said.
void finish_copy(const py::object &legacy, const py::object &current, const Work &work,
                 py::list &said) {
  py::object left = legacy;
  py::object aside;
  if (auto error = os_error_of([&] { aside = set_legacy_aside(legacy); })) {
    said.append(message(kSourceNotRemoved, current, left, *error));
    return;
  }
  py::list missing = lacking_of_set_aside(aside, current);
  if (py::len(missing) == 0) {
    if (auto error = os_error_of([&] { delete_set_aside(aside, left); })) {
      said.append(message(kSourceNotRemoved, current, left, *error));
    }
    return;
  }
  if (lexists(legacy)) {  // something new took the legacy entry's place meanwhile
    said.append(message(kShortKeptAside, legacy, current, named_few(missing), aside));
    return;
  }
  rename(join(aside, "ticks"), legacy);
  ignoring_os_errors([&] { os("rmdir")(aside); });
  py::list failed;
  if (auto error = os_error_of([&] { discard(work, current); })) {
    failed.append(py::str("the copy {} ({!r})").format(current, *error));
  } else {
    failed = undo(legacy, current, work, true);
  }
  said.append(message(kShortAfterSwitch, legacy, current, named_few(missing)));
  if (py::len(failed) != 0) {
    said.append(message(kNotUndone, py::str("; ").attr("join")(failed)));
  }
}

void move(const py::object &root, const py::object &legacy, const py::object &current,
          py::list &said) {
  Work work(hidden_folder(root, kWorkPrefix));
  bool copied = false;
  bool setting_aside = false;
  bool made = false;  // <root>/ticks made anew for the copy
  try {
    py::list missing;
    Brought brought = bring_over(root, legacy, work, missing);
    if (brought == Brought::kIncomplete) {
      // The legacy folder stays, the only full copy; the next start-up copies it again.
      py::list failed = undo(legacy, current, work);
      said.append(message(kCopyIncomplete, legacy, current, named_few(missing)));
      if (py::len(failed) != 0) {
        said.append(message(kNotUndone, py::str("; ").attr("join")(failed)));
      }
      return;
    }
    copied = brought == Brought::kCopied;
    if (lexists(current)) {
      setting_aside = true;
      rename(current, work.replaced);
      setting_aside = false;
    }
    if (copied && is_folder(work.copied)) {
      // The switch: the copy's folders, which a removal of the hidden copy may have reached,
      // never become those of <root>/ticks; only their entries move.
      rename(work.copied, work.settling);
      os("mkdir")(current, 0700);
      made = true;
      settle(work.settling, current);
    } else {
      rename(copied ? work.copied : work.incoming, current);  // the switch
    }
  } catch (py::error_already_set &e) {
    py::list failed = undo(legacy, current, work, made);
    if (setting_aside && is_cross_device(e) && py::len(failed) == 0) {
      // A folder of an overlay's lower layer cannot be renamed: the bundle is as it was.
      said.append(message(kNotSetAside, legacy, current, e.value()));
      return;
    }
    if (py::len(failed) != 0) {
      // The first error goes on to the engine; what could not be put back is named with it.
      e.value().attr("add_note")(
          py::str("restoring the bundle after the failed tick-folder move left these not put "
                  "back (the next start-up tries again): ") +
          py::str("; ").attr("join")(failed));
    }
    throw;
  }

  // After the switch every clean-up step is tried and the first error goes on to the engine,
  // except that what is left of the copied legacy folder, of the old folder (another user's
  // read-only sub-folder, say) or the work folder itself is only said: the next start-up finds
  // it as leftovers, as it would after a kill.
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
    attempt([&] {
      // What is left of the settled copy goes before the legacy entry leaves its place: a
      // repair finds the ticks in <root>/ticks alone.
      if (lexists(work.settling)) {
        if (auto error = os_error_of([&] { discard(work, work.settling); })) {
          said.append(message(kSourceNotRemoved, current, legacy, *error));
          return;
        }
      }
      finish_copy(legacy, current, work, said);
    });
  }
  if (!lexists(work.folder)) {
    return;  // put back whole: nothing is left to remove
  }
  attempt([&] {
    if (lexists(work.replaced) && lexists(current)) {
      if (auto error = os_error_of([&] { discard(work, work.replaced); })) {
        said.append(message(kOldNotRemoved, current, work.folder, *error));
        return;  // the work folder keeps what is left
      }
    }
    if (auto error = os_error_of([&] { remove_work_folder(work); })) {
      said.append(message(kWorkNotRemoved, current, work.folder, *error));
    }
  });
  if (first_error) {
    throw *first_error;
  }
}

// Whether there is a legacy entry to move or anything an earlier start-up left. Made without
// the lock, so that a bundle with nothing to do, a read-only one among them, is never locked.
// Whatever stands where an earlier build kept a lock file (.tick-folder-move.lock) is no work:
// it is left as it is, and locked only to take turns with such a build's start-ups; nor is what
// this process cannot list.
bool has_work(const py::object &root, const py::object &legacy) {
  auto any = [](const py::object &folder, const char *prefix) {
    std::optional<py::list> found = hidden(folder, prefix);
    return found && py::len(*found) != 0;
  };
  py::object h5 = dirname(legacy);
  return lexists(legacy) || any(root, kWorkPrefix) || any(root, kEarlierWorkPrefix) ||
         any(h5, kSetAsidePrefix) || any(h5, kTrashPrefix);
}

// Whether the root may hide an interrupted move of another user that took the legacy folder
// away: one this process may enter but not list, in a bundle with an h5 folder (only such a
// bundle ever had a legacy folder).
bool may_hide_a_move(const py::object &root, const py::object &legacy) {
  return !lexists(legacy) && isdir(dirname(legacy)) && !hidden(root, kWorkPrefix);
}

// Moves the legacy entry, if there is one and the layout and the bundle's permissions let it.
// What it leaves, and why, is added to the report.
void move_legacy(const py::object &root, const py::object &legacy, const py::object &current,
                 Report &report) {
  if (!lexists(legacy)) {
    if (may_hide_a_move(root, legacy)) {
      report.said.append(message(kHiddenWork, root, current));
    }
    return;
  }
  if (!report.unlisted.is_none()) {
    // What an earlier move left there cannot be seen, so it cannot be kept apart from this one.
    report.not_moved_again(legacy);
    report.said.append(message(kUnlisted, legacy, report.unlisted));
    return;
  }
  if (!report.stuck.is_none()) {
    // The interrupted move there is left as it is: so is what it was moving.
    report.not_moved_again(legacy);
    report.said.append(message(kLeftBesideStuck, legacy, report.stuck));
    return;
  }
  if (!report.unrepaired.is_none()) {
    // That move may have set aside or copied what this one would move: its owner repairs it.
    report.not_moved_again(legacy);
    report.said.append(message(kLeftForRepair, legacy, report.unrepaired));
    return;
  }
  py::object said = py::none();
  Layout layout = judge_layout(legacy, current, said);
  if (layout == Layout::kMove) {
    said = unchangeable_part(root, legacy, current);
    if (!said.is_none()) {
      layout = Layout::kLeave;
    }
  }
  switch (layout) {
    case Layout::kRemoveLegacyLink:
      report.not_moved_again(legacy);
      os("unlink")(legacy);
      tell("info", message(kLinkRemoved, legacy, current));
      return;
    case Layout::kLeave:
      report.not_moved_again(legacy);
      report.said.append(said);
      return;
    case Layout::kMove:
      report.flush();  // what the repair did is said before a copy that may take long
      move(root, legacy, current, report.said);
      return;
  }
}

}  // namespace
}  // namespace detail

void migrate(const py::object &root) {
  using namespace detail;
  py::object legacy = module_attr("os.path", "join")(root, "h5", "ticks");
  py::object current = join(root, "ticks");
  if (!has_work(root, legacy)) {
    if (may_hide_a_move(root, legacy)) {
      tell("warning", message(kHiddenWork, root, current));
    }
    return;
  }
  // Everything is judged again under the lock: a start-up that waited finds the move done.
  Lock lock = take_lock(root, dirname(legacy));
  if (!lock.refused.is_none()) {
    tell("warning", message(kNoTurns, root, lock.refused));
    return;
  }
  Report report;
  try {
    recover(root, legacy, current, report);
    move_legacy(root, legacy, current, report);
  } catch (...) {
    // What was done before the error is still said; the error itself goes on.
    try {
      report.flush();
    } catch (py::error_already_set &) {
      // the move's error matters more than the log's
    }
    release_lock(lock);
    throw;
  }
  report.flush();
  release_lock(lock);
}

}  // namespace mod_tick_folder

// The repair of a move that an earlier process left half done, made under the lock before any
// new move. A copied legacy folder set aside in h5 (.ticks-legacy-*) is checked against
// <root>/ticks first: deleted where that holds all of it, put back otherwise. Then each work
// folder of the root (.ticks-moving-*, and .ticks-migrating-* of earlier builds) is finished or
// undone by what it holds. It reads every entry of the work folder; puts "ticks" or "copied" in
// place of <root>/ticks (or settles "settling" there), or "replaced" back there; removes
// "discarded", "copying", "copied", "settling" and "replaced" where they are no longer needed
// (never what may be the only copy of the ticks), then "source" and the folder. It also removes
// what is left of a copied legacy folder's deletion (.ticks-migrated-* in h5). A work folder this
// process cannot look into or change is left for its owner.
#include <optional>

#include "internal.hpp"

namespace mod_tick_folder::detail {
namespace {

constexpr const char *kFinished =
    "A tick-folder move was interrupted earlier and has been finished: {} holds the moved ticks.";
constexpr const char *kPutBack = "A tick-folder move was interrupted earlier: {} was put back.";
constexpr const char *kCleaned =
    "What the clean-up of an earlier tick-folder move could not remove, or an interrupted move "
    "left, in {} was removed.";
constexpr const char *kNotAllCleaned =
    "What the clean-up of an earlier tick-folder move could not remove, or an interrupted move "
    "left, in {} was not all removed.";
constexpr const char *kUndecided =
    "A tick-folder move was interrupted earlier and {} was left as it is: it holds both a moved "
    "tick folder and an old one while {} exists; put the right one in place by hand.";
constexpr const char *kNotPutInPlace =
    "A tick-folder move was interrupted earlier and {} was left as it is: it holds the moved "
    "ticks, but this file system refuses to rename them or {} ({!r}), as the lower layer of an "
    "overlay mount (a container image) does; put the right one in place by hand.";
constexpr const char *kOldNotPutBack =
    "A tick-folder move was interrupted earlier and {} was left as it is: it holds the old tick "
    "folder set aside, but this file system refuses to rename it back as {} ({!r}), as the lower "
    "layer of an overlay mount (a container image) does; put it back by hand.";
constexpr const char *kPartialRemoved = "Its partial copy was removed.";
constexpr const char *kPartialKept =
    "A tick-folder move was interrupted earlier and {} was left as it is: it holds an unfinished "
    "copy of {}, which no longer stands as it was copied; take what you need from it and remove "
    "it by hand.";
constexpr const char *kUnexamined =
    "A tick-folder move was interrupted earlier and {} was left as it is: this process cannot "
    "look inside it, and it may hold the ticks of that move; put it right by hand.";
constexpr const char *kUnchangeable =
    "A tick-folder move was interrupted earlier and {} was left as it is: this process may not "
    "change it, and it may hold the ticks of that move; put it right by hand.";
constexpr const char *kAsideShort =
    "A tick-folder move was interrupted earlier, after its switch: {} lacked some entries of the "
    "legacy tick folder set aside in {} ({}), so that folder was put back as {}.";
constexpr const char *kAsideKept =
    "A tick-folder move was interrupted earlier, after its switch: {} lacks some entries of the "
    "legacy tick folder set aside in {} ({}), which could not be put back as {} ({}), so it "
    "stays where it is: put the right one in place by hand.";
constexpr const char *kAsideUnchecked =
    "A tick-folder move was interrupted earlier, after its switch: the legacy tick folder set "
    "aside in {} could not be checked against {} ({!r}), so it stays where it is.";
constexpr const char *kTrashRemoved =
    "The remainder {} of a copied legacy tick folder was removed.";

}  // namespace

namespace {

// Puts the moved ticks in the place of <root>/ticks, setting that aside first if it stands.
// Where the file system refuses a rename across its layers (EXDEV: a folder of an overlay's
// lower layer), what was set aside goes back and the refusal is returned; any other error passes
// to the caller.
std::optional<py::object> put_in_place(const py::object &moved, const py::object &current,
                                       const Work &work, bool in_place) {
  try {
    if (in_place) {
      rename(current, work.replaced);
    }
    try {
      rename(moved, current);
    } catch (py::error_already_set &e) {
      if (in_place && is_cross_device(e)) {
        rename(work.replaced, current);
      }
      throw;
    }
  } catch (py::error_already_set &e) {
    if (!is_cross_device(e)) {
      throw;
    }
    return e.value();
  }
  return std::nullopt;
}

// Finishes or undoes the move whose work folder this is, by what it holds; appends to `said`
// what it did. Putting ticks in place is never skipped: its errors pass to the caller. Removing
// what is no longer needed is clean-up: what fails there is said, and the start-up goes on.
// Nothing that may be the only copy of the legacy ticks is ever removed.
void recover_work(const Work &work, const py::object &legacy, const py::object &current,
                  Report &report) {
  py::list &said = report.said;
  py::list failed;
  auto removal = [&](const py::object &path, auto step) { return try_removal(path, failed, step); };
  auto discarded = [&](const py::object &path) {
    return removal(path, [&] { discard(work, path); });
  };
  removal(work.discarded, [&] {
    if (lexists(work.discarded)) {
      remove_entry(work.discarded);
    }
  });
  bool source = source_stands(legacy, work);
  bool partial = lexists(work.copying);
  if (partial && !source) {
    // An unfinished copy of a source that is gone or changed: what it holds may be all that is
    // left of it, so it stays for the user.
    said.append(message(kPartialKept, work.folder, legacy));
    said.attr("extend")(failed);
    return;
  }
  bool partial_removed = removal(work.copying, [&] {
    if (partial) {
      remove_entry(work.copying);
    }
  });
  bool renamed_in = lexists(work.incoming);
  bool copied = lexists(work.copied);
  bool settling = lexists(work.settling);
  bool replaced = lexists(work.replaced);
  bool in_place = lexists(current);
  if (settling && !source) {
    // A checked copy cut short while its entries moved into <root>/ticks (the old folder was set
    // aside before, so what stands there is the folder made for them), whose source is gone:
    // what is left of it is settled there too. Anything else put there meanwhile is the user's.
    if (in_place && !is_folder(current)) {
      said.append(message(kUndecided, work.folder, current));
      said.attr("extend")(failed);
      return;
    }
    settle(work.settling, current);
    discarded(work.settling);
    if (lexists(work.replaced)) {
      discarded(work.replaced);
    }
    said.append(message(kFinished, current));
    if (py::len(failed) == 0) {
      removal(work.folder, [&] { remove_work_folder(work); });
    }
    said.attr("extend")(failed);
    return;
  }
  // The legacy entry renamed in, or a complete copy whose source no longer stands as it was,
  // is put in place: it may be the only one left.
  std::optional<py::object> moved;
  if (renamed_in) {
    moved = work.incoming;
  } else if (copied && !source) {
    moved = work.copied;
  }
  // Puts the old folder back in its place. Where the file system refuses the rename across its
  // layers (a folder of an overlay's lower layer), the work folder is left as it is, and so is
  // the legacy entry beside it: returns false.
  auto put_back = [&] {
    try {
      rename(work.replaced, current);
    } catch (py::error_already_set &e) {
      if (!is_cross_device(e)) {
        throw;
      }
      said.append(message(kOldNotPutBack, work.folder, current, e.value()));
      said.attr("extend")(failed);
      if (report.stuck.is_none()) {
        report.stuck = work.folder;
      }
      return false;
    }
    return true;
  };
  bool leftovers_only = false;  // nothing to put in place: said once it is known what went
  if ((renamed_in && copied) || (replaced && in_place && (renamed_in || copied))) {
    // None of the moves here makes this; the folder stays for the user to judge.
    said.append(message(kUndecided, work.folder, current));
    said.attr("extend")(failed);
    return;
  } else if (moved) {
    // Whatever now stands at the legacy path is judged afterwards on its own.
    if (std::optional<py::object> refused = put_in_place(*moved, current, work, in_place)) {
      said.append(message(kNotPutInPlace, work.folder, current, *refused));
      said.attr("extend")(failed);
      return;
    }
    if (lexists(work.replaced)) {
      discarded(work.replaced);
    }
    said.append(message(kFinished, current));
  } else if (source) {
    // The legacy entry never left its place (or was put back): the work folder holds a copy of
    // it and perhaps the old folder. The old folder goes back unless the switch was made, and
    // the move starts again from the legacy entry. A settling copy set the old folder aside
    // before <root>/ticks was made anew: that one goes with it.
    if (replaced && !in_place && !put_back()) {
      return;
    }
    if (copied) {
      discarded(work.copied);
    }
    if (settling) {
      discarded(work.settling);
    }
    if (replaced && in_place) {
      discarded(work.replaced);  // the switch was made: the old folder was on its way out
    }
    report.restarted(legacy);
  } else if (replaced) {
    if (in_place) {
      discarded(work.replaced);
      said.append(message(kFinished, current));
    } else {
      if (!put_back()) {
        return;
      }
      said.append(message(kPutBack, current));
    }
  } else {
    leftovers_only = true;
  }
  if (py::len(failed) == 0) {
    removal(work.folder, [&] { remove_work_folder(work); });
  }
  if (leftovers_only) {
    said.append(message(py::len(failed) == 0 ? kCleaned : kNotAllCleaned, work.folder));
  }
  if (partial && partial_removed) {
    said.append(message(kPartialRemoved));
  }
  said.attr("extend")(failed);
}

// Whether this process can list a folder and look at each of its entries. What a work folder
// holds tells how far a move got: one it cannot see into (another user's, made 0700) may hold
// the only copy of the legacy ticks, however empty it looks.
bool examinable(const py::object &folder) {
  return !os_error_of([&] {
    for (py::handle name : os("listdir")(folder)) {
      os("lstat")(join(folder, py::reinterpret_borrow<py::object>(name)));
    }
  });
}

// A copied legacy entry that a move set aside after its switch: deleted where <root>/ticks holds
// all of it, put back in its place where it does not (the move is then made again), and left as
// it is, with a warning, where it cannot be checked or its place is taken.
void recover_set_aside(const py::object &aside, const py::object &legacy,
                       const py::object &current, Report &report) {
  py::object set_aside = join(aside, "ticks");
  if (!lexists(set_aside)) {  // its deletion had begun
    if (try_removal(aside, report.said, [&] { remove_entry(aside); })) {
      report.said.append(message(kTrashRemoved, aside));
    }
    return;
  }
  py::list missing;
  if (auto error = os_error_of([&] { missing = lacking_of_set_aside(aside, current); })) {
    report.said.append(message(kAsideUnchecked, aside, current, *error));
    return;
  }
  if (py::len(missing) == 0) {
    py::object left = aside;
    if (try_removal(aside, report.said, [&] { delete_set_aside(aside, left); })) {
      report.said.append(message(kTrashRemoved, aside));
    }
    return;
  }
  std::optional<py::object> refused;  // why it cannot be put back
  if (lexists(legacy)) {
    refused = message("it is taken");
  } else if (auto error = os_error_of([&] { rename(set_aside, legacy); })) {
    refused = py::repr(*error);
  }
  if (refused) {
    report.said.append(message(kAsideKept, current, aside, named_few(missing), legacy, *refused));
    return;
  }
  ignoring_os_errors([&] { os("rmdir")(aside); });
  report.said.append(message(kAsideShort, current, aside, named_few(missing), legacy));
}

}  // namespace

// What an interrupted move left: work folders in the root, remainders of a deleted copied
// legacy folder beside it in h5. What was done is added to the report; a folder this process
// cannot list, and a work folder it cannot look into or change (another user's), are noted
// there and left alone.
void recover(const py::object &root, const py::object &legacy, const py::object &current,
             Report &report) {
  auto listed = [&report](const py::object &folder, const char *prefix) {
    std::optional<py::list> found = hidden(folder, prefix);
    if (!found) {
      if (report.unlisted.is_none()) {
        report.unlisted = folder;
      }
      return py::list();
    }
    return *found;
  };
  for (py::handle path : listed(dirname(legacy), kSetAsidePrefix)) {
    recover_set_aside(py::reinterpret_borrow<py::object>(path), legacy, current, report);
  }
  py::list works = listed(root, kWorkPrefix);
  works.attr("extend")(listed(root, kEarlierWorkPrefix));
  for (py::handle path : works) {
    py::object folder = py::reinterpret_borrow<py::object>(path);
    const char *left = nullptr;  // why it is left as it is, if it is
    if (!examinable(folder)) {
      left = kUnexamined;
    } else if (refuses(folder)) {
      left = kUnchangeable;
    }
    if (left != nullptr) {
      report.said.append(message(left, folder));
      if (report.unrepaired.is_none()) {
        report.unrepaired = folder;
      }
      continue;
    }
    recover_work(Work(folder), legacy, current, report);
  }
  for (py::handle path : listed(dirname(legacy), kTrashPrefix)) {
    py::object trash = py::reinterpret_borrow<py::object>(path);
    if (try_removal(trash, report.said, [&] { remove_entry(trash); })) {
      report.said.append(message(kTrashRemoved, trash));
    }
  }
}

}  // namespace mod_tick_folder::detail

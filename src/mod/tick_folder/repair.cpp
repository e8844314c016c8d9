// The repair of a move that an earlier process left half done, made under the lock before any
// new move: each work folder (.ticks-migrating-*) of the root is finished or undone by what it
// holds. It reads every entry of the work folder; puts "ticks" or "copied" in place of
// <root>/ticks, or "replaced" back there; removes "discarded", "copying", "copied" and
// "replaced" where they are no longer needed (never what may be the only copy of the ticks),
// then "source" and the folder. It also removes what is left of a copied legacy folder's
// deletion (.ticks-migrated-* in h5). A work folder this process cannot look into or change is
// left for its owner.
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
  bool replaced = lexists(work.replaced);
  bool in_place = lexists(current);
  // The legacy entry renamed in, or a complete copy whose source no longer stands as it was,
  // is put in place: it may be the only one left.
  std::optional<py::object> moved;
  if (renamed_in) {
    moved = work.incoming;
  } else if (copied && !source) {
    moved = work.copied;
  }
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
    // the move starts again from the legacy entry.
    if (copied) {
      discarded(work.copied);
    }
    if (replaced) {
      if (in_place) {
        discarded(work.replaced);  // the switch was made: the old folder was on its way out
      } else {
        rename(work.replaced, current);
      }
    }
    report.restarted(legacy);
  } else if (replaced) {
    if (in_place) {
      discarded(work.replaced);
      said.append(message(kFinished, current));
    } else {
      rename(work.replaced, current);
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
  for (py::handle path : listed(root, kWorkPrefix)) {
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

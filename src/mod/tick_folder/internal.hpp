// What the parts of the tick-folder move share: file-system calls (each looked up at its use, so
// that tests may patch them), messages to the user, the work folder and the report of a
// start-up.
//
// The new folder is assembled beside the old one first and switched in with renames inside the
// bundle root, so a move that fails before the switch (a copy across file systems that runs out
// of space or meets an entry it cannot copy) leaves the bundle as it was, and one that fails
// after it leaves a complete <root>/ticks.
//
// Everything in transit lives in one hidden work folder of the root, whose entries tell how far
// a move got, so that a start-up after a killed process can finish or undo it:
//   ticks      the legacy entry itself, renamed in (builds before "copied" existed also put a
//              complete copy here, so this entry is never deleted: it may be the only one)
//   copying    a copy across file systems in progress: never complete
//   copied     a complete copy (or a link made anew) whose source stayed in h5
//   settling   a complete copied folder whose entries are being moved into new folders at
//              <root>/ticks (the old <root>/ticks is set aside by then)
//   source     a link whose text names the file-system identity of the copy's source when the
//              copy began: the copy may be deleted only while that source still stands
//   replaced   the old <root>/ticks, set aside
//   discarded  an entry being deleted
// A copied legacy folder leaves its place after the switch for a hidden folder beside it in h5
// (.ticks-legacy-*), where it stays until <root>/ticks is found to hold all it holds; it is then
// deleted from another hidden folder there (.ticks-migrated-*), or put back if the copy is short.
// The work folders of earlier builds (.ticks-migrating-*) are repaired as this build's are, but
// this build never names its own so: an earlier build's start-up that runs beside it (one that
// does not take turns with it) takes such folders for its own leftovers and removes their copies.
//
// The parts: lock.cpp (the lock start-ups take turns under, and who holds it), layout.cpp (the
// judgement of the layout and of the permissions), copy.cpp (bringing the legacy entry over, the
// copy and its checks), repair.cpp (finishing or undoing an interrupted move), move.cpp (the
// move's main flow and `migrate`); files.cpp defines what is declared here.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "orbisto/convert.hpp"
#include "orbisto/imports.hpp"

namespace mod_tick_folder::detail {
namespace py = pybind11;

using orbisto::module_attr;
using orbisto::truth;

inline constexpr const char *kWorkPrefix = ".ticks-moving-";
inline constexpr const char *kEarlierWorkPrefix = ".ticks-migrating-";  // earlier builds'
inline constexpr const char *kSetAsidePrefix = ".ticks-legacy-";
inline constexpr const char *kTrashPrefix = ".ticks-migrated-";

// Messages to the user are translated before their placeholders are filled.
inline constexpr const char *kNotRemoved = "{} could not be removed: {!r}.";

// --- file-system calls ---------------------------------------------------------------------

py::object os(const char *name);
py::object join(const py::object &a, const py::object &b);
py::object join(const py::object &a, const char *b);
bool path_is(const char *test, const py::object &path);
bool lexists(const py::object &path);
bool islink(const py::object &path);
bool isdir(const py::object &path);
bool is_folder(const py::object &path);  // a folder, not a link to one
py::object realpath(const py::object &path);
py::object dirname(const py::object &path);
bool is_cross_device(const py::error_already_set &e);

// Runs a step and gives the OSError it raised, if any; any other error goes on.
template <typename Step>
std::optional<py::object> os_error_of(Step step) {
  try {
    step();
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) {
      throw;
    }
    return e.value();
  }
  return std::nullopt;
}

// Runs a step whose OSError changes nothing for the caller.
template <typename Step>
void ignoring_os_errors(Step step) {
  os_error_of(step);
}

// Renames an entry; a read-only folder moving to another parent is made writable for it.
void rename(const py::object &from, const py::object &to);
// A hidden folder made anew in `parent`, its name starting with `prefix`.
py::object hidden_folder(const py::object &parent, const char *prefix);
// The folders of `folder` whose names start with `prefix`, sorted; nothing where this process
// cannot list `folder`.
std::optional<py::list> hidden(const py::object &folder, const char *prefix);
// Removes an entry, never following a link; a folder with everything below it.
void remove_entry(const py::object &path);

// --- messages ------------------------------------------------------------------------------

template <typename... Args>
py::object message(const char *text, const Args &...args) {
  return module_attr("vantor.utils.i18n", "gettext")(text).attr("format")(args...);
}

void tell(const char *level, const py::object &text);

// Runs a removal step; a failure is added to `failed` as a line for the user rather than
// stopping the run. Returns whether the step succeeded.
template <typename Step>
bool try_removal(const py::object &path, py::list &failed, Step step) {
  try {
    step();
    return true;
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) {
      throw;
    }
    failed.append(message(kNotRemoved, path, e.value()));
    return false;
  }
}

// What a start-up has to say, gathered into one warning. A repair that finds the legacy entry
// still in place says that the move is made again; where it is then not made, that sentence
// says only that the entry is still in place, and the reason follows.
struct Report {
  py::list said;
  std::vector<std::size_t> restarts;  // the sentences that say the move is made again
  py::object unlisted = py::none();   // the first folder the repair could not list, or None
  py::object unrepaired = py::none();  // the first work folder the repair had to leave, or None
  py::object stuck = py::none();  // the first work folder the file system kept from repair, or None

  void restarted(const py::object &legacy);
  void not_moved_again(const py::object &legacy);
  // Says what there is to say, in one warning, and starts anew.
  void flush();
};

// --- the work folder -----------------------------------------------------------------------

struct Work {
  explicit Work(py::object path)
      : folder(std::move(path)),
        incoming(join(folder, "ticks")),
        copying(join(folder, "copying")),
        copied(join(folder, "copied")),
        settling(join(folder, "settling")),
        source(join(folder, "source")),
        replaced(join(folder, "replaced")),
        discarded(join(folder, "discarded")) {}
  py::object folder, incoming, copying, copied, settling, source, replaced, discarded;
};

// Deletes an entry of the work folder by way of "discarded".
void discard(const Work &work, const py::object &path);
// Removes the work folder and its record of a copy's source, once nothing else is in it.
void remove_work_folder(const Work &work);

// --- what the parts offer one another ------------------------------------------------------

// lock.cpp: the bundle's lock, as far as this start-up has it.
struct Lock {
  py::object fd = py::none();       // the locked root folder, or None
  py::object old = py::none();      // the locked lock file of an earlier build, or None
  py::object turns = py::none();    // the locked h5 folder, or None
  py::object refused = py::none();  // why this start-up cannot take turns with its peers, or None
};
Lock take_lock(const py::object &root, const py::object &h5);
void release_lock(const Lock &lock);

// layout.cpp
enum class Layout { kMove, kRemoveLegacyLink, kLeave };
Layout judge_layout(const py::object &legacy, const py::object &current, py::object &said);
py::object unchangeable_part(const py::object &root, const py::object &legacy,
                             const py::object &current);
bool refuses(const py::object &folder);

// copy.cpp: how the legacy entry came to the work folder.
enum class Brought { kRenamed, kCopied, kIncomplete };
Brought bring_over(const py::object &root, const py::object &legacy, const Work &work,
                   py::list &missing);
bool source_stands(const py::object &legacy, const Work &work);
py::list lacking_of_set_aside(const py::object &aside, const py::object &current);
void settle(const py::object &copy, const py::object &to);
py::object set_legacy_aside(const py::object &legacy);
void delete_set_aside(const py::object &aside, py::object &left);
py::object named_few(const py::list &texts);

// repair.cpp
void recover(const py::object &root, const py::object &legacy, const py::object &current,
             Report &report);

}  // namespace mod_tick_folder::detail

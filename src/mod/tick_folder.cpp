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
//   source     a link whose text names the file-system identity of the copy's source when the
//              copy began: the copy may be deleted only while that source still stands
//   replaced   the old <root>/ticks, set aside
//   discarded  an entry being deleted
// A copied legacy folder is deleted after the switch from a hidden folder beside it in h5.
//
// Start-ups that run together take turns: the move and the repair run under an exclusive lock
// on the root folder itself (and on an earlier build's lock file while one stands), which the
// kernel lets go when its holder dies. Every file-system call is looked up at its use.
#include "tick_folder.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "orbisto/convert.hpp"
#include "orbisto/imports.hpp"

namespace mod_tick_folder {
namespace {

using orbisto::module_attr;
using orbisto::truth;

constexpr const char *kWorkPrefix = ".ticks-migrating-";
constexpr const char *kTrashPrefix = ".ticks-migrated-";
constexpr const char *kOldLockFile = ".tick-folder-move.lock";  // an earlier build's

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
constexpr const char *kReadOnly =
    "The legacy tick folder {} was not moved: the move must change {}, which this process may "
    "not write to.";
constexpr const char *kSticky =
    "The legacy tick folder {} was not moved: the move must rename or delete {}, which in the "
    "shared folder {} (sticky bit) only its owner or the folder's may.";
constexpr const char *kNotSetAside =
    "The legacy tick folder {} was not moved: this file system refuses to rename {} ({!r}), as "
    "the lower layer of an overlay mount (a container image) does, so the old folder cannot be "
    "set aside for the switch; the bundle was left as it was.";
constexpr const char *kEmptyRoot =
    "The legacy tick folder {} was not moved: the bundle path is '', which names no folder the "
    "move may change (resolved, it is the current folder {}).";
constexpr const char *kUnlisted =
    "The legacy tick folder {} was not moved: this process cannot list {}, so it cannot tell "
    "what an interrupted move may have left there.";
constexpr const char *kCopyIncomplete =
    "The legacy tick folder {} was not moved: its copy for {} lacked some of its entries when "
    "the copy was done ({}), as if something removed them meanwhile; the copy was removed, and "
    "the next start-up copies the folder again.";
constexpr const char *kNotUndone =
    "Of that copy these were not removed (the next start-up removes them): {}.";
constexpr const char *kWaiting =
    "The tick-folder move of {} waits: another process holds the lock on {}, and the move goes "
    "on once that lock is let go.";
constexpr const char *kSharedOnly =
    "what started this start-up holds only a shared lock on it, which other programs may hold "
    "too";
constexpr const char *kNoTurns =
    "The tick folder of {} was left as it is: start-ups take turns over its move under a lock on "
    "that folder, which this one could not take ({!r}).";
constexpr const char *kRestarted =
    "A tick-folder move was interrupted earlier: {} is still in place and is moved again.";
constexpr const char *kStillInPlace =
    "A tick-folder move was interrupted earlier: {} is still in place.";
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
constexpr const char *kHiddenWork =
    "This process cannot list {}, so an interrupted tick-folder move may be hidden there, holding "
    "the moved ticks; {} is used as it stands.";
constexpr const char *kLeftForRepair =
    "The legacy tick folder {} was not moved, so that a start-up that can repair {} (its "
    "owner's) deals with that move first.";
constexpr const char *kOldNotRemoved =
    "{} holds the moved ticks, but the old tick folder, set aside in {}, was not all removed: "
    "{!r}.";
constexpr const char *kWorkNotRemoved =
    "{} holds the moved ticks, but the move's work folder {} was not removed: {!r}.";
constexpr const char *kSourceNotRemoved =
    "{} holds the moved ticks, but the legacy tick folder they were copied from was not all "
    "removed; what is left of it is {}: {!r}.";
constexpr const char *kTrashRemoved =
    "The remainder {} of a copied legacy tick folder was removed.";
constexpr const char *kNotRemoved = "{} could not be removed: {!r}.";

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

// Whether an OSError carries the errno of that name.
bool errno_is(const py::error_already_set &e, const char *name) {
  return py::object(e.value().attr("errno")).equal(module_attr("errno", name));
}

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

// The permission bits of an entry, not following a link.
long mode_of(const py::object &path) {
  return orbisto::as_int64(module_attr("stat", "S_IMODE")(os("lstat")(path).attr("st_mode")));
}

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
  for (py::handle step : os("walk")(top)) {  // top down: a folder is opened before it is listed
    py::tuple entry = py::reinterpret_borrow<py::tuple>(step);
    for (py::handle name : py::reinterpret_borrow<py::list>(entry[1])) {
      open(join(entry[0], py::reinterpret_borrow<py::object>(name)));
    }
  }
}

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

bool is_cross_device(const py::error_already_set &e) {
  return e.matches(PyExc_OSError) && errno_is(e, "EXDEV");
}

struct Work {
  explicit Work(py::object path)
      : folder(std::move(path)),
        incoming(join(folder, "ticks")),
        copying(join(folder, "copying")),
        copied(join(folder, "copied")),
        source(join(folder, "source")),
        replaced(join(folder, "replaced")),
        discarded(join(folder, "discarded")) {}
  py::object folder, incoming, copying, copied, source, replaced, discarded;
};

// What a start-up has to say, gathered into one warning. A repair that finds the legacy entry
// still in place says that the move is made again; where it is then not made, that sentence
// says only that the entry is still in place, and the reason follows.
struct Report {
  py::list said;
  std::vector<std::size_t> restarts;  // the sentences that say the move is made again
  py::object unlisted = py::none();   // the first folder the repair could not list, or None
  py::object unrepaired = py::none();  // the first work folder the repair had to leave, or None

  void restarted(const py::object &legacy) {
    restarts.push_back(py::len(said));
    said.append(message(kRestarted, legacy));
  }
  void not_moved_again(const py::object &legacy) {
    for (std::size_t at : restarts) {
      said[at] = message(kStillInPlace, legacy);
    }
    restarts.clear();
  }
  // Says what there is to say, in one warning, and starts anew.
  void flush() {
    if (py::len(said) != 0) {
      tell("warning", py::str(" ").attr("join")(said));
    }
    said = py::list();
    restarts.clear();
  }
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

// The identity of an entry (device and inode, not following a link), as text.
py::object identity(const py::object &path) {
  py::object st = os("lstat")(path);
  return py::str("{}:{}").format(st.attr("st_dev"), st.attr("st_ino"));
}

// Records, before a copy begins, which entry it copies.
void record_source(const py::object &legacy, const Work &work) {
  os("symlink")(identity(legacy), work.source);
}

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

// Whether this process may override the owner checks of files (CAP_FOWNER in its effective
// set). Where the system does not say, only root is taken to.
bool acts_as_any_owner() {
  py::object status;
  if (!os_error_of([&] {
        status = module_attr("pathlib", "Path")("/proc/self/status").attr("read_text")();
      })) {
    for (py::handle line : status.attr("splitlines")()) {
      py::object text = py::reinterpret_borrow<py::object>(line);
      if (truth(text.attr("startswith")("CapEff:"))) {
        constexpr int kCapFowner = 3;
        std::int64_t bits = orbisto::as_int64(
            module_attr("builtins", "int")(text.attr("split")()[py::int_(1)], 16));
        return ((bits >> kCapFowner) & 1) != 0;
      }
    }
  }
  return py::object(os("geteuid")()).equal(py::int_(0));
}

// Whether this process may rename or delete only its own entries of a folder: one with the
// sticky bit (a shared one, mode 1777) that is not its own, unless it may act as any owner.
bool only_own_entries(const py::object &folder) {
  py::object st = os("stat")(folder);
  std::int64_t sticky = orbisto::as_int64(module_attr("stat", "S_ISVTX"));
  return (orbisto::as_int64(st.attr("st_mode")) & sticky) != 0 &&
         !py::object(st.attr("st_uid")).equal(os("geteuid")()) && !acts_as_any_owner();
}

bool owned(const py::object &path) {
  return py::object(os("lstat")(path).attr("st_uid")).equal(os("geteuid")());
}

// Whether a folder refuses this process any change: not writable, and not its own to make so.
bool refuses(const py::object &folder) {
  return !truth(os("access")(folder, module_attr("os", "W_OK"))) && !owned(folder);
}

// What keeps this process from making the move at all, said for the user, or None: it creates
// and renames entries in the root and in h5, and moves the legacy entry and the old
// <root>/ticks to other folders, which for a folder also needs the folder itself writable (or
// ours, to make it so). Found before anything is copied, so that such a bundle is left as it was
// instead of gaining a copy that cannot be switched in or whose source cannot be removed.
py::object unchangeable_part(const py::object &root, const py::object &legacy,
                             const py::object &current) {
  py::object access = os("access");
  py::object write = module_attr("os", "W_OK");
  py::object enter = write | module_attr("os", "X_OK");
  auto read_only = [&](const py::object &folder) { return message(kReadOnly, legacy, folder); };
  if (py::isinstance<py::str>(root) && py::len(root) == 0) {
    return message(kEmptyRoot, legacy, realpath(root));
  }
  for (const py::object &folder : {root, dirname(legacy)}) {
    if (!truth(access(folder, enter))) {
      return read_only(folder);
    }
  }
  for (const py::object &moving : {legacy, current}) {
    if (is_folder(moving) && refuses(moving)) {
      return read_only(moving);
    }
  }
  for (const auto &[folder, moving] :
       {std::pair(dirname(legacy), legacy), std::pair(root, current)}) {
    if (lexists(moving) && !owned(moving) && only_own_entries(folder)) {
      return message(kSticky, legacy, moving, folder);
    }
  }
  // Across file systems the legacy folder is copied and then deleted, every folder of it
  // emptied: one that is another's and read-only, or shared with another's entries in it,
  // would leave its remainder hidden in h5.
  if (is_folder(legacy) && !py::object(os("stat")(dirname(legacy)).attr("st_dev"))
                                .equal(os("stat")(root).attr("st_dev"))) {
    for (py::handle step : os("walk")(legacy)) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(step);
      py::object folder = entry[0];
      if (refuses(folder)) {
        return read_only(folder);
      }
      if (only_own_entries(folder)) {
        for (py::handle names : {entry[1], entry[2]}) {
          for (py::handle name : names) {
            py::object path = join(folder, py::reinterpret_borrow<py::object>(name));
            if (!owned(path)) {
              return message(kSticky, legacy, path, folder);
            }
          }
        }
      }
    }
  }
  return py::none();
}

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

// How the legacy entry came to the work folder.
enum class Brought { kRenamed, kCopied, kIncomplete };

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

// Removes the work folder and its record of a copy's source, once nothing else is in it.
void remove_work_folder(const Work &work) {
  if (lexists(work.source)) {
    os("unlink")(work.source);
  }
  os("rmdir")(work.folder);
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

void move(const py::object &root, const py::object &legacy, const py::object &current,
          py::list &said) {
  Work work(hidden_folder(root, kWorkPrefix));
  bool copied = false;
  bool setting_aside = false;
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
    rename(copied ? work.copied : work.incoming, current);  // the switch
  } catch (py::error_already_set &e) {
    py::list failed = undo(legacy, current, work);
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

  // After the switch <root>/ticks is complete; every clean-up step is tried and the first
  // error goes on to the engine, except that what is left of the copied legacy folder, of the
  // old folder (another user's read-only sub-folder, say) or the work folder itself is only
  // said: the next start-up finds it as leftovers, as it would after a kill.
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
      py::object left = legacy;
      if (auto error = os_error_of([&] { delete_source(legacy, left); })) {
        said.append(message(kSourceNotRemoved, current, left, *error));
      }
    });
  }
  attempt([&] {
    if (lexists(work.replaced)) {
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
  return lexists(legacy) || any(root, kWorkPrefix) || any(dirname(legacy), kTrashPrefix);
}

// Whether the root may hide an interrupted move of another user that took the legacy folder
// away: one this process may enter but not list, in a bundle with an h5 folder (only such a
// bundle ever had a legacy folder).
bool may_hide_a_move(const py::object &root, const py::object &legacy) {
  return !lexists(legacy) && isdir(dirname(legacy)) && !hidden(root, kWorkPrefix);
}

// The bundle's lock, as far as this start-up has it.
struct Lock {
  py::object fd = py::none();       // the locked root folder, or None
  py::object old = py::none();      // the locked lock file of an earlier build, or None
  py::object refused = py::none();  // why this start-up cannot take turns with its peers, or None
};

// Where the lock cannot be had (a root this process may not open, a file system that refuses
// locks on folders): a start-up that cannot change the root at all has nothing to take turns
// over and goes on without it; any other is refused, so that it never moves beside a peer.
Lock without_lock(const py::object &root, const py::object &why) {
  Lock lock;
  if (truth(os("access")(root, module_attr("os", "W_OK")))) {
    lock.refused = why;
  }
  return lock;
}

// The descriptors this process holds open for the move's locks: a lock held through one of them
// is a peer thread's turn, never a caller's.
std::vector<std::int64_t> &lock_fds() {
  static std::vector<std::int64_t> fds;
  return fds;
}

py::object open_for_lock(const py::object &path, const py::object &flags) {
  py::object fd = os("open")(path, flags | os("O_CLOEXEC"));
  lock_fds().push_back(orbisto::as_int64(fd));
  return fd;
}

void close_lock_fd(const py::object &fd) {
  if (fd.is_none()) {
    return;
  }
  std::vector<std::int64_t> &fds = lock_fds();
  std::int64_t number = orbisto::as_int64(fd);
  for (auto at = fds.begin(); at != fds.end(); ++at) {
    if (*at == number) {
      fds.erase(at);
      break;
    }
  }
  ignoring_os_errors([&] { os("close")(fd); });
}

// The text of a file of /proc, or None where it cannot be read (no /proc, a process gone).
py::object proc_text(const py::object &path) {
  py::object text = py::none();
  ignoring_os_errors([&] {
    text = module_attr("pathlib", "Path")(path).attr("read_text")(py::arg("errors") = "replace");
  });
  return text;
}

// A flock lock that a line of /proc/locks or a "lock:" line of a descriptor's fdinfo names.
struct FlockLine {
  py::object pid;  // its holder, as text
  bool exclusive;  // WRITE, not READ (shared)
};

// The flock lock a line names on the file `id` ("major:minor:inode", as they write it; None for
// any file), if it does; a request still waiting ("1: -> FLOCK ...") holds nothing.
std::optional<FlockLine> flock_line(py::handle line, const py::object &id) {
  py::list words = line.attr("split")();
  auto word = [&words](std::size_t at) { return py::object(words[at]); };
  std::size_t at = py::len(words) != 0 && word(0).equal(py::str("lock:")) ? 1 : 0;
  if (py::len(words) < at + 6 || !word(at + 1).equal(py::str("FLOCK")) ||
      (!id.is_none() && !word(at + 5).equal(id))) {
    return std::nullopt;
  }
  return FlockLine{word(at + 4), word(at + 3).equal(py::str("WRITE"))};
}

// The parent of a process, read from /proc; nothing where it cannot be read (a process gone).
std::optional<py::object> parent_of(const py::object &pid) {
  py::object stat = proc_text(py::str("/proc/{}/stat").format(pid));
  if (stat.is_none()) {
    return std::nullopt;
  }
  // "pid (name) state ppid ...": the name may hold anything, but its last ")" ends it
  py::list fields = stat.attr("rpartition")(")")[py::int_(2)].attr("split")();
  py::object ppid = py::len(fields) >= 2 ? py::object(fields[1]) : py::str("");
  if (!truth(ppid.attr("isdigit")())) {
    return std::nullopt;
  }
  return module_attr("builtins", "int")(ppid);
}

// Who holds a lock this process could not take: another process (or a peer thread's move
// here), or what started this process, exclusively or shared.
enum class Holder { kOther, kCallerExclusive, kCallerShared };

Holder callers(bool exclusive) {
  return exclusive ? Holder::kCallerExclusive : Holder::kCallerShared;
}

// Who holds the lock on the file open as `fd`, which this process could not take. What started
// this process holds it, so that waiting would be waiting for itself, where an open file
// description of this process holds it (`flock FOLDER COMMAND` hands its locked descriptor down;
// a shell's `exec 9<FOLDER; flock 9` too; calling code may hold one): a descriptor open on the
// same file, as fstat tells (a file system's device number in /proc may differ from stat's),
// whose /proc/self/fdinfo lists a flock lock. This is read rather than tried with flock, which
// would turn a caller's shared lock into a lost one where the exclusive one is refused. And it
// is where /proc/locks names an ancestor of this process as the holder (`flock -o` keeps the
// lock in the flock process alone). Without /proc, another process is taken to hold it.
Holder holder_of(const py::object &fd) {
  py::object st = os("fstat")(fd);
  py::object names;
  if (os_error_of([&] { names = os("listdir")("/proc/self/fd"); })) {
    return Holder::kOther;
  }
  py::object samestat = module_attr("os.path", "samestat");
  const std::vector<std::int64_t> &ours = lock_fds();
  for (py::handle name : names) {
    if (!truth(name.attr("isdigit")())) {
      continue;
    }
    py::object number = module_attr("builtins", "int")(name);
    if (std::find(ours.begin(), ours.end(), orbisto::as_int64(number)) != ours.end()) {
      continue;
    }
    py::object other;
    if (os_error_of([&] { other = os("fstat")(number); }) || !truth(samestat(st, other))) {
      continue;  // another file, or closed meanwhile (the listing's own descriptor)
    }
    py::object text = proc_text(py::str("/proc/self/fdinfo/{}").format(name));
    if (text.is_none()) {
      continue;
    }
    for (py::handle line : text.attr("splitlines")()) {
      if (std::optional<FlockLine> lock = flock_line(line, py::none())) {
        return callers(lock->exclusive);
      }
    }
  }
  py::object locks = proc_text(py::str("/proc/locks"));
  if (locks.is_none()) {
    return Holder::kOther;
  }
  py::object id = py::str("{:02x}:{:02x}:{}").format(os("major")(st.attr("st_dev")),
                                                      os("minor")(st.attr("st_dev")),
                                                      st.attr("st_ino"));
  py::dict holders;  // pid -> whether it holds the lock exclusively
  for (py::handle line : locks.attr("splitlines")()) {
    std::optional<FlockLine> lock = flock_line(line, id);
    if (lock && truth(lock->pid.attr("isdigit")())) {
      holders[module_attr("builtins", "int")(lock->pid)] = py::bool_(lock->exclusive);
    }
  }
  py::object pid = os("getppid")();
  for (int depth = 0; depth < 4096 && orbisto::as_int64(pid) > 0; ++depth) {
    if (holders.contains(pid)) {
      return callers(truth(holders[pid]));
    }
    std::optional<py::object> parent = parent_of(pid);
    if (!parent) {
      break;
    }
    pid = *parent;
  }
  return Holder::kOther;
}

// Takes an exclusive lock on the file open as `fd`, the folder or file `path` of the bundle
// `root`. Waits without a time limit while another process holds it, saying so when the wait
// begins: the kernel lets the lock go when its holder dies, so the wait ends with the other
// start-up's move (however long its copy takes), a backup's run, or their process. Where what
// started this process holds the lock, it does not wait and says how that lock is held.
Holder hold(const py::object &fd, const py::object &root, const py::object &path) {
  py::object flock = module_attr("fcntl", "flock");
  py::object exclusive = module_attr("fcntl", "LOCK_EX");
  try {
    flock(fd, exclusive | module_attr("fcntl", "LOCK_NB"));
    return Holder::kOther;
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_BlockingIOError)) {
      throw;
    }
  }
  Holder holder = holder_of(fd);
  if (holder == Holder::kOther) {
    tell("info", message(kWaiting, root, path));
    flock(fd, exclusive);
  }
  return holder;
}

// Start-ups of an earlier build take turns under a lock on the file .tick-folder-move.lock of
// the root, which each makes while it works and deletes when done. While a regular file stands
// there, this start-up holds its lock too, so that it never takes the work folder of a live move
// of an earlier build for leftovers; it takes it after the root's lock, the order every start-up
// of this build keeps, so two of them never wait for each other. The file is opened without
// following a link and without making anything; one this process cannot open or lock is left to
// the root's lock alone. Once locked, it must still be the file at that path (an earlier build
// deletes it before letting go): otherwise whatever stands there now is judged again. Returns
// the locked descriptor, or None.
py::object take_old_lock(const py::object &root) {
  py::object path = join(root, kOldLockFile);
  py::object regular = module_attr("stat", "S_ISREG");
  auto is_file = [&](const py::object &st) { return truth(regular(st.attr("st_mode"))); };
  for (;;) {
    py::object st;
    py::object fd = py::none();
    if (os_error_of([&] { st = os("lstat")(path); }) || !is_file(st) ||
        os_error_of([&] {
          fd = open_for_lock(path, os("O_RDONLY") | os("O_NOFOLLOW") | os("O_NONBLOCK") |
                                       os("O_NOCTTY"));
        })) {
      return py::none();
    }
    bool locked = false, same = false;
    try {
      ignoring_os_errors([&] {
        py::object held = os("fstat")(fd);
        if (!is_file(held) || hold(fd, root, path) != Holder::kOther) {
          return;
        }
        locked = true;
        same = truth(module_attr("os.path", "samestat")(held, os("lstat")(path)));
      });
    } catch (...) {
      close_lock_fd(fd);
      throw;
    }
    if (same) {
      return fd;
    }
    close_lock_fd(fd);
    if (!locked) {
      return py::none();  // no file, no lock to have, or the caller's
    }
  }
}

// Takes the bundle's exclusive lock: a lock on the root folder itself, opened for reading, so
// that no file of the bundle is made, followed or counted on (one another user made or a peer
// deletes) and every user who may read the root takes turns on the same lock. The root is
// opened as it is named, through a link if it is one, as every path of the move is. An exclusive
// lock on the root that the caller holds for this start-up serves as its own; a shared one
// does not, and the start-up does not wait for it either. Then the lock file of an
// earlier build, where one stands.
Lock take_lock(const py::object &root) {
  py::object fd;
  try {
    fd = open_for_lock(root, os("O_RDONLY") | os("O_DIRECTORY"));
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) {
      throw;
    }
    return without_lock(root, e.value());
  }
  try {
    Holder holder = hold(fd, root, root);
    if (holder != Holder::kOther) {
      close_lock_fd(fd);
      fd = py::none();
    }
    if (holder == Holder::kCallerShared) {
      // Other programs may share it with the caller: it keeps no peer out.
      return without_lock(root, py::str(kSharedOnly));
    }
  } catch (py::error_already_set &e) {
    close_lock_fd(fd);
    if (!e.matches(PyExc_OSError)) {
      throw;
    }
    return without_lock(root, e.value());
  }
  Lock lock;
  lock.fd = fd;
  try {
    lock.old = take_old_lock(root);
  } catch (...) {
    close_lock_fd(fd);
    throw;
  }
  return lock;
}

// Lets the locks go. The work is done: a failure here does not stop the run.
void release_lock(const Lock &lock) {
  close_lock_fd(lock.old);
  close_lock_fd(lock.fd);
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

void migrate(const py::object &root) {
  py::object legacy = module_attr("os.path", "join")(root, "h5", "ticks");
  py::object current = join(root, "ticks");
  if (!has_work(root, legacy)) {
    if (may_hide_a_move(root, legacy)) {
      tell("warning", message(kHiddenWork, root, current));
    }
    return;
  }
  // Everything is judged again under the lock: a start-up that waited finds the move done.
  Lock lock = take_lock(root);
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

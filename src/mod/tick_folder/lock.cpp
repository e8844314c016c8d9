// The locks that start-ups take turns under, and who holds them. The move and the repair run
// under an exclusive lock on the root folder itself, which keeps other programs (a backup, a
// start-up of the build before) in turn, and under one on the h5 folder, which keeps start-ups
// in turn; also on an earlier build's lock file while one stands. The kernel lets each go when
// its holder dies. A start-up waits for the root's lock while another process holds it, saying
// so, but never for what started it: an exclusive lock its caller holds on the root (found
// through this process's descriptors and /proc) serves as its own, a shared one leaves the
// bundle as it is. No caller holds the h5 folder's lock for a start-up, so every start-up waits
// for it, and so start-ups under one caller's lock still take turns among themselves. It
// touches no entry of the work folder: it opens the root, h5 and, where a regular file stands
// there, the earlier build's .tick-folder-move.lock, neither made nor followed.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal.hpp"

namespace mod_tick_folder::detail {
namespace {

constexpr const char *kOldLockFile = ".tick-folder-move.lock";  // an earlier build's

constexpr const char *kWaiting =
    "The tick-folder move of {} waits: another process holds the lock on {}, and the move goes "
    "on once that lock is let go.";
constexpr const char *kSharedOnly =
    "what started this start-up holds only a shared lock on it, which other programs may hold "
    "too";
constexpr const char *kNoTurnsInH5 =
    "what started this start-up holds the lock on it, and start-ups under that lock take turns "
    "under one on {}, which this one could not take ({!r})";
constexpr const char *kCallerHoldsH5 =
    "what started this start-up holds the locks on it and on {}, so start-ups under that lock "
    "have none to take turns under";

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

std::vector<std::int64_t> &lock_fds();

// A child forked while a start-up of this process holds its locks (a runner of parallel
// backtests that forks one) inherits their descriptors, which would keep the locks held after
// the start-up lets them go, so that a start-up of the child would wait for itself. The child
// closes them at once: they are no locks of its own.
void close_inherited_lock_fds() {
  std::vector<std::int64_t> &fds = lock_fds();
  for (std::int64_t fd : fds) {
    ::close(static_cast<int>(fd));
  }
  fds.clear();
}

// The descriptors this process holds open for the move's locks: a lock held through one of them
// is a peer thread's turn, never a caller's.
std::vector<std::int64_t> &lock_fds() {
  static std::vector<std::int64_t> fds;
  static const bool closed_in_children = pthread_atfork(nullptr, nullptr,
                                                        close_inherited_lock_fds) == 0;
  static_cast<void>(closed_in_children);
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
// is, where `ancestors` is set, where /proc/locks names an ancestor of this process as the
// holder (`flock -o` keeps the lock in the flock process alone). Without /proc, another process
// is taken to hold it.
Holder holder_of(const py::object &fd, bool ancestors) {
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
  py::object locks = ancestors ? proc_text(py::str("/proc/locks")) : py::none();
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

// Whether the exclusive lock on the file open as `fd` could be taken without waiting (it is
// then held).
bool took_at_once(const py::object &fd) {
  try {
    module_attr("fcntl", "flock")(fd, module_attr("fcntl", "LOCK_EX") | module_attr("fcntl", "LOCK_NB"));
    return true;
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_BlockingIOError)) {
      throw;
    }
  }
  return false;
}

// Takes an exclusive lock on the file open as `fd`, the folder or file `path` of the bundle
// `root`. Waits without a time limit while another process holds it, saying so when the wait
// begins: the kernel lets the lock go when its holder dies, so the wait ends with the other
// start-up's move (however long its copy takes), a backup's run, or their process. Where what
// started this process holds the lock, it does not wait and says how that lock is held; an
// ancestor is taken for what started it only where `ancestors` is set.
Holder hold(const py::object &fd, const py::object &root, const py::object &path,
            bool ancestors = true) {
  if (took_at_once(fd)) {
    return Holder::kOther;
  }
  Holder holder = holder_of(fd, ancestors);
  if (holder == Holder::kOther) {
    tell("info", message(kWaiting, root, path));
    module_attr("fcntl", "flock")(fd, module_attr("fcntl", "LOCK_EX"));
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

// Takes the start-ups' own lock: an exclusive lock on the h5 folder, opened for reading as it is
// named (through a link, as the legacy path is), waited for whoever holds it but what started
// this process through a descriptor of its own (waiting would then be for itself). No ancestor
// is taken for a caller here: one that holds this lock is a peer running its own move (a program
// that runs a start-up and starts runs of its own), which this start-up must wait for. Returns
// the locked descriptor, or None with why in `refused`: no h5 folder (a repair of a bundle that
// lost it), one this process cannot open or lock, or the caller's.
py::object take_turns(const py::object &root, const py::object &h5, py::object &refused) {
  py::object fd = py::none();
  try {
    fd = open_for_lock(h5, os("O_RDONLY") | os("O_DIRECTORY"));
    if (hold(fd, root, h5, false) == Holder::kOther) {
      return fd;
    }
    refused = py::str(kCallerHoldsH5).format(h5);
  } catch (py::error_already_set &e) {
    close_lock_fd(fd);
    if (!e.matches(PyExc_OSError)) {
      throw;
    }
    refused = py::str(kNoTurnsInH5).format(h5, e.value());
    return py::none();
  }
  close_lock_fd(fd);
  return py::none();
}

// Whether the root's lock, judged what started this process holds it, still is: once this
// start-up has its turn under the h5 folder's lock, a peer start-up that held the root (the
// program that started this one, running its own start-up beside it) may have let it go. The
// lock is then taken as this start-up's own, without waiting: `fd` holds it. An exclusive
// lock still held by what started this process serves as before. Where another process now
// holds it, the start-up must let go of what it holds and wait for the root anew.
enum class Rejudged { kOwn, kCaller, kCallerShared, kRetake };
Rejudged rejudge_root(const py::object &fd) {
  if (took_at_once(fd)) {
    return Rejudged::kOwn;
  }
  switch (holder_of(fd, true)) {
    case Holder::kCallerExclusive:
      return Rejudged::kCaller;
    case Holder::kCallerShared:
      return Rejudged::kCallerShared;
    case Holder::kOther:
      break;
  }
  return Rejudged::kRetake;
}

}  // namespace

// Takes the locks in one order: the root's, the earlier build's lock file, then the h5
// folder's. So a start-up never holds the h5 folder's lock while it waits for the root's: a
// start-up that does not run under the caller's lock waits for the root holding nothing, and
// cannot keep the start-ups under that caller from their turns while the caller waits for them.
// The root's is a lock on the root folder itself, opened for reading, so that no file of the
// bundle is made, followed or counted on (one another user made or a peer deletes) and every
// user who may read the root takes turns on the same lock; it is opened as it is named, through
// a link if it is one, as every path of the move is. An exclusive lock on the root that the
// caller holds for this start-up serves as its own, as long as the h5 folder's keeps the
// start-ups under it in turn; a shared one does not, and the start-up does not wait for it
// either. A root lock taken for the caller's because an ancestor holds it is judged again once
// the h5 folder's is had (rejudge_root): that ancestor may have been a peer's start-up. Where it
// has its own lock on the root, that keeps the start-ups in turn even without the h5 folder's.
Lock take_lock(const py::object &root, const py::object &h5) {
  for (;;) {
    Lock lock;
    py::object fd;
    try {
      fd = open_for_lock(root, os("O_RDONLY") | os("O_DIRECTORY"));
    } catch (py::error_already_set &e) {
      if (!e.matches(PyExc_OSError)) {
        throw;
      }
      return without_lock(root, e.value());
    }
    // Kept open, unlocked, while the caller's lock serves: the root is judged again through it.
    py::object callers_root = py::none();
    try {
      Holder holder = hold(fd, root, root);
      if (holder == Holder::kCallerShared) {
        // Other programs may share it with the caller: it keeps no peer out.
        close_lock_fd(fd);
        return without_lock(root, py::str(kSharedOnly));
      }
      (holder == Holder::kOther ? lock.fd : callers_root) = fd;
    } catch (py::error_already_set &e) {
      close_lock_fd(fd);
      if (!e.matches(PyExc_OSError)) {
        throw;
      }
      return without_lock(root, e.value());
    }
    std::optional<py::object> refused;  // why this start-up cannot take turns
    bool again = false;
    try {
      lock.old = take_old_lock(root);
      py::object turns_refused = py::none();
      lock.turns = take_turns(root, h5, turns_refused);
      if (!callers_root.is_none()) {
        if (lock.turns.is_none()) {
          refused = turns_refused;
        } else {
          switch (rejudge_root(callers_root)) {
            case Rejudged::kOwn:
              lock.fd = callers_root;
              callers_root = py::none();
              break;
            case Rejudged::kCaller:
              break;
            case Rejudged::kCallerShared:
              refused = py::str(kSharedOnly);
              break;
            case Rejudged::kRetake:
              again = true;
              break;
          }
        }
      }
    } catch (py::error_already_set &e) {
      close_lock_fd(callers_root);
      release_lock(lock);
      if (!e.matches(PyExc_OSError)) {
        throw;
      }
      return without_lock(root, e.value());
    } catch (...) {
      close_lock_fd(callers_root);
      release_lock(lock);
      throw;
    }
    close_lock_fd(callers_root);
    if (refused) {
      release_lock(lock);
      return without_lock(root, *refused);
    }
    if (!again) {
      return lock;
    }
    release_lock(lock);
  }
}

// Lets the locks go, the h5 folder's last: a start-up that was waiting for it (a run that a
// program started beside its own start-up, say) then finds the root's let go too, and does not
// take this one's lock for its caller's. The work is done: a failure here does not stop the run.
void release_lock(const Lock &lock) {
  close_lock_fd(lock.old);
  close_lock_fd(lock.fd);
  close_lock_fd(lock.turns);
}

}  // namespace mod_tick_folder::detail

"""The tick-folder move at start-up over links between the two folders, a failed restore, and a
process killed at any step of the move (or of the start-up that repairs it)."""

import errno
import fcntl
import json
import os
import pathlib
import pwd
import queue
import select
import shutil
import signal
import stat
import subprocess
import sys
import threading
import types

import pytest
from vantor.const import RUN_TYPE

from test_mod import (LEGACY, make_tree, other_file_system, read_tree, split_bundle,  # noqa: F401
                      wiring)
from vantor_mod_orbisto_data.mod import OrbistoDataMod


def user_lines(told, level="warning"):
    return [m for lv, m in told if lv == level]


# The names of a move's work folder in the root: this build's, and earlier builds' (which this
# build repairs but never makes, as those builds take them for their own leftovers).
WORK_PREFIXES = (".ticks-moving-", ".ticks-migrating-")


def hidden_entries(*folders):
    return [os.path.join(f, n) for f in folders if os.path.isdir(f)
            for n in os.listdir(f) if n.startswith(".ticks")]


# --- links between the legacy folder and <root>/ticks ------------------------------------

def link(path, target):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.symlink_to(target, target_is_directory=True)


# Each layout: (make it under root, the folder whose files must stay, what then stands where).
# "same" cases keep <root>/ticks and drop the legacy link; "left" cases touch nothing.
LINK_LAYOUTS = {
    "legacy links to the folder (absolute)":
        (lambda root: link(root / "h5" / "ticks", root / "ticks"), "ticks", "same"),
    "legacy links to the folder (../ticks)":
        (lambda root: link(root / "h5" / "ticks", "../ticks"), "ticks", "same"),
    "legacy links into the folder":
        (lambda root: link(root / "h5" / "ticks", root / "ticks" / "sub"), "ticks", "same"),
    "both link to one folder elsewhere":
        (lambda root: (link(root / "h5" / "ticks", root / "store"),
                       link(root / "ticks", "store")), "store", "same"),
    "legacy links to the bundle root":
        (lambda root: link(root / "h5" / "ticks", ".."), "ticks", "left"),
    "legacy links to the folder above the bundle":
        (lambda root: link(root / "h5" / "ticks", root.parent), "ticks", "left"),
    "legacy link leads nowhere":
        (lambda root: link(root / "h5" / "ticks", root / "gone"), "ticks", "left"),
}


@pytest.mark.parametrize("layout", list(LINK_LAYOUTS))
def test_a_legacy_link_never_costs_a_tick(wiring, tmp_path, told, layout):
    run, _ = wiring
    root = tmp_path / "bundle"
    make, keeper, outcome = LINK_LAYOUTS[layout]
    ticks = {"A.h5": "a", "sub/B.h5": "b"}
    make_tree(root / keeper, ticks)
    make_tree(root, {"h5/minbar/X.h5": "x"})
    make(root)
    before = {p: os.readlink(root / p) for p in ("ticks", "h5/ticks") if (root / p).is_symlink()}
    run(RUN_TYPE.BACKTEST, "1d", root=root)
    assert read_tree(root / keeper) == ticks
    assert read_tree(root / "ticks") == ticks
    assert read_tree(root / "h5" / "minbar") == {"X.h5": "x"}
    assert not hidden_entries(root, root / "h5")
    if outcome == "same":
        assert not os.path.lexists(root / "h5" / "ticks")  # only the legacy link went
        assert os.listdir(root / "h5") == ["minbar"]
        assert (root / "ticks").is_symlink() == ("ticks" in before)
        assert [m for m in user_lines(told, "info") if "h5/ticks" in m and "was removed" in m]
    else:
        assert {p: os.readlink(root / p) for p in before} == before
        assert [m for m in user_lines(told) if "was not moved" in m]


def test_the_h5_folder_linked_into_the_tick_folder_is_left_as_it_is(wiring, tmp_path, told):
    # <root>/h5 leads into <root>/ticks: replacing <root>/ticks would delete what h5 holds.
    run, _ = wiring
    make_tree(tmp_path, {"ticks/A.h5": "a", "ticks/old_h5/ticks/N.h5": "n",
                         "ticks/old_h5/minbar/X.h5": "x"})
    link(tmp_path / "h5", "ticks/old_h5")
    before = read_tree(tmp_path / "ticks")
    run(RUN_TYPE.BACKTEST, "1d")
    assert read_tree(tmp_path / "ticks") == before
    assert os.readlink(tmp_path / "h5") == "ticks/old_h5"
    assert [m for m in user_lines(told) if "was not moved" in m]


@pytest.mark.parametrize("legacy_target", ["relative", "absolute"])
def test_the_tick_folder_linked_to_the_legacy_folder_becomes_that_folder(wiring, tmp_path,
                                                                          legacy_target):
    run, _ = wiring
    make_tree(tmp_path, {"h5/ticks/A.h5": "a"})
    target = "h5/ticks" if legacy_target == "relative" else tmp_path / "h5" / "ticks"
    link(tmp_path / "ticks", target)
    run(RUN_TYPE.BACKTEST, "1d")
    assert not (tmp_path / "ticks").is_symlink()
    assert read_tree(tmp_path / "ticks") == {"A.h5": "a"}
    assert os.listdir(tmp_path / "h5") == []


@pytest.mark.parametrize("old_folder", [False, True], ids=["no old folder", "old folder"])
def test_a_relative_legacy_link_still_leads_to_its_folder_after_the_move(wiring, tmp_path,
                                                                         old_folder):
    run, _ = wiring
    make_tree(tmp_path, {"store/A.h5": "a"})
    link(tmp_path / "h5" / "ticks", "../store")
    if old_folder:
        make_tree(tmp_path, {"ticks/Z.h5": "old"})
    run(RUN_TYPE.BACKTEST, "1d")
    assert read_tree(tmp_path / "ticks") == {"A.h5": "a"}
    assert read_tree(tmp_path / "store") == {"A.h5": "a"}
    assert not os.path.lexists(tmp_path / "h5" / "ticks")
    assert sorted(os.listdir(tmp_path)) == ["h5", "store", "ticks"]


# --- a restore that fails part-way ----------------------------------------------------------

def renames_failing_at(monkeypatch, failing):
    """os.rename whose calls numbered in `failing` (1-based) raise: the first with ENOSPC,
    the later ones with EACCES."""
    real, calls = os.rename, []

    def rename(src, dst, *args, **kwargs):
        calls.append(src)
        if len(calls) in failing:
            first = len(calls) == min(failing)
            code = errno.ENOSPC if first else errno.EACCES
            raise OSError(code, os.strerror(code), src)
        return real(src, dst, *args, **kwargs)

    monkeypatch.setattr(os, "rename", rename)


# On one file system: 1 legacy in, 2 old folder aside, 3 the switch; restoring: 4 the old
# folder back, 5 the legacy folder back.
@pytest.mark.parametrize("failing, not_back", [
    ({3, 4}, ["ticks"]),
    ({3, 5}, ["h5/ticks"]),
    ({3, 4, 5}, ["ticks", "h5/ticks"]),
], ids=["old folder", "legacy folder", "both"])
@pytest.mark.parametrize("name", ["bundle", os.fsdecode(b"b\xfcndel")], ids=["utf-8", "not utf-8"])
def test_every_restoring_step_is_tried_and_the_note_names_what_is_not_back(
        wiring, tmp_path, monkeypatch, told, failing, not_back, name):
    run, _ = wiring
    root = tmp_path / name
    old = {"A.h5": "old", "deep/Z.h5": "z"}
    make_tree(root, {**{f"h5/ticks/{k}": v for k, v in LEGACY.items()},
                     **{f"ticks/{k}": v for k, v in old.items()}})
    real_rename = os.rename
    renames_failing_at(monkeypatch, failing)
    with pytest.raises(OSError) as raised:
        run(RUN_TYPE.BACKTEST, "1d", root=root)
    assert raised.value.errno == errno.ENOSPC  # the first error goes on
    note = "\n".join(getattr(raised.value, "__notes__", []))
    for rel in ("ticks", "h5/ticks"):
        named = (str(root / rel) + " (") in note
        assert named == (rel in not_back), (rel, note)
    # What could be put back is back.
    if "ticks" not in not_back:
        assert read_tree(root / "ticks") == old
    if "h5/ticks" not in not_back:
        assert read_tree(root / "h5" / "ticks") == LEGACY
    # The next start-up repairs the rest and finishes the move.
    monkeypatch.setattr(os, "rename", real_rename)
    run(RUN_TYPE.BACKTEST, "1d", root=root)
    assert read_tree(root / "ticks") == LEGACY
    assert sorted(os.listdir(root)) == ["h5", "ticks"] and os.listdir(root / "h5") == []
    assert len([m for m in user_lines(told) if "interrupted" in m]) == 1


# --- start-ups in child processes ----------------------------------------------------------

CHILD = pathlib.Path(__file__).with_name("start_up_child.py")
WAIT = 60  # seconds: the bound of every wait on a child


def child_command(root, options):
    return dict(args=[sys.executable, str(CHILD), str(root), *map(str, options)], text=True,
                cwd=root.parent, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


def logged(lines):
    return [tuple(item[1:]) for item in map(json.loads, lines) if item[0] == "log"]


def start_up_in_child(root, *options):
    """Runs a start-up to its end in a child (see start_up_child.py): returns ("killed" or
    "passed", the lines it logged to the user as (level, message)). A start-up that fails
    before it gets past the move fails the test."""
    done = subprocess.run(**child_command(root, options), capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=WAIT)
    if done.returncode == -9:
        return "killed", logged(done.stdout.splitlines())
    assert done.returncode == 1 and "run_type" in done.stderr, done.stderr
    return "passed", logged(done.stdout.splitlines())


def start_up_killed_at(root, step, *options):
    """True when the child was killed at `step`, False when it got past the move."""
    return start_up_in_child(root, "--kill-at", step, *options)[0] == "killed"


class RunningStartUp:
    """A start-up in a child (in a session of its own) that the test steers through its stdin
    while it runs; its output is read by a thread, so that every wait on it has a bound."""

    def __init__(self, root, *options, pass_fds=()):
        self.process = subprocess.Popen(**child_command(root, options), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        pass_fds=pass_fds, start_new_session=True)
        self.items, self.log, self.text = queue.Queue(), [], []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            try:
                self.items.put(json.loads(line))
            except ValueError:
                self.items.put(["text", line])
        self.items.put(None)

    def until(self, wanted):
        """Reads the child's output up to the first item for which wanted(item) holds; None when
        the child ended first."""
        while (item := self.items.get(timeout=WAIT)) is not None:
            if item[0] == "log":
                self.log.append(tuple(item[1:]))
            elif item[0] == "text":
                self.text.append(item[1])
            if wanted(item):
                return item
        self.items.put(None)
        return None

    def go(self):
        self.process.stdin.write("\n")
        self.process.stdin.flush()

    def outcome(self):
        self.until(lambda item: False)
        code = self.process.wait(WAIT)
        if code == -9:
            return "killed"
        text = "".join(self.text)
        return "passed" if code == 1 and "run_type" in text else f"failed: {text}"


@pytest.fixture
def running():
    """Starts RunningStartUp children; those still running at the end are killed."""
    children = []

    def start(root, *options, **kwargs):
        children.append(RunningStartUp(root, *options, **kwargs))
        return children[-1]

    yield start
    for child in children:  # with the processes it started (its own session)
        try:
            os.killpg(child.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        child.process.wait(WAIT)


def tree_modes(root, folders):
    return {rel: stat.S_IMODE(os.lstat(root / rel).st_mode) for rel in folders}


@pytest.fixture
def modes_given_back():
    """Folders the test makes read-only (or hands to another user) get write permission back
    at its end, so that a test run without root can clear its temporary folders."""
    roots = []
    yield roots.append
    for top in roots:
        for folder, _, _ in os.walk(top):
            try:
                os.chmod(folder, 0o755)
            except OSError:
                pass


def read_only(path):
    os.chmod(path, 0o555)


def other_users(path):
    """Hands a folder to another user (needs root), read-only for everyone else."""
    if os.geteuid() != 0:
        pytest.skip("handing a folder to another user needs root")
    os.chown(path, pwd.getpwnam("nobody").pw_uid, -1)
    os.chmod(path, 0o555)


# --- start-ups that run together ---------------------------------------------------------

def many_ticks(count=300):
    return {f"d{i % 7}/T{i:03}.h5": f"tick {i}" for i in range(count)}


def many_ticks_bundle(split_bundle, old=None):
    """The bundle of split_bundle with a legacy folder of many_ticks() and an old <root>/ticks;
    returns (root, h5, the legacy folder's files)."""
    root, h5 = split_bundle
    ticks = many_ticks()
    make_tree(h5, {"minbar/X.h5": "x", **{f"ticks/{k}": v for k, v in ticks.items()}})
    make_tree(root / "ticks", old or {"A.h5": "old"})
    return root, h5, ticks


def refuse_rmdir_of_work_folders(monkeypatch):
    """Makes os.rmdir refuse the move's work folders (EBUSY, as a folder in use); returns the
    real os.rmdir, to be put back."""
    real_rmdir = os.rmdir

    def rmdir(path, *args, **kwargs):
        if os.path.basename(path).startswith(WORK_PREFIXES):
            raise OSError(errno.EBUSY, os.strerror(errno.EBUSY), path)
        return real_rmdir(path, *args, **kwargs)

    monkeypatch.setattr(os, "rmdir", rmdir)
    return real_rmdir


def waits(item):
    return item[0] == "log" and item[1] == "info" and "waits" in item[2]


OLD_LOCK_FILE = ".tick-folder-move.lock"  # where an earlier build kept its lock


def another_users_lock_file(root):
    """A lock file of the earlier build that this process cannot open: another user's, 0600
    (a umask-077 peer's, or a stale one of a root start-up)."""
    path = root / OLD_LOCK_FILE
    path.touch()
    other_users(path)
    os.chmod(path, 0o600)
    return path


@pytest.mark.parametrize("race, lock_file", [
    ("released together", None),
    ("the first pauses mid-copy", None),
    ("the first is killed mid-copy", None),
    ("released together", "another user's"),
    ("the first pauses mid-copy", "another user's"),
])
def test_start_ups_that_run_together_move_every_tick_once(split_bundle, running, race,
                                                          lock_file):
    root, h5, ticks = many_ticks_bundle(split_bundle, {"A.h5": "old", "Z.h5": "stale"})
    # With a lock file they cannot open, the start-ups run as its owner's peers would.
    options = ["--unprivileged"] if lock_file else []
    if lock_file:
        kept = os.lstat(another_users_lock_file(root))
    if race == "released together":
        first, later = None, [running(root, "--wait", "--copy-pause", 0.001, *options)
                              for _ in range(8 if lock_file else 3)]
        for child in later:
            child.go()
    else:
        first = running(root, "--pause-after", 100, *options)
        assert first.until(lambda item: item[0] == "paused"), first.text
        later = [running(root, *options) for _ in range(2)]
        for child in later:  # both wait for the first one's move
            assert child.until(waits), (child.log, child.text)
        if race == "the first is killed mid-copy":
            first.process.kill()
        else:
            first.go()
    outcomes = [child.outcome() for child in later]
    if first is not None:
        outcomes.append(first.outcome())
    assert outcomes == ["passed"] * len(later) + (
        [] if first is None else ["killed" if "killed" in race else "passed"])
    assert read_tree(root / "ticks") == ticks
    left = ["h5", "ticks", *([OLD_LOCK_FILE] if lock_file else [])]
    assert sorted(os.listdir(root)) == sorted(left)
    if lock_file:  # not the start-ups' business any more: left as it was
        now = os.lstat(root / OLD_LOCK_FILE)
        assert (now.st_ino, now.st_uid, now.st_mode) == (kept.st_ino, kept.st_uid, kept.st_mode)
    assert os.listdir(h5) == ["minbar"]
    repaired = [m for child in later for lv, m in child.log if "interrupted" in m]
    assert len(repaired) == (1 if "killed" in race else 0), repaired


def complete_folder(copy, source):
    """A folder of the partial copy that holds all its source folder holds."""
    return next(folder for folder in sorted(copy.iterdir())
                if len(os.listdir(folder)) == len(os.listdir(source / folder.name)))


def remove_files(copy, source):
    folder = complete_folder(copy, source)
    removed = sorted(folder.iterdir())[:3]
    for path in removed:
        path.unlink()
    return [str(path.relative_to(copy)) for path in removed]


def remove_a_folder(copy, source):
    folder = complete_folder(copy, source)
    shutil.rmtree(folder)
    return [folder.name]


def remove_the_folder_being_written(copy, source):
    folder = next(folder for folder in sorted(copy.iterdir())
                  if len(os.listdir(folder)) < len(os.listdir(source / folder.name)))
    shutil.rmtree(folder)
    return [folder.name]


# What a clean-up script (or a start-up of an earlier build, taking the work folder for
# leftovers) removes from a copy while it is made: (copy, its source) -> what it removed.
COPY_LOSSES = {"files": remove_files, "a folder": remove_a_folder,
               "the folder being written": remove_the_folder_being_written}


@pytest.mark.parametrize("loss", list(COPY_LOSSES))
def test_a_copy_that_loses_entries_while_it_is_made_is_never_switched_in(split_bundle, running,
                                                                          loss):
    root, h5, ticks = many_ticks_bundle(split_bundle)
    child = running(root, "--pause-after", 100)
    assert child.until(lambda item: item[0] == "paused"), child.text
    [work] = hidden_entries(root)
    removed = COPY_LOSSES[loss](pathlib.Path(work) / "copying", h5 / "ticks")
    child.go()
    assert child.outcome() == "passed"
    [(level, said)] = child.log
    assert level == "warning" and f"{root / 'h5' / 'ticks'} was not moved" in said, said
    assert all(rel in said for rel in removed), (removed, said)
    # The legacy folder, the only full copy, and the old folder stay; the copy is gone.
    assert read_tree(h5 / "ticks") == ticks
    assert read_tree(root / "ticks") == {"A.h5": "old"}
    assert sorted(os.listdir(root)) == ["h5", "ticks"]
    assert sorted(os.listdir(h5)) == ["minbar", "ticks"]
    outcome, log = start_up_in_child(root)  # the next one copies it again
    assert outcome == "passed" and not log
    assert read_tree(root / "ticks") == ticks and os.listdir(h5) == ["minbar"]


def the_hidden_copy(root):
    [work] = hidden_entries(root)
    return [pathlib.Path(work) / "copying"]


def earlier_builds_leftover_rule(root):
    """What an earlier build's start-up that runs beside this one (it takes no turns with it)
    removes as leftovers of its own: the copy in every .ticks-migrating-* folder of the root
    whose source still stands."""
    return [work / name for work in sorted(root.glob(".ticks-migrating-*"))
            for name in ("copying", "copied") if (work / name).is_dir()]


# A removal of the hidden copy that is under way when the copy's check ends: (root -> the folders
# it removes with shutil.rmtree, through folder descriptors as `rm -rf` does; whether it reaches
# the copy, so that the move is not made).
REMOVALS = {
    "rm -rf of the hidden copy": (the_hidden_copy, True),
    "an earlier build's leftover rule": (earlier_builds_leftover_rule, False),
}


@pytest.mark.parametrize("removal", list(REMOVALS))
def test_a_removal_under_way_when_the_copy_is_checked_never_costs_a_tick(split_bundle, running,
                                                                         monkeypatch, removal):
    root, h5, ticks = many_ticks_bundle(split_bundle)
    child = running(root, "--pause-before-rename", "copying")  # right after the check
    assert child.until(lambda item: item[0] == "paused"), child.text
    find_targets, reaches = REMOVALS[removal]
    targets = find_targets(root)
    # The removal deletes its first file, then waits until the start-up is over.
    first_gone, go_on, removed, errors = threading.Event(), threading.Event(), [], []
    real_unlink = os.unlink

    def unlink(path, *args, **kwargs):
        real_unlink(path, *args, **kwargs)
        removed.append(path)
        if len(removed) == 1:
            first_gone.set()
            go_on.wait(WAIT)

    def remove():
        for target in targets:
            try:
                shutil.rmtree(target)
            except OSError as error:  # what the start-up moved away meanwhile
                errors.append(error)

    monkeypatch.setattr(os, "unlink", unlink)
    remover = threading.Thread(target=remove, daemon=True)
    remover.start()
    if targets:
        assert first_gone.wait(WAIT)
    child.go()
    outcome = child.outcome()
    go_on.set()
    remover.join(WAIT)
    assert not remover.is_alive()
    monkeypatch.setattr(os, "unlink", real_unlink)
    assert outcome == "passed", outcome
    assert all(isinstance(error, FileNotFoundError) for error in errors), errors
    # Every tick file ends in <root>/ticks or in the legacy folder, the removal done.
    kept = {**(read_tree(h5 / "ticks") or {}), **(read_tree(root / "ticks") or {})}
    assert [k for k, v in ticks.items() if kept.get(k) != v] == []
    assert sorted(os.listdir(root)) == ["h5", "ticks"]
    assert bool(targets) == reaches, targets
    if not reaches:  # the copy was out of its reach: the move is made
        assert not child.log and read_tree(root / "ticks") == ticks
        assert os.listdir(h5) == ["minbar"]
        return
    [(level, said)] = child.log
    assert level == "warning" and f"{root / 'h5' / 'ticks'} was not moved" in said, said
    assert os.path.basename(removed[0]) in said, (removed[0], said)
    assert read_tree(h5 / "ticks") == ticks and read_tree(root / "ticks") == {"A.h5": "old"}
    assert sorted(os.listdir(h5)) == ["minbar", "ticks"]
    outcome, log = start_up_in_child(root)  # the next one copies it again
    assert outcome == "passed" and not log
    assert read_tree(root / "ticks") == ticks and os.listdir(h5) == ["minbar"]


class LockHolder:
    """Another program holding an exclusive lock on a path: flock(1), started by the test, so
    no ancestor of a start-up. Holds it until released."""

    def __init__(self, path):
        if shutil.which("flock") is None:
            pytest.skip("needs flock(1)")
        self.process = subprocess.Popen(["flock", str(path), "sh", "-c", "echo held; read line"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], WAIT)
        if not (ready and self.process.stdout.readline() == "held\n"):
            self.process.kill()
            self.process.wait(WAIT)
            pytest.fail(f"flock(1) did not take the lock on {path}")

    def release(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(WAIT)


def earlier_builds_live_move(root):
    """An earlier build's start-up in the middle of its copy, holding the lock file it made:
    its work folder holds a partial copy of the legacy folder."""
    make_tree(root, {".ticks-migrating-e/copying/A.h5": "a"})
    (root / OLD_LOCK_FILE).touch()
    return root / OLD_LOCK_FILE


def earlier_build_finishes(root):
    shutil.rmtree(root / "ticks")
    (root / "h5" / "ticks").rename(root / "ticks")
    shutil.rmtree(root / ".ticks-migrating-e")
    (root / OLD_LOCK_FILE).unlink()  # deleted while held, as that build does


# Another process holding a lock a start-up must wait for: (make the bundle's state and return
# the locked path, what that process does before it lets go).
HELD_LOCKS = {
    "a backup holds the bundle root": (lambda root: root, lambda root: None),
    "an earlier build's move holds its lock file": (earlier_builds_live_move,
                                                    earlier_build_finishes),
}


@pytest.mark.parametrize("start_ups", [1, 3])
@pytest.mark.parametrize("holder", list(HELD_LOCKS))
def test_a_start_up_waits_for_another_process_lock_and_says_which(tmp_path, running, holder,
                                                                   start_ups):
    root = tmp_path / "bundle"
    make_tree(root, {**{f"h5/ticks/{k}": v for k, v in LEGACY.items()}, "ticks/A.h5": "old"})
    hold, finish = HELD_LOCKS[holder]
    held = hold(root)
    before = read_tree(root)
    program = LockHolder(held)
    try:
        children = [running(root) for _ in range(start_ups)]
        said = [child.until(waits) for child in children]
        assert all(said), [(child.log, child.text) for child in children]
        for _, _, text in said:
            assert "another process holds the lock on" in text and "start-up" not in text, text
        # One waits for the lock held; any other waits for the root's, which that one holds.
        assert any(f"the lock on {held}," in text for _, _, text in said), said
        assert read_tree(root) == before  # nothing done while the lock is held
        finish(root)
    finally:
        program.release()
    assert [child.outcome() for child in children] == ["passed"] * start_ups
    assert read_tree(root / "ticks") == LEGACY
    assert sorted(os.listdir(root)) == ["h5", "ticks"] and os.listdir(root / "h5") == []
    assert not [m for child in children for _, m in child.log if "interrupted" in m]


def child_args(root, *options):
    return child_command(root, options)["args"]


def start_up_under(root, command):
    """Runs `command`, which runs a start-up of the bundle `root` under a lock of its own, to
    its end: the lines the start-up logged to the user. One that waits fails the test."""
    spec = child_command(root, ())
    process = subprocess.Popen(command, cwd=spec["cwd"], env=spec["env"], text=True,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = process.communicate(timeout=WAIT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)  # its own session: the caller and the start-up
        out, _ = process.communicate(timeout=WAIT)
        pytest.fail(f"the start-up waited for its caller's lock: {logged(out.splitlines())}")
    assert process.returncode == 1 and "run_type" in err, err
    return logged(out.splitlines())


# A start-up run under its own caller's lock on the bundle root: the command that runs it.
CALLERS_LOCKS = {
    "flock FOLDER": lambda root: ["flock", str(root), *child_args(root)],
    "flock -o FOLDER": lambda root: ["flock", "-o", str(root), *child_args(root)],
    "a shell's locked descriptor":  # the flock that took the lock is gone; its descriptor stays
        lambda root: ["sh", "-c", 'exec 9<"$0" && flock 9 && exec "$@"', str(root),
                      *child_args(root)],
    "the calling code's own descriptor": lambda root: child_args(root, "--hold-lock"),
}


@pytest.mark.parametrize("caller", list(CALLERS_LOCKS))
def test_a_start_up_under_its_callers_lock_does_not_wait_for_itself(tmp_path, caller):
    if shutil.which("flock") is None:
        pytest.skip("needs flock(1)")
    root = tmp_path / "bundle"
    make_tree(root, {**{f"h5/ticks/{k}": v for k, v in LEGACY.items()}, "ticks/A.h5": "old"})
    assert not start_up_under(root, CALLERS_LOCKS[caller](root))
    assert read_tree(root / "ticks") == LEGACY
    assert sorted(os.listdir(root)) == ["h5", "ticks"] and os.listdir(root / "h5") == []


def test_a_start_up_under_its_callers_shared_lock_leaves_the_bundle_as_it_is(tmp_path):
    # A shared lock keeps no peer out: two start-ups run under `flock -s` would move together.
    root = tmp_path / "bundle"
    make_tree(root, {**{f"h5/ticks/{k}": v for k, v in LEGACY.items()}, "ticks/A.h5": "old"})
    before = read_tree(root)
    [(level, text)] = start_up_under(root, ["flock", "-s", str(root), *child_args(root)])
    assert level == "warning" and "was left as it is" in text and "only a shared lock" in text, text
    assert read_tree(root) == before


def paused(item):
    return item[0] == "paused"


def moved_once(root, h5, ticks, children):
    """The legacy folder was moved once and whole, nothing is left hidden, and no start-up
    repaired another's move or warned."""
    assert read_tree(root / "ticks") == ticks
    assert sorted(os.listdir(root)) == ["h5", "ticks"] and os.listdir(h5) == ["minbar"]
    assert not [(lv, m) for child in children for lv, m in child.log
                if lv == "warning" or "interrupted" in m]


# How the caller holds its exclusive lock on the bundle root for the start-ups it starts (the
# test is the caller): through a descriptor each inherits, as `flock FOLDER COMMAND` hands it
# down, or in itself alone, as `flock -o FOLDER COMMAND` does.
SHARED_CALLERS_LOCKS = {"handed down (flock)": True, "kept to itself (flock -o)": False}


@pytest.mark.parametrize("caller", list(SHARED_CALLERS_LOCKS))
def test_start_ups_under_one_callers_lock_take_turns(split_bundle, running, caller):
    root, h5, ticks = many_ticks_bundle(split_bundle)
    fd = os.open(root, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        handed = {"pass_fds": (fd,)} if SHARED_CALLERS_LOCKS[caller] else {}
        first = running(root, "--pause-after", 100, **handed)
        assert first.until(paused), first.text
        later = [running(root, **handed) for _ in range(2)]
        for child in later:  # each waits for the first one's move, never for the caller
            said = child.until(waits)
            assert said and f"the lock on {root / 'h5'}," in said[2], (child.log, child.text)
        first.go()
        children = [first, *later]
        assert [child.outcome() for child in children] == ["passed"] * 3
    finally:
        os.close(fd)
    moved_once(root, h5, ticks, children)


def test_start_ups_beside_runs_under_another_programs_lock_never_keep_them_waiting(
        split_bundle, running):
    # A program (here a child of the test's, so no ancestor of the test's children) holds the
    # root's lock and hands it down to the runs it starts; start-ups of other programs arrive
    # while those runs wait for each other. They wait for the root holding nothing, so the runs
    # under the lock, for which the lock's holder waits, still have their turns.
    root, h5, ticks = many_ticks_bundle(split_bundle)
    fd = os.open(root, os.O_RDONLY)
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, sys; fcntl.flock(int(sys.argv[1]), fcntl.LOCK_EX); "
         "print('locked', flush=True); sys.stdin.read()", str(fd)],
        pass_fds=(fd,), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert select.select([holder.stdout], [], [], WAIT)[0] and holder.stdout.readline() == "locked\n"
        first = running(root, "--pause-after", 100, pass_fds=(fd,))
        assert first.until(paused), first.text
        others = [running(root) for _ in range(2)]
        for other in others:
            said = other.until(waits)
            assert said and f"the lock on {root}," in said[2], (other.log, other.text)
        second = running(root, pass_fds=(fd,))
        said = second.until(waits)
        assert said and f"the lock on {root / 'h5'}," in said[2], (second.log, second.text)
        first.go()
        assert [first.outcome(), second.outcome()] == ["passed"] * 2
    finally:
        holder.stdin.close()
        holder.wait(WAIT)
        os.close(fd)
    assert [other.outcome() for other in others] == ["passed"] * 2
    moved_once(root, h5, ticks, [first, second, *others])


@pytest.mark.parametrize("child", ["exec", "fork"])
def test_a_run_started_beside_a_programs_own_start_up_waits_for_it(split_bundle, running,
                                                                   child):
    # The program (an ancestor of the run) holds the root's lock for its own live move: that
    # is a peer's turn, not a caller's lock, and a forked run does not keep it held.
    root, h5, ticks = many_ticks_bundle(split_bundle)
    program = running(root, "--pause-after", 100, "--run-beside", child)
    assert program.until(lambda item: item[0] == "beside"), program.text
    assert program.until(waits), (program.log, program.text)
    program.go()
    assert program.until(lambda item: item[0] == "beside ended") == ["beside ended", 1], (
        program.log, program.text)
    assert program.outcome() == "passed"
    moved_once(root, h5, ticks, [program])


# A caller that locks the h5 folder as well, handing its descriptors down: (the command, whether
# the start-up still has a lock of its own to take turns under).
CALLERS_H5_LOCKS = {
    "the bundle and its h5 folder":
        (lambda root: ["flock", str(root), "flock", str(root / "h5"), *child_args(root)], False),
    "its h5 folder alone":
        (lambda root: ["flock", str(root / "h5"), *child_args(root)], True),
}


@pytest.mark.parametrize("caller", list(CALLERS_H5_LOCKS))
def test_a_callers_lock_on_the_h5_folder_is_never_waited_for(tmp_path, caller):
    if shutil.which("flock") is None:
        pytest.skip("needs flock(1)")
    root = tmp_path / "bundle"
    make_tree(root, {**{f"h5/ticks/{k}": v for k, v in LEGACY.items()}, "ticks/A.h5": "old"})
    before = read_tree(root)
    command, turns = CALLERS_H5_LOCKS[caller]
    said = start_up_under(root, command(root))
    if turns:  # the root's lock keeps the start-ups in turn
        assert not said
        assert read_tree(root / "ticks") == LEGACY and os.listdir(root / "h5") == []
    else:
        [(level, text)] = said
        assert level == "warning" and f"{root} was left as it is" in text, text
        assert f"{root / 'h5'}" in text, text
        assert read_tree(root) == before


def start_up_in_thread(root, name, errors, done):
    """A start-up of this process in a thread of that name; its errors other than the missing
    run type (it gets past the move) go to `errors`, and `done` is set when it ends."""
    base = types.SimpleNamespace(data_bundle_path=str(root))

    def start_up():
        try:
            OrbistoDataMod().start_up(types.SimpleNamespace(
                config=types.SimpleNamespace(base=base)), None)
        except AttributeError as e:
            if "run_type" not in str(e):
                errors.append(e)
        except BaseException as e:
            errors.append(e)
        finally:
            done.set()

    thread = threading.Thread(target=start_up, name=name, daemon=True)
    thread.start()
    return thread


def test_start_ups_in_two_threads_of_one_process_take_turns(split_bundle, monkeypatch, told):
    # The lock one thread holds is no caller's lock of the other: the second waits for it.
    root, h5 = split_bundle
    make_tree(h5, {f"ticks/{k}": v for k, v in LEGACY.items()})
    real_copy, real_flock = shutil.copy2, fcntl.flock
    copying, go, second_blocked_or_done = threading.Event(), threading.Event(), threading.Event()

    def copy2(*args, **kwargs):
        if threading.current_thread().name == "first" and not copying.is_set():
            copying.set()
            go.wait(WAIT)
        return real_copy(*args, **kwargs)

    def flock(fd, operation):
        if threading.current_thread().name == "second" and not operation & fcntl.LOCK_NB:
            second_blocked_or_done.set()
        return real_flock(fd, operation)

    monkeypatch.setattr(shutil, "copy2", copy2)
    monkeypatch.setattr(fcntl, "flock", flock)
    errors, first_done = [], threading.Event()
    threads = [start_up_in_thread(root, "first", errors, first_done)]
    try:
        assert copying.wait(WAIT)
        threads.append(start_up_in_thread(root, "second", errors, second_blocked_or_done))
        assert second_blocked_or_done.wait(WAIT)
        assert threads[1].is_alive(), (errors, told)  # waiting, not done beside the first
    finally:
        go.set()
        for thread in threads:
            thread.join(WAIT)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
    assert [m for _, m in told if "waits" in m] and not user_lines(told)
    assert read_tree(root / "ticks") == LEGACY and os.listdir(h5) == []


@pytest.mark.parametrize("bundle", [{"ticks/A.h5": "a"}, {"h5/minbar/X.h5": "x"}, {}],
                         ids=["current only", "h5 without ticks", "empty"])
def test_a_bundle_with_nothing_to_move_or_repair_takes_no_lock(wiring, tmp_path, monkeypatch,
                                                               bundle):
    run, _ = wiring
    make_tree(tmp_path, bundle)

    def flock(*args):
        raise AssertionError("locked")

    monkeypatch.setattr(fcntl, "flock", flock)
    run(RUN_TYPE.BACKTEST, "1d")
    assert read_tree(tmp_path) == bundle


def link_to_a_held_lock(root, outside):
    """A link to a file outside the bundle that another program holds locked (given back, to
    be released at the end)."""
    path = outside / "program.lock"
    path.touch()
    (root / OLD_LOCK_FILE).symlink_to(path)
    return LockHolder(path)


# What may stand where an earlier build kept its lock file: made under (root, a folder outside
# the bundle), it is no part of the move's work.
OLD_LOCK_PATHS = {
    "a folder": lambda root, outside: (root / OLD_LOCK_FILE).mkdir(),
    "a link into a missing folder":
        lambda root, outside: (root / OLD_LOCK_FILE).symlink_to(root / "gone" / "x.lock"),
    "a link out of the bundle":
        lambda root, outside: (root / OLD_LOCK_FILE).symlink_to(outside / "x.lock"),
    "a link to another program's held lock": link_to_a_held_lock,
    "a file a killed start-up of an earlier build left":
        lambda root, outside: (root / OLD_LOCK_FILE).touch(),
}


def entry_state(path):
    st = os.lstat(path)
    return stat.S_IFMT(st.st_mode), st.st_ino, os.readlink(path) if path.is_symlink() else None


@pytest.mark.parametrize("legacy", [False, True], ids=["nothing to move", "a legacy folder"])
@pytest.mark.parametrize("entry", list(OLD_LOCK_PATHS))
def test_what_stands_at_an_earlier_builds_lock_path_is_never_followed_nor_work(tmp_path, entry,
                                                                                legacy):
    root, outside = tmp_path / "bundle", tmp_path / "outside"
    make_tree(root, {"ticks/A.h5": "old", **({"h5/ticks/A.h5": "new"} if legacy else {})})
    outside.mkdir()
    held = OLD_LOCK_PATHS[entry](root, outside)
    before, outside_before = entry_state(root / OLD_LOCK_FILE), sorted(os.listdir(outside))
    try:
        outcome, log = start_up_in_child(root)
    finally:
        if held is not None:
            held.release()
    assert outcome == "passed" and not log
    assert read_tree(root / "ticks") == {"A.h5": "new" if legacy else "old"}
    assert sorted(os.listdir(root)) == sorted([OLD_LOCK_FILE, "ticks"] + (["h5"] if legacy else []))
    assert entry_state(root / OLD_LOCK_FILE) == before
    assert sorted(os.listdir(outside)) == outside_before  # nothing made outside the bundle


# A file system that refuses a lock on a folder: (its error, the bundle root's permissions).
REFUSED_LOCKS = {
    "EBADF": (errno.EBADF, "writable"),
    "ENOLCK": (errno.ENOLCK, "writable"),
    "EOPNOTSUPP": (errno.EOPNOTSUPP, "writable"),
    "ENOLCK, read-only mount": (errno.ENOLCK, "read-only mount"),
}


@pytest.mark.parametrize("case", list(REFUSED_LOCKS))
def test_a_start_up_that_cannot_take_turns_leaves_the_bundle_as_it_is(
        wiring, tmp_path, monkeypatch, read_only_mount, told, case):
    run, _ = wiring
    code, root_kind = REFUSED_LOCKS[case]
    bundle = {"h5/ticks/A.h5": "new", "ticks/A.h5": "old"}
    make_tree(tmp_path / "bundle", bundle)
    root = tmp_path / "bundle"
    if root_kind == "read-only mount":
        root = read_only_mount(root)

    def flock(fd, operation):
        raise OSError(code, os.strerror(code))

    monkeypatch.setattr(fcntl, "flock", flock)
    run(RUN_TYPE.BACKTEST, "1d", root=root)
    assert read_tree(root) == bundle
    assert sorted(os.listdir(root)) == ["h5", "ticks"]
    [said] = user_lines(told)
    if root_kind == "writable":
        assert f"{root} was left as it is" in said and "lock" in said and os.strerror(code) in said
    else:  # it can change nothing in the root: no turns to take, and the move says why it stops
        assert "was not moved" in said and f"{root}," in said


# --- a process killed in the middle -------------------------------------------------------

def same_fs_bundle(tmp_path, old):
    root = tmp_path / "bundle"
    make_tree(root, {"h5/minbar/X.h5": "x", **{f"h5/ticks/{k}": v for k, v in LEGACY.items()}})
    if old:
        make_tree(root / "ticks", {"A.h5": "old", "Z.h5": "stale"})
    return root, root / "h5"


CRASH_BUNDLES = {
    "one file system": lambda tmp_path, other: same_fs_bundle(tmp_path, old=False),
    "one file system, old folder": lambda tmp_path, other: same_fs_bundle(tmp_path, old=True),
    "two file systems, old folder": "split",
    "two file systems, read-only legacy folders": "split",
}


@pytest.fixture
def crash_bundle(request, tmp_path, modes_given_back):
    """Makes a fresh bundle with a legacy folder on each call; returns its (root, h5 folder,
    the options of the start-ups killed in it)."""
    counter = iter(range(10_000))

    if CRASH_BUNDLES[request.param] == "split":
        other = request.getfixturevalue("other_file_system")
        modes_given_back(other)
        read_only_legacy = "read-only" in request.param

        def make():
            n = next(counter)
            base, far = tmp_path / f"run{n}", other / f"run{n}"
            root, h5 = base / "bundle", far / "h5"
            root.mkdir(parents=True)
            make_tree(h5, {"minbar/X.h5": "x", **{f"ticks/{k}": v for k, v in LEGACY.items()}})
            (h5 / "ticks" / "latest").symlink_to("A.h5")
            for folder in ("ticks/sub/deeper", "ticks/sub", "ticks") if read_only_legacy else ():
                read_only(h5 / folder)
            make_tree(root / "ticks", {"A.h5": "old", "Z.h5": "stale"})
            (root / "h5").symlink_to(h5, target_is_directory=True)
            return root, h5, ["--unprivileged"] if read_only_legacy else []
        return make

    return lambda: (*CRASH_BUNDLES[request.param](tmp_path / f"run{next(counter)}", None), [])


def assert_moved_once(root, h5, legacy_entry=False):
    ticks = read_tree(root / "ticks")
    assert {k: v for k, v in ticks.items() if k != "latest"} == LEGACY
    assert sorted(os.listdir(root)) == ["h5", "ticks"]
    assert sorted(os.listdir(h5)) == ["minbar"] + (["ticks"] if legacy_entry else [])
    assert read_tree(h5) == {"minbar/X.h5": "x"}


def complete_copies(root):
    """The hidden folders of the root's work folders that hold all of the legacy ticks."""
    return [entry for work in hidden_entries(root) if os.path.isdir(work)
            for entry in pathlib.Path(work).iterdir() if entry.is_dir() and not entry.is_symlink()
            and {k: v for k, v in read_tree(entry).items() if k != "latest"} == LEGACY]


# What a user or a tool may put at h5/ticks after the kill, where the legacy folder has left it
# or where a complete copy of it is hidden in the root (the user deleting the legacy folder).
NEW_LEGACY_ENTRIES = {
    "nothing": None,
    "a link to the tick folder": lambda root: root / "ticks",
    "a link that leads nowhere": lambda root: root / "gone",
}


def start_ups_killed_at_each_step(make_bundle):
    """Kills a start-up at each counted step in turn, each in a fresh bundle of make_bundle(),
    until one gets past the move; yields (step, root, h5 folder, options) after each."""
    step = 0
    while True:
        step += 1
        assert step < 300, "the move never ended"
        root, h5, options = make_bundle()
        killed = start_up_killed_at(root, step, *options)
        yield step, root, h5, options
        if not killed:
            break
    assert step > 5  # the kills did reach into the move


@pytest.mark.parametrize("crash_bundle, new_entry", [
    *[(bundle, "nothing") for bundle in CRASH_BUNDLES],
    *[(bundle, entry) for bundle in ("one file system, old folder", "two file systems, old folder")
      for entry in NEW_LEGACY_ENTRIES if entry != "nothing"],
], indirect=["crash_bundle"])
def test_a_start_up_killed_at_any_step_of_the_move_is_repaired_by_the_next(wiring, crash_bundle,
                                                                          told, new_entry):
    run, _ = wiring
    target = NEW_LEGACY_ENTRIES[new_entry]
    for step, root, h5, _ in start_ups_killed_at_each_step(crash_bundle):
        placed = False
        if target is not None and (complete_copies(root) or not os.path.lexists(h5 / "ticks")):
            if os.path.lexists(h5 / "ticks"):
                shutil.rmtree(h5 / "ticks")
            link(h5 / "ticks", target(root))
            placed = True
        leftovers = hidden_entries(root, h5)
        told.clear()
        run(RUN_TYPE.BACKTEST, "1d", root=root)
        said = [m for m in user_lines(told) if "interrupted" in m]
        assert len(said) == (1 if leftovers else 0), (step, leftovers, said)
        if kept := complete_copies(root):
            # An unfinished copy whose source was deleted stays where the user is told it is.
            [work] = hidden_entries(root)
            assert placed and f"{work} was left as it is" in said[0], (kept, said)
            assert read_tree(root / "ticks") == {"A.h5": "old", "Z.h5": "stale"}
        else:
            assert_moved_once(root, h5, legacy_entry=placed and new_entry.endswith("nowhere"))


@pytest.mark.parametrize("crash_bundle", ["two file systems, old folder"], indirect=True)
def test_a_copy_that_loses_a_file_keeps_the_legacy_folder_at_every_kill_point(wiring,
                                                                              crash_bundle):
    # The copy is checked before the switch: killed at any step, before or while the copy is
    # undone, the legacy folder stands whole and the old tick folder in place.
    run, _ = wiring

    def bundle():
        root, h5, options = crash_bundle()
        return root, h5, [*options, "--lose-after", 2]

    for step, root, h5, _ in start_ups_killed_at_each_step(bundle):
        assert read_tree(h5 / "ticks") == {**LEGACY, "latest": "a"}, step
        assert read_tree(root / "ticks") == {"A.h5": "old", "Z.h5": "stale"}, step
        run(RUN_TYPE.BACKTEST, "1d", root=root)  # nothing lost here: the move is made
        assert_moved_once(root, h5)


@pytest.mark.parametrize("short", [False, True], ids=["whole", "short of a file"])
def test_a_legacy_folder_set_aside_after_the_switch_goes_once_the_tick_folder_holds_it(
        wiring, tmp_path, told, short):
    # As a move killed after it set the copied legacy folder aside left it, with <root>/ticks
    # whole, or short of what something removed from the copy after its check.
    run, _ = wiring
    make_tree(tmp_path, {**{f"h5/.ticks-legacy-x/ticks/{k}": v for k, v in LEGACY.items()},
                         **{f"ticks/{k}": v for k, v in LEGACY.items()
                            if not (short and k == "sub/B.h5")},
                         ".ticks-moving-x/replaced/A.h5": "old"})
    run(RUN_TYPE.BACKTEST, "1d")
    [said] = user_lines(told)
    assert "interrupted" in said and ("sub/B.h5" in said) == short, said
    assert (f"was put back as {tmp_path / 'h5' / 'ticks'}" in said) == short, said
    assert read_tree(tmp_path / "ticks") == LEGACY  # moved again where it was short
    assert sorted(os.listdir(tmp_path)) == ["h5", "ticks"] and os.listdir(tmp_path / "h5") == []


@pytest.mark.parametrize("first_kill", range(1, 12))
def test_a_repair_killed_at_any_step_is_repaired_by_the_next_start_up(wiring, tmp_path,
                                                                      first_kill):
    run, _ = wiring
    second = 0
    while True:
        second += 1
        assert second < 300
        root, h5 = same_fs_bundle(tmp_path / f"{first_kill}-{second}", old=True)
        if not start_up_killed_at(root, first_kill):
            pytest.skip("the move has fewer steps")
        killed = start_up_killed_at(root, second)
        run(RUN_TYPE.BACKTEST, "1d", root=root)
        assert_moved_once(root, h5)
        if not killed:
            break


# --- read-only folders ---------------------------------------------------------------------
# The start-ups below run without the capabilities with which root ignores file modes, so a
# read-only folder refuses them as it refuses its owner.

def bundle_with_legacy(tmp_path, request, file_systems):
    """A bundle whose legacy folder holds LEGACY, with an old tick folder; h5 on the root's file
    system or on another one (reached through a link). Returns (root, the h5 folder)."""
    root = tmp_path / "bundle"
    if file_systems == "one":
        h5 = root / "h5"
    else:
        h5 = request.getfixturevalue("other_file_system") / "h5"
    make_tree(h5, {"minbar/X.h5": "x", **{f"ticks/{k}": v for k, v in LEGACY.items()}})
    make_tree(root / "ticks", {"A.h5": "old"})
    if file_systems != "one":
        (root / "h5").symlink_to(h5, target_is_directory=True)
    return root, h5


@pytest.mark.parametrize("read_only_folders", [["."], ["sub", "sub/deeper"],
                                               [".", "sub", "sub/deeper"]],
                         ids=["the folder", "its sub-folders", "all its folders"])
@pytest.mark.parametrize("file_systems", ["one", "two"])
def test_a_read_only_legacy_folder_is_moved_with_its_modes(tmp_path, request, modes_given_back,
                                                           file_systems, read_only_folders):
    root, h5 = bundle_with_legacy(tmp_path, request, file_systems)
    modes_given_back(tmp_path)
    modes_given_back(h5)
    for rel in sorted(read_only_folders, reverse=True):
        read_only(h5 / "ticks" / rel)
    modes = tree_modes(h5 / "ticks", [".", "sub", "sub/deeper"])
    outcome, log = start_up_in_child(root, "--unprivileged")
    assert outcome == "passed" and not log
    assert read_tree(root / "ticks") == LEGACY
    assert tree_modes(root / "ticks", modes) == modes  # the legacy modes, given back
    assert sorted(os.listdir(root)) == ["h5", "ticks"]
    assert os.listdir(h5) == ["minbar"]


def assert_left_as_it_was(root, h5, said, named):
    """The bundle made by bundle_with_legacy is as it was, and the warning names the path
    `named` (relative to the root) as what the move could not change."""
    assert f"{root / named}," in said, said
    assert read_tree(root / "ticks") == {"A.h5": "old"}
    assert read_tree(h5 / "ticks") == LEGACY
    assert sorted(os.listdir(root)) == ["h5", "ticks"]
    assert sorted(os.listdir(h5)) == ["minbar", "ticks"]


# Bundles in which this process cannot make the move: (what is made read-only, the path the
# warning names).
CANNOT_MOVE = {
    "the bundle root": (lambda root, h5: read_only(root), "."),
    "the h5 folder": (lambda root, h5: read_only(h5), "h5"),
    "the legacy folder, another user's": (lambda root, h5: other_users(h5 / "ticks"), "h5/ticks"),
    # copied, then deleted: a sub-folder that cannot be emptied would stay behind
    "a legacy sub-folder, another user's": (lambda root, h5: other_users(h5 / "ticks" / "sub"),
                                            "h5/ticks/sub"),
    "the old tick folder, another user's": (lambda root, h5: other_users(root / "ticks"), "ticks"),
}


@pytest.mark.parametrize("cause", list(CANNOT_MOVE))
def test_a_move_that_cannot_be_made_leaves_the_bundle_as_it_was_with_a_warning(
        tmp_path, request, modes_given_back, cause):
    root, h5 = bundle_with_legacy(tmp_path, request, "two")
    modes_given_back(tmp_path)
    modes_given_back(h5)
    make_read_only, named = CANNOT_MOVE[cause]
    make_read_only(root, h5)
    for _ in range(2):  # each start-up leaves the bundle as it was
        outcome, log = start_up_in_child(root, "--unprivileged")
        assert outcome == "passed"
        [(level, said)] = log
        assert level == "warning" and "was not moved" in said
        assert_left_as_it_was(root, h5, said, named)


@pytest.fixture
def read_only_mount(tmp_path):
    """Mounts a folder again, read-only, at another path (needs root); returns a function
    mount(folder) -> the read-only path."""
    mounted = []

    def mount(folder):
        target = folder.with_name(folder.name + "-read-only")
        target.mkdir()
        for command in (["mount", "--bind", str(folder), str(target)],
                        ["mount", "-o", "remount,ro,bind", str(target)]):
            if subprocess.run(command, capture_output=True, timeout=WAIT).returncode != 0:
                pytest.skip("no read-only mount: mounting needs root")
            if command[1] == "--bind":
                mounted.append(target)
        return target

    yield mount
    for target in mounted:
        subprocess.run(["umount", str(target)], check=True, timeout=WAIT)


def all_read_only(root, make_read_only):
    for folder, _, _ in sorted(os.walk(root), reverse=True):
        make_read_only(pathlib.Path(folder))


# A move killed after its switch left the old folder set aside, or a delete half done, in a
# work folder: (what the work folder holds, how the bundle is then made, whether it all goes).
LEFTOVERS = {
    "read-only bundle, old folder set aside":
        ({"replaced/A.h5": "old", "replaced/deep/B.h5": "b"}, "read-only", False),
    "read-only mount, old folder set aside":
        ({"replaced/A.h5": "old", "replaced/deep/B.h5": "b"}, "read-only mount", False),
    "a read-only sub-folder of a half-deleted folder":
        ({"discarded/deep/B.h5": "b"}, "deep read-only", True),
    "another user's read-only sub-folder of a half-deleted folder":
        ({"discarded/deep/B.h5": "b"}, "deep another user's", False),
}


@pytest.mark.parametrize("case", list(LEFTOVERS))
def test_leftovers_that_cannot_be_removed_are_said_once_and_the_start_up_goes_on(
        tmp_path, modes_given_back, read_only_mount, case):
    leftover, made, removable = LEFTOVERS[case]
    root = tmp_path / "bundle"
    make_tree(root, {"ticks/A.h5": "a", "h5/minbar/X.h5": "x",
                     **{f".ticks-migrating-x/{k}": v for k, v in leftover.items()}})
    modes_given_back(tmp_path)
    if made == "read-only":
        all_read_only(root, read_only)
    elif made == "read-only mount":
        root = read_only_mount(root)
    else:
        (read_only if made == "deep read-only" else other_users)(
            root / ".ticks-migrating-x" / "discarded" / "deep")
    for _ in range(1 if removable else 2):  # a start-up that cannot remove them still starts
        outcome, log = start_up_in_child(root, "--unprivileged")
        assert outcome == "passed"
        [(level, said)] = log
        assert level == "warning"
        assert ("could not be removed" in said) != removable, said
        assert ("was removed" in said) == removable, said
    assert read_tree(root / "ticks") == {"A.h5": "a"}
    assert os.path.lexists(root / ".ticks-migrating-x") != removable


@pytest.mark.parametrize("file_systems", ["one", "two"])
def test_an_old_tick_folder_that_cannot_all_be_deleted_after_the_switch_is_a_warning(
        tmp_path, request, modes_given_back, file_systems):
    root, h5 = bundle_with_legacy(tmp_path, request, file_systems)
    make_tree(root / "ticks", {"deep/B.h5": "b"})
    modes_given_back(tmp_path)
    modes_given_back(h5)
    other_users(root / "ticks" / "deep")
    for _ in range(2):  # the start-up that moves, then the one that finds the remainder
        outcome, log = start_up_in_child(root, "--unprivileged")
        assert outcome == "passed"
        [work] = hidden_entries(root)
        [(level, said)] = log
        assert level == "warning" and f"{work}" in said and "not all removed" in said, said
        assert read_tree(root / "ticks") == LEGACY
        assert list(read_tree(pathlib.Path(work)).values()) == ["b"]  # only what could not go
        assert os.listdir(h5) == ["minbar"]


@pytest.mark.parametrize("file_systems", ["one", "two"])
def test_a_work_folder_that_cannot_be_removed_after_the_switch_is_a_warning(
        wiring, tmp_path, request, monkeypatch, told, file_systems):
    root, h5 = bundle_with_legacy(tmp_path, request, file_systems)
    run, _ = wiring
    real_rmdir = refuse_rmdir_of_work_folders(monkeypatch)
    run(RUN_TYPE.BACKTEST, "1d", root=root)
    [work] = hidden_entries(root)
    [said] = user_lines(told)
    assert f"{work}" in said and "was not removed" in said and "Device or resource busy" in said, said
    assert read_tree(root / "ticks") == LEGACY and os.listdir(h5) == ["minbar"]
    monkeypatch.setattr(os, "rmdir", real_rmdir)
    told.clear()
    run(RUN_TYPE.BACKTEST, "1d", root=root)  # the next one removes it as leftovers
    assert hidden_entries(root) == [] and read_tree(root / "ticks") == LEGACY
    assert [m for m in user_lines(told, "info") + user_lines(told) if "removed" in m]


def killed_past_the_switch(tmp_path, other):
    """A bundle whose legacy folder, on another file system, was copied and switched in by a
    start-up killed before it deleted that folder; returns (root, h5 folder)."""
    step = 0
    while True:
        step += 1
        assert step < 300, "no kill fell between the switch and the legacy folder's deletion"
        root, h5 = tmp_path / f"run{step}" / "bundle", other / f"run{step}" / "h5"
        make_tree(h5, {"minbar/X.h5": "x", **{f"ticks/{k}": v for k, v in LEGACY.items()}})
        make_tree(root, {"ticks/A.h5": "old"})
        (root / "h5").symlink_to(h5, target_is_directory=True)
        assert start_up_killed_at(root, step)
        if read_tree(root / "ticks") == LEGACY and read_tree(h5 / "ticks") == LEGACY:
            return root, h5


@pytest.mark.parametrize("made", ["read-only", "read-only mount"])
def test_a_read_only_bundle_after_a_move_killed_past_its_switch_is_told_one_thing(
        tmp_path, other_file_system, modes_given_back, read_only_mount, made):
    root, h5 = killed_past_the_switch(tmp_path, other_file_system)
    modes_given_back(tmp_path)
    if made == "read-only":
        all_read_only(root, read_only)
    else:
        root = read_only_mount(root)
    for _ in range(2):
        outcome, log = start_up_in_child(root, "--unprivileged")
        assert outcome == "passed"
        [(level, said)] = log
        assert level == "warning" and "interrupted" in said, said
        assert f"{root / 'h5' / 'ticks'} is still in place" in said, said
        assert "was not moved" in said and "moved again" not in said, said
        assert read_tree(root / "ticks") == LEGACY
        assert read_tree(h5 / "ticks") == LEGACY


# A work folder of another user's interrupted move: (what it holds, what the bundle holds beside
# it, <root>/ticks after the start-up). A legacy folder beside it stays for the owner's repair.
UNREADABLE_WORK = {
    "the legacy folder brought in":
        ({"ticks/A.h5": "new"}, {"ticks/A.h5": "old"}, {"A.h5": "old"}),
    "the legacy folder brought in, the old one set aside":
        ({"ticks/A.h5": "new", "replaced/A.h5": "old"}, {}, None),
    "a partial copy, the legacy folder still in h5":
        ({"copying/A.h5": "new"}, {"h5/ticks/A.h5": "new", "ticks/A.h5": "old"}, {"A.h5": "old"}),
}


# 0700 as every work folder is made, or opened for others to read: (its mode, why it is left).
@pytest.mark.parametrize("mode, why", [(0o700, "cannot look inside it"),
                                       (0o755, "may not change it")], ids=["0700", "0755"])
@pytest.mark.parametrize("case", list(UNREADABLE_WORK))
def test_a_work_folder_this_process_cannot_read_is_left_for_the_user(tmp_path, modes_given_back,
                                                                     case, mode, why):
    held, beside, after = UNREADABLE_WORK[case]
    root = tmp_path / "bundle"
    work = root / ".ticks-migrating-x"
    make_tree(root, {"h5/minbar/X.h5": "x", **beside,
                     **{f"{work.name}/{k}": v for k, v in held.items()}})
    modes_given_back(tmp_path)
    other_users(work)
    os.chmod(work, mode)
    for _ in range(2):  # it is said again while it stands
        outcome, log = start_up_in_child(root, "--unprivileged")
        assert outcome == "passed"
        [(level, said)] = log
        assert level == "warning" and f"{work} was left as it is: this process {why}" in said, said
        assert "interrupted" in said and "by hand" in said and "removed" not in said, said
        assert read_tree(work) == held  # nothing deleted from it
        assert read_tree(root / "ticks") == after
        assert sorted(os.listdir(root)) == [work.name, "h5"] + (["ticks"] if after else [])
        assert read_tree(root / "h5") == {"minbar/X.h5": "x", **{
            k[3:]: v for k, v in beside.items() if k.startswith("h5/")}}


# A folder of the bundle this process may enter but not list (another user's, made 0711), with
# what an earlier move may have left in it: (the folder, that leftover, whether it may hide the
# moved ticks).
UNLISTED = {
    "the bundle root": (".", ".ticks-migrating-x/ticks/A.h5", True),
    "the h5 folder": ("h5", ".ticks-migrated-x/ticks/A.h5", False),
}


@pytest.mark.parametrize("legacy", [False, True], ids=["nothing to move", "a legacy folder"])
@pytest.mark.parametrize("case", list(UNLISTED))
def test_what_a_folder_that_cannot_be_listed_hides_is_no_work(tmp_path, modes_given_back, case,
                                                               legacy):
    unlisted, leftover, may_hide_ticks = UNLISTED[case]
    root = tmp_path / "bundle"
    bundle = {"ticks/A.h5": "old", "h5/minbar/X.h5": "x", f"{unlisted}/{leftover}": "unseen",
              **({"h5/ticks/A.h5": "new"} if legacy else {})}
    make_tree(root, bundle)
    modes_given_back(tmp_path)
    other_users(root / unlisted)
    os.chmod(root / unlisted, 0o711)
    for _ in range(2):  # each start-up starts and leaves the bundle as it was
        outcome, log = start_up_in_child(root, "--unprivileged")
        assert outcome == "passed"
        if legacy:
            [(level, said)] = log
            assert level == "warning" and "was not moved" in said, said
            assert f"{root / unlisted}," in said, said
        elif may_hide_ticks:  # an interrupted move may have taken the legacy folder there
            [(level, said)] = log
            assert level == "warning" and f"cannot list {root}," in said, said
            assert "interrupted" in said and f"{root / 'ticks'} is used as it stands" in said
        else:
            assert not log
        assert read_tree(root) == {os.path.normpath(k): v for k, v in bundle.items()}


# --- calls and values of the wrong kind ------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda mod: mod.start_up(),
    lambda mod: mod.start_up(None),
    lambda mod: mod.start_up(None, None, None),
    lambda mod: mod.start_up(env=None, mod_config=None, extra=1),
    lambda mod: mod.tear_down(),
    lambda mod: mod.tear_down(True, None, None),
    lambda mod: OrbistoDataMod(1),
], ids=["none", "one", "three", "unknown keyword", "tear_down none", "tear_down three", "init"])
def test_a_wrong_call_raises_the_hosts_own_type_error(call):
    with pytest.raises(TypeError) as raised:
        call(OrbistoDataMod())
    text = str(raised.value)
    assert "argument" in text and "incompatible" not in text and "Invoked with" not in text


@pytest.mark.parametrize("path", [None, 42, b"/tmp"])
def test_a_bundle_path_of_the_wrong_kind_raises_pythons_own_error(make_env, path):
    env = make_env({"base": {"data_bundle_path": path, "run_type": RUN_TYPE.BACKTEST}})
    with pytest.raises(TypeError) as raised:
        OrbistoDataMod().start_up(env, types.SimpleNamespace())
    assert "cast" not in str(raised.value) and "C++" not in str(raised.value)


def test_a_bundle_path_that_is_not_utf_8_is_moved_and_repaired(wiring, tmp_path, told):
    run, _ = wiring
    root = tmp_path / os.fsdecode(b"b\xfcndel")
    make_tree(root, {"h5/ticks/A.h5": "a", "ticks/A.h5": "old"})
    (root / ".ticks-migrating-x").mkdir()
    # as a kill right after the legacy folder was brought in leaves it
    (root / "h5" / "ticks").rename(root / ".ticks-migrating-x" / "ticks")
    run(RUN_TYPE.BACKTEST, "1d", root=root)
    assert read_tree(root / "ticks") == {"A.h5": "a"}
    [said] = [m for m in user_lines(told) if "interrupted" in m]
    assert str(root / "ticks") in said

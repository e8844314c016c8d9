"""The tick-folder move at start-up over links between the two folders, a failed restore, and a
process killed at any step of the move (or of the start-up that repairs it)."""

import errno
import os
import subprocess
import sys
import types

import pytest
from vantor.const import RUN_TYPE

from test_mod import (LEGACY, make_tree, other_file_system, read_tree, split_bundle,  # noqa: F401
                      wiring)
from vantor_mod_orbisto_data.mod import OrbistoDataMod

@pytest.fixture
def told(monkeypatch):
    """The lines the start-up logs to the user, as (level, message), kept off the logging
    module so that a path that is not UTF-8 stays out of the test reports."""
    import vantor.utils.logger

    lines = []

    class UserLog:
        def __getattr__(self, level):
            def log(message, *args, **kwargs):
                text = str(message).format(*args, **kwargs) if args or kwargs else message
                lines.append((level, text))
            return log

    monkeypatch.setattr(vantor.utils.logger, "user_system_log", UserLog())
    return lines


def user_lines(told, level="warning"):
    return [m for lv, m in told if lv == level]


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


# --- a process killed in the middle -------------------------------------------------------

# Runs the start-up in a child process whose file-system calls are counted; the call numbered
# argv[2] kills the process (SIGKILL) before it acts. The configuration has no run type, so a
# start-up that gets past the move ends with an AttributeError naming it.
KILLER = r"""
import os, shutil, signal, sys, tempfile, types
from vantor_mod_orbisto_data.mod import OrbistoDataMod

root, kill_at = sys.argv[1], int(sys.argv[2])
calls = 0


def counted(module, name):
    real = getattr(module, name)

    def step(*args, **kwargs):
        global calls
        calls += 1
        if calls == kill_at:
            os.kill(os.getpid(), signal.SIGKILL)
        return real(*args, **kwargs)

    setattr(module, name, step)


for module, name in [(os, "rename"), (os, "symlink"), (os, "unlink"), (os, "rmdir"), (os, "mkdir"),
                     (os, "makedirs"), (shutil, "copy2"), (shutil, "rmtree"), (tempfile, "mkdtemp")]:
    counted(module, name)
base = types.SimpleNamespace(data_bundle_path=root)
OrbistoDataMod().start_up(types.SimpleNamespace(config=types.SimpleNamespace(base=base)), None)
"""


def start_up_killed_at(root, step):
    """True when the child was killed at `step`, False when it got past the move."""
    done = subprocess.run([sys.executable, "-c", KILLER, str(root), str(step)], capture_output=True,
                          text=True, timeout=60, cwd=root.parent,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    if done.returncode == -9:
        return True
    assert done.returncode == 1 and "run_type" in done.stderr, done.stderr
    return False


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
}


@pytest.fixture(params=list(CRASH_BUNDLES))
def crash_bundle(request, tmp_path):
    """Makes a fresh bundle with a legacy folder on each call; returns its (root, h5 folder)."""
    counter = iter(range(10_000))

    if CRASH_BUNDLES[request.param] == "split":
        other = request.getfixturevalue("other_file_system")

        def make():
            n = next(counter)
            base, far = tmp_path / f"run{n}", other / f"run{n}"
            root, h5 = base / "bundle", far / "h5"
            root.mkdir(parents=True)
            make_tree(h5, {"minbar/X.h5": "x", **{f"ticks/{k}": v for k, v in LEGACY.items()}})
            (h5 / "ticks" / "latest").symlink_to("A.h5")
            make_tree(root / "ticks", {"A.h5": "old", "Z.h5": "stale"})
            (root / "h5").symlink_to(h5, target_is_directory=True)
            return root, h5
        return make

    return lambda: CRASH_BUNDLES[request.param](tmp_path / f"run{next(counter)}", None)


def assert_moved_once(root, h5):
    ticks = read_tree(root / "ticks")
    assert {k: v for k, v in ticks.items() if k != "latest"} == LEGACY
    assert sorted(os.listdir(root)) == ["h5", "ticks"]
    assert os.listdir(h5) == ["minbar"] and read_tree(h5) == {"minbar/X.h5": "x"}


def test_a_start_up_killed_at_any_step_of_the_move_is_repaired_by_the_next(wiring, crash_bundle,
                                                                          told):
    run, _ = wiring
    step = 0
    while True:
        step += 1
        assert step < 300, "the move never ended"
        root, h5 = crash_bundle()
        killed = start_up_killed_at(root, step)
        leftovers = hidden_entries(root, h5)
        told.clear()
        run(RUN_TYPE.BACKTEST, "1d", root=root)
        assert_moved_once(root, h5)
        said = [m for m in user_lines(told) if "interrupted" in m]
        assert len(said) == (1 if leftovers else 0), (step, leftovers, said)
        if not killed:
            break
    assert step > 5  # the kills did reach into the move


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

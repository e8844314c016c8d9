"""The tick-folder move in shared and unusual bundles: another user's interrupted move, shared
folders with the sticky bit, a bundle in the lower layer of an overlay mount (a container image),
and what the user is told in a few small cases."""

import errno
import os
import pwd
import subprocess

import pytest
from vantor.const import RUN_TYPE

from test_mod import LEGACY, make_tree, other_file_system, read_tree, wiring  # noqa: F401
from test_tick_folder import (WAIT, WORK_PREFIXES, assert_left_as_it_was,  # noqa: F401
                              assert_moved_once, bundle_with_legacy, crash_bundle, hidden_entries,
                              modes_given_back, refuse_rmdir_of_work_folders, start_up_in_child,
                              start_ups_killed_at_each_step, user_lines)

WORK_PREFIX = ".ticks-migrating-"  # an earlier build's, as an image may hold


def another_user():
    if os.geteuid() != 0:
        pytest.skip("handing folders to another user needs root")
    return pwd.getpwnam("nobody").pw_uid


def hand_over(top, uid):
    """Gives a folder and everything below it (links themselves) to the user `uid`."""
    for folder, folders, files in os.walk(top):
        os.lchown(folder, uid, -1)
        for name in folders + files:
            os.lchown(os.path.join(folder, name), uid, -1)


def tick_folders(root, h5):
    return read_tree(root / "ticks"), read_tree(h5 / "ticks"), os.path.lexists(h5 / "ticks")


# --- another user's interrupted move ---------------------------------------------------------

@pytest.mark.parametrize("crash_bundle", ["one file system, old folder",
                                          "two file systems, old folder"], indirect=True)
def test_another_users_interrupted_move_is_left_for_its_owner_to_repair(crash_bundle):
    # A move killed at each step; a user who cannot look into its work folder (0700, the
    # owner's) starts up; then the owner's start-up repairs it as if no one had come between.
    nobody = another_user()
    left_work = []  # the kill points that left a work folder
    for step, root, h5, options in start_ups_killed_at_each_step(crash_bundle):
        works = [w for w in hidden_entries(root) if os.path.basename(w).startswith(WORK_PREFIXES)]
        if works:
            left_work.append(step)
            for work in works:
                hand_over(work, nobody)
            before = tick_folders(root, h5)
            outcome, log = start_up_in_child(root, "--unprivileged")
            assert outcome == "passed"
            [(level, said)] = log
            assert level == "warning" and f"{works[0]} was left as it is" in said, (step, said)
            assert tick_folders(root, h5) == before, (step, said)  # nothing moved beside it
            if before[2]:  # the legacy folder stands: left for that move's owner
                assert f"{root / 'h5' / 'ticks'} was not moved" in said, (step, said)
            for work in works:
                hand_over(work, 0)
        outcome, log = start_up_in_child(root, *options)
        assert outcome == "passed"
        assert not [m for _, m in log if "by hand" in m], (step, log)
        assert_moved_once(root, h5)
    # Every kill from the one just after the work folder was made to the last one left it.
    assert left_work and left_work == list(range(left_work[0], step)), (left_work, step)


# --- shared folders with the sticky bit -------------------------------------------------------

def share(path, uid, mode):
    os.lchown(path, uid, -1)
    os.chmod(path, mode)


# A bundle with a shared folder (sticky bit) whose entries are another user's: (the file systems,
# the shared folder and that user's entries in it, made under (root, h5), whether the start-up
# may act as any owner, the entry the warning names or None when the move is made).
SHARED = {
    "the root, the old tick folder another user's":
        ("one", lambda root, h5, uid: (share(root, uid, 0o1777), share(root / "ticks", uid, 0o777)),
         False, "ticks"),
    "h5, the legacy folder another user's":
        ("one", lambda root, h5, uid: (share(h5, uid, 0o1777), share(h5 / "ticks", uid, 0o777)),
         False, "h5/ticks"),
    "h5 on another file system, the legacy folder another user's":
        ("two", lambda root, h5, uid: (share(h5, uid, 0o1777), share(h5 / "ticks", uid, 0o777)),
         False, "h5/ticks"),
    "a legacy sub-folder on another file system, a file in it another user's":
        ("two", lambda root, h5, uid: (share(h5 / "ticks" / "sub", uid, 0o1777),
                                       share(h5 / "ticks" / "sub" / "B.h5", uid, 0o666)),
         False, "h5/ticks/sub/B.h5"),
    "the root, its entries this process's own":
        ("one", lambda root, h5, uid: share(root, uid, 0o1777), False, None),
    "the root, by a process that may act as any owner":
        ("one", lambda root, h5, uid: (share(root, uid, 0o1777), share(root / "ticks", uid, 0o777)),
         True, None),
}


@pytest.mark.parametrize("case", list(SHARED))
def test_a_shared_folder_whose_entries_are_another_users_leaves_the_bundle_as_it_is(
        tmp_path, request, modes_given_back, case):
    file_systems, make, privileged, named = SHARED[case]
    nobody = another_user()
    root, h5 = bundle_with_legacy(tmp_path, request, file_systems)
    modes_given_back(tmp_path)
    modes_given_back(h5)
    make(root, h5, nobody)
    outcome, log = start_up_in_child(root, *([] if privileged else ["--unprivileged"]))
    assert outcome == "passed"
    if named is None:
        assert not log
        assert read_tree(root / "ticks") == LEGACY and os.listdir(h5) == ["minbar"]
        return
    [(level, said)] = log
    assert level == "warning" and "was not moved" in said and "sticky" in said, said
    assert_left_as_it_was(root, h5, said, named)


# --- a bundle in the lower layer of an overlay mount -----------------------------------------

@pytest.fixture
def overlay(tmp_path):
    """Mounts an overlay whose lower layer is a given folder, as a container sees its image
    (needs root); returns a function mount(lower) -> the merged folder."""
    mounted = []

    def mount(lower):
        layers = tmp_path / "layers"
        for name in ("upper", "work", "merged"):
            (layers / name).mkdir(parents=True)
        options = f"lowerdir={lower},upperdir={layers / 'upper'},workdir={layers / 'work'}"
        done = subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options,
                               str(layers / "merged")], capture_output=True, timeout=WAIT)
        if done.returncode != 0:
            pytest.skip(f"no overlay mount: {done.stderr!r}")
        mounted.append(layers / "merged")
        return layers / "merged"

    yield mount
    for target in mounted:
        subprocess.run(["umount", str(target)], check=True, timeout=WAIT)


LEGACY_IN_H5 = {f"h5/ticks/{k}": v for k, v in LEGACY.items()}
INTERRUPTED = {f"{WORK_PREFIX}x/ticks/{k}": v for k, v in LEGACY.items()}  # brought in, no switch

# A container image's bundle: (what it holds besides h5/minbar, the path the warning names,
# whether the legacy folder is copied into place).
IMAGES = {
    "a legacy and an old tick folder": ({**LEGACY_IN_H5, "ticks/A.h5": "old"}, "h5/ticks", False),
    "a legacy folder alone": (LEGACY_IN_H5, "h5/ticks", True),
    "an interrupted move and an old tick folder":
        ({**INTERRUPTED, "ticks/A.h5": "old"}, f"{WORK_PREFIX}x", False),
    "an interrupted move alone": (INTERRUPTED, f"{WORK_PREFIX}x", False),
    "an interrupted move whose old tick folder was set aside":
        ({f"{WORK_PREFIX}x/replaced/A.h5": "old"}, f"{WORK_PREFIX}x", False),
    "the same, the legacy folder in place":
        ({**LEGACY_IN_H5, f"{WORK_PREFIX}x/replaced/A.h5": "old"}, f"{WORK_PREFIX}x", False),
}


@pytest.mark.parametrize("image_holds", list(IMAGES))
def test_a_bundle_in_an_overlays_lower_layer_starts_up_and_loses_nothing(tmp_path, overlay,
                                                                         image_holds):
    held, named, copied = IMAGES[image_holds]
    image = tmp_path / "image"
    make_tree(image, {"h5/minbar/X.h5": "x", **held})
    root = overlay(image)
    before = read_tree(root)
    for _ in range(2):  # a folder of the image cannot be renamed, now or later
        outcome, log = start_up_in_child(root)
        assert outcome == "passed"
        [(level, said)] = log
        assert level == "warning" and os.strerror(errno.EXDEV) in said, said
        assert str(root / named) in said, said
        if copied:  # into place; the image's folder stays
            assert read_tree(root) == {**before, **{f"ticks/{k}": v for k, v in LEGACY.items()}}
            assert not hidden_entries(root, root / "h5")
        else:
            assert read_tree(root) == before
            assert sorted(os.listdir(root)) == sorted(os.listdir(image))
    assert read_tree(image) == before  # the image itself is never written


# --- what the user is told ---------------------------------------------------------------------

def test_an_empty_bundle_path_is_named_as_given_and_as_resolved(wiring, tmp_path, monkeypatch,
                                                                 told):
    run, _ = wiring
    make_tree(tmp_path, {"h5/ticks/A.h5": "new", "ticks/A.h5": "old"})
    monkeypatch.chdir(tmp_path)
    run(RUN_TYPE.BACKTEST, "1d", root="")
    [said] = user_lines(told)
    assert "''" in said and f"{os.path.realpath(tmp_path)})" in said, said
    assert read_tree(tmp_path / "ticks") == {"A.h5": "old"}


def test_what_a_failed_clean_up_left_is_named_so_by_the_next_start_up(wiring, tmp_path,
                                                                      monkeypatch, told):
    run, _ = wiring
    make_tree(tmp_path, {"h5/ticks/A.h5": "new", "ticks/A.h5": "old"})
    real_rmdir = refuse_rmdir_of_work_folders(monkeypatch)
    run(RUN_TYPE.BACKTEST, "1d")
    [work] = hidden_entries(tmp_path)
    monkeypatch.setattr(os, "rmdir", real_rmdir)
    told.clear()
    run(RUN_TYPE.BACKTEST, "1d")
    [said] = [m for _, m in told]
    assert "the clean-up of an earlier tick-folder move could not remove" in said, said
    assert f"{work} was removed" in said and not hidden_entries(tmp_path)

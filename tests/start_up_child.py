"""A plug-in start-up over a bundle, run as a child process by the tick-folder tests.

    python start_up_child.py ROOT [--kill-at N] [--unprivileged] [--wait] [--pause-after N]
                                  [--copy-pause SECONDS] [--hold-lock] [--lose-after N]
                                  [--run-beside exec|fork]
                                  [--pause-before-rename NAME]

--kill-at N      the N-th counted file-system call kills the process (SIGKILL) before it acts
--unprivileged   runs without the capabilities that let root ignore file modes and owners, so a
                 read-only folder refuses root as it refuses its owner
--wait           waits for a line on stdin before starting up
--pause-after N  after copying N files, prints ["paused"] and waits for a line on stdin
--copy-pause S   pauses S seconds before each file copied (a slow disk)
--lose-after N   deletes the N-th file copied as soon as it is copied, as a clean-up script
                 that empties the move's work folder would
--pause-before-rename NAME
                 before the first rename of an entry named NAME (of the work folder's "copying":
                 right after the copy's check), prints ["paused"] and waits for a line on stdin
--hold-lock      takes an exclusive lock on ROOT itself before starting up, as calling code that
                 serialises its jobs on the bundle would
--run-beside K   runs the start-up in a thread, and once its copy pauses (--pause-after) starts
                 another run of ROOT as a child process, as a runner of parallel backtests would:
                 "exec" runs this script anew, "fork" a forked copy of this process; prints
                 ["beside", pid] when it started and ["beside ended", exit status] when it ended
                 (1: got past the move; 2: failed before)

Every line the start-up logs to the user is printed as ["log", level, message] when it is logged.
The configuration has no run type, so a start-up that gets past the tick-folder move ends with
an AttributeError naming it (exit status 1). Waits on stdin end when the parent closes it.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import types
import warnings

PAUSED = threading.Event()  # set when the copy pauses (--pause-after)
REAL_COPY2 = shutil.copy2

# Linux capabilities that override file modes and ownership checks.
CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER = 1, 2, 3
CAPABILITY_VERSION_3 = 0x20080522


def say(*item):
    print(json.dumps(item), flush=True)


def drop_privileges():
    """Takes from this process (effective and permitted sets) the capabilities with which root
    ignores file modes, as a user owning the bundle would run; os.access then judges as the
    kernel does."""
    if os.geteuid() != 0:
        return

    class Header(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

    class Data(ctypes.Structure):
        _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                    ("inheritable", ctypes.c_uint32)]

    libc = ctypes.CDLL(None, use_errno=True)
    header, data = Header(CAPABILITY_VERSION_3, 0), (Data * 2)()
    if libc.capget(ctypes.byref(header), data) != 0:
        raise OSError(ctypes.get_errno(), "capget")
    dropped = ~((1 << CAP_DAC_OVERRIDE) | (1 << CAP_DAC_READ_SEARCH) | (1 << CAP_FOWNER))
    data[0].effective &= dropped
    data[0].permitted &= dropped
    if libc.capset(ctypes.byref(header), data) != 0:
        raise OSError(ctypes.get_errno(), "capset")


def count_calls(kill_at):
    calls = 0

    def counted(module, name):
        real = getattr(module, name)

        def step(*args, **kwargs):
            nonlocal calls
            calls += 1
            if calls == kill_at:
                os.kill(os.getpid(), signal.SIGKILL)
            return real(*args, **kwargs)

        setattr(module, name, step)

    import fcntl

    for module, name in [(os, "rename"), (os, "symlink"), (os, "unlink"), (os, "rmdir"),
                         (os, "mkdir"), (os, "makedirs"), (os, "chmod"), (shutil, "copy2"),
                         (shutil, "rmtree"), (tempfile, "mkdtemp"), (fcntl, "flock")]:
        counted(module, name)


def shape_copy(pause_after, copy_pause, lose_after):
    real, unlink, copied = shutil.copy2, os.unlink, 0

    def copy2(*args, **kwargs):
        nonlocal copied
        if copied == pause_after:
            say("paused")
            PAUSED.set()
            sys.stdin.readline()
        if copy_pause:
            time.sleep(copy_pause)
        copied += 1
        made = real(*args, **kwargs)
        if copied == lose_after:
            unlink(made)
        return made

    shutil.copy2 = copy2


def got_past_the_move(start_up):
    """Runs a start-up: 1 when it got past the move (the missing run type), else 2."""
    try:
        start_up()
    except AttributeError as e:
        return 1 if "run_type" in str(e) else 2
    except BaseException:
        return 2
    return 2


def run_beside(kind, root, start_up):
    """The start-up in a thread of this process and, while its copy pauses, another run of the
    bundle as a child process; ends as the start-up did."""
    errors = []

    def own():
        try:
            start_up()
        except BaseException as e:
            errors.append(e)

    thread = threading.Thread(target=own, daemon=True)
    thread.start()
    if not PAUSED.wait(60):
        raise SystemExit("the copy never paused")
    if kind == "fork":
        with warnings.catch_warnings():  # this process has threads: the child uses none of them
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:  # the child's copy does not pause
            shutil.copy2 = REAL_COPY2
            os._exit(got_past_the_move(start_up))
    else:
        pid = subprocess.Popen([sys.executable, __file__, root], stdin=subprocess.DEVNULL).pid
    say("beside", pid)
    thread.join()
    _, status = os.waitpid(pid, 0)
    say("beside ended", os.waitstatus_to_exitcode(status))
    if errors:
        raise errors[0]


def pause_before_rename(name):
    real, paused = os.rename, False

    def rename(src, dst, *args, **kwargs):
        nonlocal paused
        if not paused and os.path.basename(src) == name:
            paused = True
            say("paused")
            sys.stdin.readline()
        return real(src, dst, *args, **kwargs)

    os.rename = rename


def log_to_stdout():
    import vantor.utils.logger

    class UserLog:
        def __getattr__(self, level):
            return lambda message, *args, **kwargs: say("log", level, str(message))

    vantor.utils.logger.user_system_log = UserLog()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--kill-at", type=int, default=0)
    parser.add_argument("--unprivileged", action="store_true")
    parser.add_argument("--wait", action="store_true")
    parser.add_argument("--pause-after", type=int, default=-1)
    parser.add_argument("--copy-pause", type=float, default=0.0)
    parser.add_argument("--hold-lock", action="store_true")
    parser.add_argument("--lose-after", type=int, default=0)
    parser.add_argument("--run-beside", choices=["exec", "fork"])
    parser.add_argument("--pause-before-rename", default="")
    options = parser.parse_args()

    from vantor_mod_orbisto_data.mod import OrbistoDataMod

    if options.unprivileged:
        drop_privileges()
    log_to_stdout()
    if options.pause_after >= 0 or options.copy_pause or options.lose_after:
        shape_copy(options.pause_after, options.copy_pause, options.lose_after)
    if options.pause_before_rename:
        pause_before_rename(options.pause_before_rename)
    if options.kill_at:
        count_calls(options.kill_at)
    if options.wait:
        sys.stdin.readline()
    if options.hold_lock:
        import fcntl

        fcntl.flock(os.open(options.root, os.O_RDONLY), fcntl.LOCK_EX)
    base = types.SimpleNamespace(data_bundle_path=options.root)

    def start_up():
        env = types.SimpleNamespace(config=types.SimpleNamespace(base=base))
        OrbistoDataMod().start_up(env, None)

    if options.run_beside:
        run_beside(options.run_beside, options.root, start_up)
    else:
        start_up()


if __name__ == "__main__":
    main()

"""Plug-in start-up: the tick-folder migration, the wiring table and the order of installs."""

import importlib.abc
import importlib.machinery
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import types

import pytest
from vantor.const import RUN_TYPE
from vantor.environment import Environment

from vantor_mod_orbisto_data import load_mod
from vantor_mod_orbisto_data.mod import OrbistoDataMod

PKG = "vantor_mod_orbisto_data"
URL = "redis://127.0.0.1:1/0"
FUTURE_INFO = {"RB": {"close_commission_ratio": 0.0001}}

# Every component module start-up may load, with the class it takes from it.
COMPONENTS = {
    "data_sources.bundle_source": "BundleDataSource",
    "data_sources.live_sim_source": "LiveSimSource",
    "redis_quotes": "RedisQuotes",
    "snapshot_board": "SnapshotBoard",
    "minute_board": "MinuteBoard",
    "tick_quote_board": "TickQuoteBoard",
    "tick_order_gate": "TickOrderGate",
    "bar_feed": "BarFeed",
    "tick_feed": "TickFeed",
}


class FakeComponent:
    log = None

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs
        shown = [self.log.describe(a) for a in args]
        shown += [f"{k}={self.log.describe(v)}" for k, v in kwargs.items()]
        self.log.append(f"{type(self).__name__}({', '.join(shown)})")


class FakeComponents(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Serves a fake module for each component module and logs when one is loaded."""

    def __init__(self, log):
        self.log = log

    def find_spec(self, fullname, path=None, target=None):
        short = fullname[len(PKG) + 1:] if fullname.startswith(PKG + ".") else None
        if short in COMPONENTS:
            return importlib.machinery.ModuleSpec(fullname, self)
        return None

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        short = module.__name__[len(PKG) + 1:]
        self.log.append(f"import {short}")
        cls_name = COMPONENTS[short]
        module.__dict__[cls_name] = type(cls_name, (FakeComponent,), {"log": self.log})


class RecordingEnvironment(Environment):
    """Logs every install, through which setter, in order."""

    log = None

    def set_data_source(self, data_source):
        self.log.append(f"set_data_source {self.log.describe(data_source)}")
        super().set_data_source(data_source)

    def set_price_board(self, price_board):
        self.log.append(f"set_price_board {self.log.describe(price_board)}")
        object.__setattr__(self, "_in_setter", True)
        try:
            super().set_price_board(price_board)
        finally:
            object.__setattr__(self, "_in_setter", False)

    def set_event_source(self, event_source):
        self.log.append(f"set_event_source {self.log.describe(event_source)}")
        super().set_event_source(event_source)

    def add_frontend_validator(self, validator):
        self.log.append(f"add_frontend_validator {self.log.describe(validator)}")
        super().add_frontend_validator(validator)

    def __setattr__(self, name, value):
        if name == "price_board" and value is not None and not getattr(self, "_in_setter", False):
            self.log.append(f"price_board = {self.log.describe(value)}")
        super().__setattr__(name, value)


class WiringLog(list):
    def __init__(self, env_holder):
        super().__init__()
        self.env_holder = env_holder

    def describe(self, obj):
        if obj is URL:
            return "URL"
        if obj is FUTURE_INFO:
            return "FUTURE_INFO"
        if obj is self.env_holder.get("env"):
            return "env"
        if obj is getattr(self.env_holder.get("env"), "system_log", object()):
            return "system_log"
        if isinstance(obj, FakeComponent):
            return type(obj).__name__
        return repr(obj)


@pytest.fixture
def wiring(monkeypatch, make_env, service, tmp_path):
    """Start-up over fake components: returns (run, log) where run(run_type, frequency)
    starts a fresh plug-in and log lists, in order, every component module loaded, every
    component built, every install and every API registration."""
    holder = {}
    log = WiringLog(holder)
    for short in COMPONENTS:
        monkeypatch.delitem(sys.modules, f"{PKG}.{short}", raising=False)
    monkeypatch.setattr(sys, "meta_path", [FakeComponents(log)] + sys.meta_path)
    import vantor.api

    real_register = vantor.api.register_api
    monkeypatch.setattr(vantor.api, "register_api",
                        lambda name, obj: (log.append(f"register_api {name!r}"),
                                           real_register(name, obj))[1])
    monkeypatch.setattr(RecordingEnvironment, "log", log)

    def run(run_type, frequency, root=tmp_path):
        env = make_env({"base": {"data_bundle_path": str(root), "run_type": run_type,
                                 "frequency": frequency, "future_info": FUTURE_INFO}},
                       environment_class=RecordingEnvironment)
        holder["env"] = env
        mod_config = types.SimpleNamespace(redis_url=URL, h5_minbar_path="MINBAR",
                                           h5_tick_path="TICKS", tick_type="h5")
        OrbistoDataMod().start_up(env, mod_config)
        return env

    yield run, log
    for short in COMPONENTS:  # the fakes loaded during the test go with it
        spec = getattr(sys.modules.get(f"{PKG}.{short}"), "__spec__", None)
        if isinstance(getattr(spec, "loader", None), FakeComponents):
            del sys.modules[f"{PKG}.{short}"]


LIVE = ["import data_sources.live_sim_source", "import redis_quotes", "RedisQuotes(URL)",
        "LiveSimSource(RedisQuotes, FUTURE_INFO)", "set_data_source LiveSimSource"]
BUNDLE = ["import data_sources.bundle_source",
          "BundleDataSource({path}, 'MINBAR', 'TICKS', tick_type='h5', custom_future_info=FUTURE_INFO)",
          "set_data_source BundleDataSource"]
SNAPSHOT = ["import snapshot_board", "SnapshotBoard(env)", "set_price_board SnapshotBoard"]
TICK_BOARD = ["import tick_quote_board", "import tick_order_gate", "TickQuoteBoard(RedisQuotes)",
              "price_board = TickQuoteBoard"]
FENJI = ["register_api 'fenji'"]

WIRING_TABLE = [
    (RUN_TYPE.BACKTEST, "tick",
     BUNDLE + ["import tick_quote_board", "TickQuoteBoard(None)", "price_board = TickQuoteBoard"]),
    (RUN_TYPE.BACKTEST, "1m",
     BUNDLE + ["import minute_board", "MinuteBoard()", "price_board = MinuteBoard"]),
    (RUN_TYPE.BACKTEST, "1d", BUNDLE),
    (RUN_TYPE.PAPER_TRADING, "1m",
     LIVE + SNAPSHOT + ["import bar_feed", "BarFeed(URL, system_log)", "set_event_source BarFeed"]),
    (RUN_TYPE.PAPER_TRADING, "tick",
     LIVE + TICK_BOARD + ["import tick_feed", "TickFeed(URL, system_log)", "set_event_source TickFeed",
                          "TickOrderGate(env)", "add_frontend_validator TickOrderGate"]),
    (RUN_TYPE.PAPER_TRADING, "5m", LIVE),
    (RUN_TYPE.LIVE_TRADING, "1m", LIVE + SNAPSHOT),
    (RUN_TYPE.LIVE_TRADING, "tick", LIVE + TICK_BOARD),
    (RUN_TYPE.LIVE_TRADING, "1d", LIVE),
]


@pytest.mark.parametrize("run_type, frequency, expected", WIRING_TABLE,
                         ids=[f"{r.name}-{f}" for r, f, _ in WIRING_TABLE])
def test_wiring_table(wiring, tmp_path, run_type, frequency, expected):
    run, log = wiring
    env = run(run_type, frequency)
    assert log == [line.format(path=repr(str(tmp_path))) for line in expected] + FENJI
    if frequency == "tick" and run_type is not RUN_TYPE.BACKTEST:
        # One quote store, shared by the data source and the tick board.
        assert env.price_board.args[0] is env.data_source.args[0]
    loaded = {short for short in COMPONENTS if f"{PKG}.{short}" in sys.modules}
    assert loaded == {line.split()[1] for line in log if line.startswith("import ")}


def test_fenji_is_published_unchanged(wiring):
    import lumeqc
    import vantor.api

    run, _ = wiring
    run(RUN_TYPE.BACKTEST, "1d")
    assert vantor.api.registered() == [("fenji", lumeqc.fenji)]


def test_a_failing_component_leaves_earlier_installs_and_registers_nothing(wiring, monkeypatch):
    run, log = wiring

    def broken_board(*args, **kwargs):
        raise ValueError("board failed")

    import vantor_mod_orbisto_data.snapshot_board as board_module

    monkeypatch.setattr(board_module, "SnapshotBoard", broken_board)
    with pytest.raises(ValueError, match="board failed"):
        run(RUN_TYPE.PAPER_TRADING, "1m")
    env = Environment.get_instance()
    assert type(env.data_source).__name__ == "LiveSimSource"
    assert env.price_board is None and env.event_source is None
    assert not any(line.startswith("register_api") for line in log)


def test_a_missing_configuration_key_passes_to_the_engine(make_env, tmp_path):
    env = make_env({"base": {"data_bundle_path": str(tmp_path), "run_type": RUN_TYPE.BACKTEST}})
    with pytest.raises(AttributeError):
        OrbistoDataMod().start_up(env=env, mod_config=types.SimpleNamespace())


# The same table over the real components, row by row as their modules are built.
REAL_WIRING = [
    (RUN_TYPE.BACKTEST, "tick", "BundleDataSource", "TickQuoteBoard", None, []),
    (RUN_TYPE.BACKTEST, "1m", "BundleDataSource", "MinuteBoard", None, []),
    (RUN_TYPE.BACKTEST, "1d", "BundleDataSource", None, None, []),
    (RUN_TYPE.PAPER_TRADING, "1m", "LiveSimSource", "SnapshotBoard", "BarFeed", []),
    (RUN_TYPE.PAPER_TRADING, "tick", "LiveSimSource", "TickQuoteBoard", "TickFeed", ["TickOrderGate"]),
    (RUN_TYPE.PAPER_TRADING, "5m", "LiveSimSource", None, None, []),
    (RUN_TYPE.LIVE_TRADING, "1m", "LiveSimSource", "SnapshotBoard", None, []),
    (RUN_TYPE.LIVE_TRADING, "tick", "LiveSimSource", "TickQuoteBoard", None, []),
    (RUN_TYPE.LIVE_TRADING, "1d", "LiveSimSource", None, None, []),
]
MODULE_OF = {cls: short for short, cls in COMPONENTS.items()}


@pytest.mark.parametrize("run_type, frequency, source, board, feed, validators", REAL_WIRING,
                         ids=[f"{r[0].name}-{r[1]}" for r in REAL_WIRING])
def test_wiring_with_the_real_components(make_env, service, redis_url, tmp_path, run_type,
                                         frequency, source, board, feed, validators):
    needed = [c for c in (source, board, feed, *validators) if c is not None]
    if run_type is not RUN_TYPE.BACKTEST:
        needed.append("RedisQuotes")
    missing = [c for c in needed if importlib.util.find_spec(f"{PKG}.{MODULE_OF[c]}") is None]
    if missing:
        pytest.skip(f"not built yet: {', '.join(missing)}")
    service.set_instruments([{"order_book_id": "000001.XSHE", "symbol": "PAB", "type": "CS",
                              "exchange": "XSHE", "listed_date": "1991-04-03"}])
    service.set_trading_dates(["2026-12-16", "2026-12-17"])
    env = make_env({"base": {"data_bundle_path": str(tmp_path), "run_type": run_type,
                             "frequency": frequency, "future_info": {}}})
    OrbistoDataMod().start_up(env, types.SimpleNamespace(
        redis_url=redis_url, h5_minbar_path=str(tmp_path), h5_tick_path=str(tmp_path), tick_type="h5"))
    name = lambda obj: None if obj is None else type(obj).__name__  # noqa: E731
    assert (name(env.data_source), name(env.price_board), name(env.event_source)) == (source, board, feed)
    assert [name(v) for v in env.frontend_validators] == validators
    if board == "TickQuoteBoard":
        shared = None if run_type is RUN_TYPE.BACKTEST else env.data_source._redis_quotes
        assert env.price_board._redis_quotes is shared


# --- tick-folder migration -------------------------------------------------------------

def make_tree(root, spec):
    """spec: {relative file path: content}."""
    for rel, content in spec.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)


def read_tree(root):
    if not root.exists():
        return None
    return {str(p.relative_to(root)): p.read_text() for p in sorted(root.rglob("*")) if p.is_file()}


MIGRATIONS = [
    ("legacy only",
     {"h5/ticks/A.h5": "a", "h5/ticks/sub/B.h5": "b", "h5/other.h5": "o"},
     {"h5/other.h5": "o", "ticks/A.h5": "a", "ticks/sub/B.h5": "b"}),
    ("both: the old folder is replaced whole",
     {"h5/ticks/A.h5": "new", "ticks/A.h5": "old", "ticks/Z.h5": "stale"},
     {"ticks/A.h5": "new"}),
    ("current only", {"ticks/A.h5": "a"}, {"ticks/A.h5": "a"}),
    ("neither", {"h5/minbar/X.h5": "x"}, {"h5/minbar/X.h5": "x"}),
]


@pytest.mark.parametrize("before, after", [m[1:] for m in MIGRATIONS], ids=[m[0] for m in MIGRATIONS])
@pytest.mark.parametrize("run_type", [RUN_TYPE.BACKTEST, RUN_TYPE.PAPER_TRADING])
def test_migration(wiring, tmp_path, before, after, run_type):
    run, _ = wiring
    make_tree(tmp_path, before)
    run(run_type, "1d")
    assert read_tree(tmp_path) == after
    assert (tmp_path / "h5").is_dir() == any(k.startswith("h5/") for k in before)
    assert not [p for p in os.listdir(tmp_path) if p.startswith(".ticks")]  # nothing left aside


def test_migration_never_follows_a_link_out_of_the_bundle(wiring, tmp_path):
    run, _ = wiring
    bundle, outside = tmp_path / "bundle", tmp_path / "outside"
    make_tree(bundle, {"h5/ticks/A.h5": "new"})
    make_tree(outside, {"keep.h5": "precious"})
    (bundle / "ticks").symlink_to(outside, target_is_directory=True)
    run(RUN_TYPE.BACKTEST, "1d", root=bundle)
    assert read_tree(outside) == {"keep.h5": "precious"}
    assert not (bundle / "ticks").is_symlink()
    assert read_tree(bundle / "ticks") == {"A.h5": "new"}


def fail_on_call(n, real, error=None):
    """A stand-in for `real` whose n-th call fails (1-based) and whose others pass through."""
    calls = []

    def fake(*args, **kwargs):
        calls.append(args)
        if len(calls) == n:
            raise error or OSError(28, "No space left on device")
        return real(*args, **kwargs)

    return fake


# On one file system the move is three renames: the legacy folder into a work folder, the old
# folder aside, the new one into place. Whichever fails, the bundle is as it was.
@pytest.mark.parametrize("failing_rename", [1, 2, 3], ids=["bring over", "set aside", "switch"])
def test_a_failed_migration_leaves_the_bundle_as_it_was(wiring, tmp_path, monkeypatch, failing_rename):
    run, log = wiring
    before = {"h5/ticks/A.h5": "new", "ticks/A.h5": "old", "ticks/deep/B.h5": "b"}
    make_tree(tmp_path, before)
    monkeypatch.setattr(os, "rename", fail_on_call(failing_rename, os.rename))
    with pytest.raises(OSError, match="No space left"):
        run(RUN_TYPE.BACKTEST, "1d")
    assert read_tree(tmp_path) == before
    assert sorted(os.listdir(tmp_path)) == ["h5", "ticks"]  # nothing left aside
    assert os.listdir(tmp_path / "h5") == ["ticks"]
    assert log == []  # nothing was built after the failed step


@pytest.fixture
def other_file_system(tmp_path):
    """A folder on a file system other than tmp_path's: /dev/shm when it is one, else a
    tmpfs mounted for the test (needs root)."""
    def device(path):
        return os.stat(path).st_dev

    if os.path.isdir("/dev/shm") and device("/dev/shm") != device(tmp_path):
        folder = tempfile.mkdtemp(dir="/dev/shm")
        yield pathlib.Path(folder)
        shutil.rmtree(folder)
        return
    mount_point = tmp_path / "tmpfs"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(mount_point)],
                             capture_output=True, timeout=30)
    if mounted.returncode != 0:
        pytest.skip("no second file system: /dev/shm shares tmp's and tmpfs cannot be mounted")
    yield mount_point
    subprocess.run(["umount", str(mount_point)], check=True, timeout=30)


@pytest.fixture
def split_bundle(tmp_path, other_file_system):
    """A bundle whose h5 folder is a link to a folder on another file system, as when the
    bundle's HDF5 files were put on a separate disk; returns (root, the h5 folder)."""
    root, h5 = tmp_path / "bundle", other_file_system / "h5"
    root.mkdir()
    h5.mkdir()
    (root / "h5").symlink_to(h5, target_is_directory=True)
    assert os.stat(root).st_dev != os.stat(h5).st_dev
    return root, h5


LEGACY = {"A.h5": "a", "sub/B.h5": "b", "sub/deeper/C.h5": "c"}


@pytest.mark.parametrize("old", [None, {"A.h5": "old", "Z.h5": "stale"}], ids=["no old folder", "old folder"])
def test_migration_across_file_systems(wiring, split_bundle, old):
    run, _ = wiring
    root, h5 = split_bundle
    make_tree(h5, {"minbar/X.h5": "x", **{f"ticks/{k}": v for k, v in LEGACY.items()}})
    (h5 / "ticks" / "latest").symlink_to("A.h5")  # a link inside is copied as a link
    if old:
        make_tree(root / "ticks", old)
    run(RUN_TYPE.BACKTEST, "1d", root=root)
    assert read_tree(root / "ticks") == {**LEGACY, "latest": "a"}
    assert os.readlink(root / "ticks" / "latest") == "A.h5"
    assert sorted(os.listdir(root)) == ["h5", "ticks"]
    assert os.listdir(h5) == ["minbar"]  # the legacy folder is gone, nothing left beside it
    assert read_tree(h5) == {"minbar/X.h5": "x"}


def test_a_legacy_link_across_file_systems_moves_as_a_link(wiring, split_bundle, tmp_path):
    run, _ = wiring
    root, h5 = split_bundle
    make_tree(tmp_path / "elsewhere", {"A.h5": "a"})
    (h5 / "ticks").symlink_to(tmp_path / "elsewhere", target_is_directory=True)
    run(RUN_TYPE.BACKTEST, "1d", root=root)
    assert os.readlink(root / "ticks") == str(tmp_path / "elsewhere")
    assert read_tree(tmp_path / "elsewhere") == {"A.h5": "a"}  # the target is neither copied nor moved
    assert os.listdir(h5) == [] and sorted(os.listdir(root)) == ["h5", "ticks"]


def disk_full_at_third_file(monkeypatch):
    monkeypatch.setattr(shutil, "copy2", fail_on_call(3, shutil.copy2))


def disk_full_at_once(monkeypatch):
    monkeypatch.setattr(os, "makedirs", fail_on_call(1, os.makedirs))  # the copy's first folder


def named_pipe_inside(monkeypatch):
    pass  # the tree holds one: it fails after the files beside it are copied


COPY_FAILURES = {
    "disk full half-way": (disk_full_at_third_file, "No space left"),
    "fails at once": (disk_full_at_once, "No space left"),
    "named pipe half-way": (named_pipe_inside, "named pipe"),
}


@pytest.mark.parametrize("failure", list(COPY_FAILURES))
def test_a_failed_copy_across_file_systems_leaves_the_bundle_as_it_was(wiring, split_bundle,
                                                                       monkeypatch, failure):
    run, log = wiring
    root, h5 = split_bundle
    make_tree(h5, {f"ticks/{k}": v for k, v in LEGACY.items()})
    os.mkfifo(h5 / "ticks" / "sub" / "pipe")
    make_tree(root / "ticks", {"A.h5": "old", "deep/Z.h5": "z"})
    patch, message = COPY_FAILURES[failure]
    patch(monkeypatch)
    with pytest.raises(OSError, match=message):  # shutil.Error is an OSError
        run(RUN_TYPE.BACKTEST, "1d", root=root)
    assert read_tree(root / "ticks") == {"A.h5": "old", "deep/Z.h5": "z"}
    assert read_tree(h5 / "ticks") == LEGACY
    assert (h5 / "ticks" / "sub" / "pipe").is_fifo()
    assert sorted(os.listdir(root)) == ["h5", "ticks"]  # the partial copy is gone
    assert os.listdir(h5) == ["ticks"]
    assert log == []


def test_a_failed_delete_of_the_copied_legacy_folder_leaves_a_complete_tick_folder(
        wiring, split_bundle, monkeypatch, told):
    run, _ = wiring
    root, h5 = split_bundle
    make_tree(h5, {f"ticks/{k}": v for k, v in LEGACY.items()})
    make_tree(root / "ticks", {"A.h5": "old"})
    real_rmtree = shutil.rmtree

    def rmtree(path, *args, **kwargs):
        if os.path.realpath(path).startswith(str(h5)):  # the legacy side, reached through the link
            raise PermissionError(13, "Permission denied", str(path))
        return real_rmtree(path, *args, **kwargs)

    monkeypatch.setattr(shutil, "rmtree", rmtree)
    run(RUN_TYPE.BACKTEST, "1d", root=root)  # clean-up after the switch: a warning
    assert read_tree(root / "ticks") == LEGACY
    assert sorted(os.listdir(root)) == ["h5", "ticks"]
    # The remainder left its place first: a later start-up does not take it for the legacy
    # folder and move it over the complete one.
    assert not (h5 / "ticks").exists()
    [remainder] = [h5 / n for n in os.listdir(h5)]
    assert read_tree(remainder) == {f"ticks/{k}": v for k, v in LEGACY.items()}  # nothing lost
    [said] = [m for lv, m in told if lv == "warning"]
    assert f"{root / 'ticks'} holds the moved ticks" in said and f"{root / 'h5' / remainder.name}" \
        in said and "Permission denied" in said, said
    told.clear()
    (root / "ticks" / "A.h5").write_text("written since")  # the new ticks are the ones kept
    run(RUN_TYPE.BACKTEST, "1d", root=root)
    assert read_tree(root / "ticks") == {**LEGACY, "A.h5": "written since"}
    assert sorted(os.listdir(root)) == ["h5", "ticks"] and not (h5 / "ticks").exists()
    [said] = [m for lv, m in told if lv == "warning"]
    assert f"{root / 'h5' / remainder.name} could not be removed" in said, said
    monkeypatch.setattr(shutil, "rmtree", real_rmtree)
    run(RUN_TYPE.BACKTEST, "1d", root=root)  # the remainder goes once it can
    assert os.listdir(h5) == [] and read_tree(root / "ticks") == {**LEGACY, "A.h5": "written since"}


def test_migration_is_done_when_a_later_step_fails(wiring, tmp_path, service):
    run, _ = wiring
    make_tree(tmp_path, {"h5/ticks/A.h5": "a", "ticks/A.h5": "old"})
    service.hide("fenji")
    with pytest.raises(ImportError):
        run(RUN_TYPE.BACKTEST, "1d")
    assert read_tree(tmp_path) == {"ticks/A.h5": "a"}


def test_a_name_whose_submodule_fails_to_import_passes_that_error(wiring, service, monkeypatch):
    """`fenji` missing from the client and its submodule failing to import with an error that
    names no module: that error reaches the engine as it is, not as a conversion error."""
    import importlib.abc

    class Broken(importlib.abc.MetaPathFinder):
        def find_spec(self, fullname, path=None, target=None):
            if fullname == "lumeqc.fenji":
                raise ModuleNotFoundError("the client's fenji part is not installed")
            return None

    run, _ = wiring
    service.hide("fenji")
    monkeypatch.setattr(sys, "meta_path", [Broken()] + sys.meta_path)
    with pytest.raises(ModuleNotFoundError, match="fenji part is not installed") as raised:
        run(RUN_TYPE.BACKTEST, "1d")
    assert raised.value.name is None


# --- the plug-in object and the package entry ---------------------------------------------

def test_the_mod_is_an_engine_mod_with_three_methods():
    from vantor.interface import AbstractMod

    mod = load_mod()
    assert isinstance(mod, OrbistoDataMod) and isinstance(mod, AbstractMod)
    assert {"__init__", "start_up", "tear_down"} <= set(vars(OrbistoDataMod))
    assert mod.tear_down(True) is None
    assert mod.tear_down(success=False, exception=RuntimeError("x")) is None
    with pytest.raises(TypeError):
        mod.tear_down()
    with pytest.raises(TypeError):
        OrbistoDataMod(1)


def test_importing_mod_loads_only_the_engine_interfaces(tmp_path):
    code = ("import sys, vantor_mod_orbisto_data.mod; "
            "print(sorted(m for m in sys.modules if m.split('.')[0] in "
            "('vantor', 'lumeqc', 'redis', 'vantor_mod_orbisto_data')))")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                         cwd=tmp_path, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    loaded = eval(out.stdout)
    assert "vantor.const" in loaded and "vantor.interface" in loaded
    assert not [m for m in loaded if m.split(".")[0] in ("lumeqc", "redis")]
    assert not [m for m in loaded if m.startswith(PKG + ".") and m != PKG + ".mod"]


def test_the_engine_loads_and_stops_the_plug_in(make_env, service, tmp_path, monkeypatch):
    from vantor.mod import load_mod as engine_load_mod

    env = make_env({"base": {"data_bundle_path": str(tmp_path), "run_type": RUN_TYPE.BACKTEST,
                             "frequency": "1d", "future_info": {}}})
    loaded = engine_load_mod(PKG, env, {"h5_tick_path": str(tmp_path / "ticks")})
    assert type(env.data_source).__name__ == "BundleDataSource"
    assert env.data_source._h5_tick_path == str(tmp_path / "ticks")
    assert loaded.tear_down(True) is None

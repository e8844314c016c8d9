"""The package's objects under pickle and copy, as the host's own: the instrument iterator refuses
at every protocol with the TypeError of a C type the host cannot pickle, and never ends the
process; an object holding a function made at run time (an instrument and its tick-size getter,
the sources that hold instruments, a tick over one) refuses with pickle's PicklingError, as one
holding a closure written in Python does; no object the package hands out pickles into a
pybind11 error or text."""

import copy
import datetime
import inspect
import json
import logging
import os
import pickle
import subprocess
import sys
import types
from pathlib import Path

import pytest
from self_updating_world import make_world
from test_live_sim_source_support import DAYS, INSTRUMENTS, NOW, clear_memos

import package_members
from package_members import PKG, extension_classes, extension_modules, routines

# Makes an instrument iterator and reports, as JSON, what each way of pickling or copying it
# raised; also calls the class's base, as copyreg does at protocols 0 and 1. A child process:
# a refusal that fails through C ends the process instead of raising.
ITERATOR_CHILD = """
import copy, json, pickle
from vantor_mod_orbisto_data.data_sources.service_source import ServiceSource

iterator = ServiceSource.get_instruments(object.__new__(ServiceSource))
tries = [(f"dumps {p}", lambda p=p: pickle.dumps(iterator, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
tries += [(f"__reduce_ex__ {p}", lambda p=p: iterator.__reduce_ex__(p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
tries += [("__reduce__", iterator.__reduce__), ("copy", lambda: copy.copy(iterator)),
          ("deepcopy", lambda: copy.deepcopy(iterator)), ("base", lambda: type(iterator).__base__())]
rows = []
for label, attempt in tries:
    print(label, flush=True)
    try:
        attempt()
    except Exception as error:
        rows.append([label, type(error).__name__, str(error)])
    else:
        rows.append([label, None, None])
print(json.dumps(rows))
"""


def test_the_instrument_iterator_refuses_pickling_and_copying_as_a_c_iterator_of_the_host():
    done = subprocess.run([sys.executable, "-c", ITERATOR_CHILD], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                          cwd=Path(__file__).parent)  # not the checkout root: its package would shadow
    assert done.returncode == 0, (done.stdout[-2000:], done.stderr[-3000:])
    rows = json.loads(done.stdout.splitlines()[-1])
    name = f"{PKG}.data_sources.service_source._InstrumentIterator"
    # The host's own words for an object of a C type it cannot pickle, at every protocol.
    generator = (x for x in ())
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError, match=r"^cannot pickle 'generator' object$"):
            pickle.dumps(generator, protocol)
    for label, error, message in rows:
        if label == "base":
            assert error is None  # the base is object: nothing of pybind11 behind it
        else:
            assert (label, error, message) == (label, "TypeError", f"cannot pickle '{name}' object")


def pybind11_parts(value):
    """The pybind11 types and functions that `value` shows: its type's bases, or the function
    itself (a builtin over a pybind11 function record), or what it wraps or holds."""
    found = [t for t in type(value).__mro__ if "pybind11" in t.__name__]
    if isinstance(value, type):
        found += [t for t in value.__mro__ if "pybind11" in t.__name__]
    if isinstance(value, types.BuiltinFunctionType):
        found += [value] if "pybind11" in type(value.__self__).__name__ else []
    for inner in ("__wrapped__", "__func__", "fget", "fset", "fdel"):
        held = getattr(value, inner, None) if not isinstance(value, type) else None
        if held is not None and held is not value:
            found += pybind11_parts(held)
    return found


MEMBERS = [(f"{module.__name__}.{name}", value) for module in extension_modules()
           for name, value in vars(module).items() if not isinstance(value, types.ModuleType)] + [
    (f"{module}.{owner.__qualname__}.{name}", value) for module, owner in extension_classes()
    for name, value in vars(owner).items()]


def test_no_pybind11_type_or_function_is_reachable_from_the_package_s_classes_and_modules():
    # the classes are among their modules' members
    shown = [(key, parts) for key, value in MEMBERS if (parts := pybind11_parts(value))]
    assert shown == []


# ---- the sweep over the objects of two runs ----

RAW_TICK = {"datetime": 20241217100000000, "last": 11.0, "asks": [11.01], "bids": [10.99]}


@pytest.fixture
def backtest_objects(make_env, service, tmp_path):
    """The backtest data source over an empty bundle, with each tick loader, and what it keeps
    (the minute-bar store, the tick loader, the algorithmic-order cache, the self-updating
    stores)."""
    from vantor_mod_orbisto_data.data_sources import BundleDataSource

    make_world(make_env)
    folder = str(tmp_path)
    sources = [BundleDataSource(folder, os.path.join(folder, "minbar"), os.path.join(folder, "ticks"),
                                tick_type=tick_type, custom_future_info={}) for tick_type in ("h5", "service")]
    return sources + [held for source in sources for held in vars(source).values()]


@pytest.fixture
def paper_objects(make_env, service, redis_url):
    """A paper-trading run over a real Redis: its data source (with the service source it owns,
    the instruments and the quote store), the boards, the validator, the feeds and their event
    streams, a deferred tick over an instrument of the service source, the plug-in itself."""
    from vantor_mod_orbisto_data.bar_feed import BarFeed
    from vantor_mod_orbisto_data.data_sources.deferred_tick import DeferredTick
    from vantor_mod_orbisto_data.data_sources.live_sim_source import LiveSimSource
    from vantor_mod_orbisto_data.fund_queries import fund
    from vantor_mod_orbisto_data.minute_board import MinuteBoard
    from vantor_mod_orbisto_data.mod import OrbistoDataMod
    from vantor_mod_orbisto_data.redis_quotes import RedisQuotes
    from vantor_mod_orbisto_data.snapshot_board import SnapshotBoard
    from vantor_mod_orbisto_data.tick_feed import TickFeed
    from vantor_mod_orbisto_data.tick_order_gate import TickOrderGate
    from vantor_mod_orbisto_data.tick_quote_board import TickQuoteBoard

    clear_memos()
    service.set_instruments(INSTRUMENTS)
    service.set_trading_dates(DAYS)
    env = make_env({"base": {"frequency": "tick", "run_type": None, "future_info": {}}})
    quotes = RedisQuotes(redis_url)
    source = LiveSimSource(quotes, {})
    env.set_data_source(source)
    env.calendar_dt = env.trading_dt = NOW
    owned = source._lumeq_source
    instruments = list(owned.get_instruments())
    logger = logging.getLogger(__name__)
    feeds = [BarFeed(redis_url, logger), TickFeed(redis_url, logger)]
    yield ([source, owned, quotes, quotes._redis, *instruments, *feeds,
            *[feed.events(None, None, "1m") for feed in feeds],
            DeferredTick(instruments[0], dict(RAW_TICK), datetime.date(2024, 12, 17)),
            SnapshotBoard(env), TickQuoteBoard(quotes), MinuteBoard(), TickOrderGate(env), OrbistoDataMod(),
            fund()])
    clear_memos()


def bound_methods(value):
    """The package's methods bound to `value` (the sources' operations among them)."""
    return [getattr(value, name) for _, owner, name in routines()
            if isinstance(value, owner) and package_members.is_instance_method(owner, name)]


def refusal(attempt):
    try:
        attempt()
    except Exception as error:  # the error and the ones it was raised from or during
        chain = [error, error.__cause__, error.__context__]
        return [f"{type(e).__name__}: {e}" for e in chain if e is not None]
    return []


def test_no_object_of_a_run_pickles_or_copies_into_a_pybind11_error(backtest_objects, paper_objects):
    objects = backtest_objects + paper_objects
    covered = {type(o).__name__ for o in objects}
    # every class of the package that makes instances, but the instrument iterator (checked in
    # a child process above: the refusal it replaced ended the process)
    assert covered >= {cls.__name__ for _, cls in extension_classes()} - {"AbstractMinBarStore",
                                                                          "_InstrumentIterator"}
    assert "BundleDataSource" in covered
    values = objects + [bound for value in objects for bound in bound_methods(value)]
    faults = []
    for value in values:
        attempts = [lambda p=p: pickle.dumps(value, p) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
        for attempt in attempts + [lambda: copy.copy(value), lambda: copy.deepcopy(value)]:
            said = refusal(attempt)
            if any(text.startswith("RuntimeError") or "pybind11" in text for text in said):
                faults.append((repr(value)[:80], said))
    assert faults == []


def test_the_functions_made_at_run_time_refuse_as_closures_written_in_python(paper_objects):
    """The service source's constructor makes each instrument's tick-size getter and its
    listener: pickling them, and what holds them (the instruments, the sources, a tick over an
    instrument), raises pickle's PicklingError for a function that no name finds, as for a
    function made inside another in Python; a copy is the function itself."""
    from vantor.core.events import EVENT
    from vantor.environment import Environment

    instrument = next(o for o in paper_objects if type(o).__name__ == "Instrument")
    listeners = Environment.get_instance().event_bus.listeners(EVENT.PRE_BEFORE_TRADING)
    made = {"tick_size_getter": (instrument._tick_size_getter, "(instrument)"),
            "on_pre_before_trading": (next(f for f in listeners if not isinstance(f, types.MethodType)), "(event)")}
    holders = [o for o in paper_objects if type(o).__name__ in ("Instrument", "LiveSimSource", "ServiceSource",
                                                                "DeferredTick")]
    for name, (function, parameters) in made.items():
        assert function.__qualname__ == f"ServiceSource.__init__.<locals>.{name}"
        assert str(inspect.signature(function)) == parameters
        assert copy.copy(function) is function and copy.deepcopy(function) is function
        expected = f"Can't pickle {function!r}: it's not found as {function.__module__}.{function.__qualname__}"
        for value in [function] + (holders if name == "tick_size_getter" else []):
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                with pytest.raises(pickle.PicklingError) as raised:
                    pickle.dumps(value, protocol)
                assert str(raised.value) == expected


def test_what_pickles_loads_back(backtest_objects, paper_objects):
    """An object that cannot be rebuilt is refused when pickled, not when the pickle is loaded."""
    values = backtest_objects + paper_objects
    values += [bound for value in values for bound in bound_methods(value)]
    faults = []
    for value in values:
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            try:
                data = pickle.dumps(value, protocol)
            except (TypeError, pickle.PicklingError, AttributeError):
                continue
            try:
                pickle.loads(data)
            except Exception as error:
                faults.append((repr(value)[:80], protocol, f"{type(error).__name__}: {error}"))
    assert faults == []

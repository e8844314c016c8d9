"""The development stand-ins of the engine and the data-service client behave the way the
plug-in relies on: memoisation, event order, environment, mod loading, run loop, calendar,
converters, and the client's recorded calls and answer shapes."""

import abc
import datetime
import logging
import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest

import lumeqc
from lumeqc import testing as lq
from lumeqc.share.errors import PermissionDenied
from vantor import api as vantor_api
from vantor import export_as_api
from vantor.const import EXECUTION_PHASE, INSTRUMENT_TYPE, RUN_TYPE, TRADING_CALENDAR_TYPE
from vantor.core.events import EVENT, Event
from vantor.core.execution_context import ExecutionContext
from vantor.data.base_data_source import BaseDataSource
from vantor.data.base_data_source.storages import AutomaticUpdateBundle, h5_file
from vantor.data.trading_dates_mixin import TradingDatesMixin
from vantor.environment import Environment
from vantor.interface import AbstractEventSource, AbstractMod
from vantor.mod import load_mod
from vantor.model.bar import NANDict
from vantor.model.instrument import Instrument, InstrumentStore
from vantor.model.tick import TickObject
from vantor.run import run
from vantor.utils import TimeRange, get_trading_period, is_night_trading, is_trading
from vantor.utils import vn_json
from vantor.utils.arg_checker import apply_rules, verify_that
from vantor.utils.datetime_func import (convert_date_to_int, convert_dt_to_int,
                                        convert_int_to_datetime, convert_ms_int_to_datetime,
                                        to_date)
from vantor.utils.exception import InvalidArgument, PhaseError
from vantor.utils.functools import lru_cache
from vantor.utils.logger import system_log, user_system_log

DT = datetime.datetime
CALENDAR = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05",
                             "2024-01-08"])


@pytest.fixture(autouse=True)
def fresh_world():
    Environment.reset_instance()
    lq.reset()
    vantor_api.reset()
    ExecutionContext.reset()
    yield
    Environment.reset_instance()
    lq.reset()
    vantor_api.reset()


class CalendarSource(BaseDataSource):
    """A data source that knows a calendar and a few instruments."""

    def __init__(self, instruments=()):
        super().__init__({TRADING_CALENDAR_TYPE.EXCHANGE: CALENDAR})
        self._store = InstrumentStore(list(instruments), INSTRUMENT_TYPE.CS)
        self.bars = {}

    def get_instruments(self, id_or_syms=None, types=None):
        return self._store.get_instruments(id_or_syms)

    def get_bar(self, instrument, dt, frequency):
        return self.bars.get((instrument.order_book_id, frequency))


def stock(order_book_id, **extra):
    return Instrument(dict({"order_book_id": order_book_id, "type": "CS",
                            "symbol": "S" + order_book_id[:6]}, **extra))


# ---------------------------------------------------------------- lru_cache

@pytest.mark.parametrize("maxsize, sequence, computed", [
    # a repeated argument is answered from the table
    (128, [1, 1, 1], [1]),
    # the least recently used entry goes first: 1 was used after 2, so 2 is dropped
    (2, [1, 2, 1, 3, 1, 2], [1, 2, 3, 2]),
    # without touching, the oldest goes first
    (2, [1, 2, 3, 1], [1, 2, 3, 1]),
    # no bound keeps everything
    (None, list(range(300)) + list(range(300)), list(range(300))),
    # size zero stores nothing
    (0, [1, 1], [1, 1]),
], ids=["hit", "lru-order", "fifo-without-touch", "unbounded", "zero"])
def test_lru_cache_evicts_least_recently_used(maxsize, sequence, computed):
    seen = []

    @lru_cache(maxsize)
    def f(x):
        seen.append(x)
        return [x]

    for x in sequence:
        assert f(x) == [x]
    assert seen == computed


def test_lru_cache_hit_returns_the_stored_object_and_keeps_none():
    counts = {"obj": 0, "none": 0}

    @lru_cache(4)
    def make(kind):
        counts[kind] += 1
        return object() if kind == "obj" else None

    first = make("obj")
    assert make("obj") is first
    assert make("none") is None and make("none") is None
    assert counts == {"obj": 1, "none": 1}
    assert make.cache_info().currsize == 2
    make.cache_clear()
    assert make("obj") is not first
    assert counts["obj"] == 2


def test_lru_cache_does_not_keep_raising_calls():
    outcomes = iter([ValueError("first"), "second"])

    @lru_cache(4)
    def flaky(x):
        outcome = next(outcomes)
        if isinstance(outcome, Exception):
            raise outcome
        return outcome

    with pytest.raises(ValueError):
        flaky(1)
    assert flaky(1) == "second"
    assert flaky(1) == "second"  # now stored: the iterator would be exhausted otherwise


@pytest.mark.parametrize("call_a, call_b, same", [
    (((1,), {"b": 2}), ((1,), {"b": 2}), True),
    (((1,), {"b": 2}), ((1,), {"b": 3}), False),
    (((), {"a": 1, "b": 2}), ((), {"b": 2, "a": 1}), True),
    (((1,), {}), ((1,), {"b": None}), False),
])
def test_lru_cache_keys_include_keywords(call_a, call_b, same):
    seen = []

    @lru_cache(8)
    def f(a=None, b=None):
        seen.append((a, b))
        return object()

    first = f(*call_a[0], **call_a[1])
    second = f(*call_b[0], **call_b[1])
    assert (first is second) is same
    assert len(seen) == (1 if same else 2)


def test_lru_cache_on_methods_keys_by_object_and_is_shared_by_the_class():
    seen = []

    class Source:
        def __init__(self, name):
            self.name = name

        @lru_cache(2)
        def lookup(self, key):
            seen.append((self.name, key))
            return (self.name, key)

    a, b = Source("a"), Source("b")
    assert a.lookup("x") == ("a", "x")
    assert b.lookup("x") == ("b", "x")
    assert a.lookup("x") is a.lookup("x")
    assert seen == [("a", "x"), ("b", "x")]
    # one table of two entries for the whole class: a third key drops b's, not a's
    a.lookup("y")
    b.lookup("x")
    assert seen[-1] == ("b", "x") and len(seen) == 4
    assert Source.lookup.cache_info().currsize == 2


# ---------------------------------------------------------------- event bus

def test_event_bus_prepend_runs_first_and_true_stops_the_event():
    env = Environment()
    order = []
    bus = env.event_bus
    bus.add_listener(EVENT.TICK, lambda e: order.append("first-added"))
    bus.add_listener(EVENT.TICK, lambda e: order.append("second-added"))
    bus.prepend_listener(EVENT.TICK, lambda e: order.append("prepended"))
    bus.prepend_listener(EVENT.BAR, lambda e: order.append("bar"))
    bus.publish_event(Event(EVENT.TICK, tick="t"))
    assert order == ["prepended", "first-added", "second-added"]

    order.clear()
    bus.prepend_listener(EVENT.TICK, lambda e: order.append("stopper") or True)
    bus.publish_event(Event(EVENT.TICK))
    assert order == ["stopper"]


def test_listener_added_during_dispatch_waits_for_the_next_event():
    bus = Environment().event_bus
    calls = []

    def adder(event):
        calls.append("adder")
        bus.add_listener(EVENT.BAR, lambda e: calls.append("late"))

    bus.add_listener(EVENT.BAR, adder)
    bus.publish_event(Event(EVENT.BAR))
    assert calls == ["adder"]
    bus.publish_event(Event(EVENT.BAR))
    assert calls == ["adder", "adder", "late"]


def test_event_keeps_its_keywords_as_attributes():
    tick = object()
    event = Event(EVENT.TICK, calendar_dt=DT(2024, 1, 2, 9, 31), trading_dt=DT(2024, 1, 2, 9, 31),
                  tick=tick)
    assert event.event_type is EVENT.TICK
    assert event.tick is tick and event.calendar_dt == DT(2024, 1, 2, 9, 31)


# ---------------------------------------------------------------- environment

def test_environment_instance_is_the_latest_created_until_reset():
    with pytest.raises(RuntimeError):
        Environment.get_instance()
    first = Environment()
    assert Environment.get_instance() is first
    second = Environment({"base": {"run_type": RUN_TYPE.PAPER_TRADING, "frequency": "tick"}})
    assert Environment.get_instance() is second
    assert second.config.base.run_type is RUN_TYPE.PAPER_TRADING
    assert second.config.base.frequency == "tick"
    assert second.config.base.accounts == {"STOCK": 1000000}  # a default survives
    assert second.lumeqc_init is False


def test_universe_is_a_copy_and_its_changes_are_published():
    env = Environment()
    published = []
    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, published.append)
    env.update_universe(["A", "B"])
    snapshot = env.get_universe()
    env.update_universe(["A"])
    env.update_universe(["A"])  # unchanged: nothing published
    assert snapshot == {"A", "B"}
    assert [e.universe for e in published] == [{"A", "B"}, {"A"}]


def test_installed_components_and_data_proxy():
    env = Environment({"base": {"frequency": "1m"}})
    source = CalendarSource([stock("000001.XSHE")])
    source.bars[("000001.XSHE", "1d")] = {"close": 10.5, "limit_up": 11.55}
    env.set_data_source(source)
    board, validator, feed = object(), object(), object()
    env.set_price_board(board)
    env.set_event_source(feed)
    env.add_frontend_validator(validator)
    assert env.data_source is source and env.price_board is board
    assert env.event_source is feed and env.frontend_validators == [validator]
    assert env.get_instrument("000001.XSHE").order_book_id == "000001.XSHE"
    assert env.data_proxy.instruments("000001.XSHE") is env.data_proxy.instrument("000001.XSHE")
    day_bar = env.data_proxy.get_bar("000001.XSHE", DT(2024, 1, 2, 23, 59, 59), frequency="1d")
    assert (day_bar.close, day_bar.last, day_bar.limit_up) == (10.5, 10.5, 11.55)
    assert env.data_proxy.get_bar("000001.XSHE", DT(2024, 1, 2), frequency="1m") is None
    env.calendar_dt = DT(2024, 1, 2, 9, 31)
    assert np.isnan(env.get_bar("000001.XSHE").limit_up)  # no minute bar: an all-NaN bar


class FixedBoard:
    def __init__(self, price):
        self.price = price

    def get_last_price(self, order_book_id):
        return self.price


@pytest.mark.parametrize("install", ["setter", "attribute"])
@pytest.mark.parametrize("board_first", [True, False])
def test_price_board_reaches_the_data_proxy_however_installed(install, board_first):
    env = Environment()
    board = FixedBoard(12.5)

    def install_board():
        if install == "setter":
            env.set_price_board(board)
        else:
            env.price_board = board

    if board_first:
        install_board()
        env.set_data_source(CalendarSource())
    else:
        env.set_data_source(CalendarSource())
        install_board()
    assert env.price_board is board
    assert env.data_proxy.get_last_price("000001.XSHE") == 12.5


@pytest.mark.parametrize("calendar_dt, trading_dt", [
    (DT(2024, 1, 3, 10, 0), DT(2024, 1, 3, 10, 0)),
    (DT(2024, 1, 3, 21, 5), DT(2024, 1, 4, 21, 5)),     # night session: next trading day
    (DT(2024, 1, 5, 21, 0), DT(2024, 1, 8, 21, 0)),     # Friday night belongs to Monday
    (DT(2024, 1, 6, 1, 30), DT(2024, 1, 8, 1, 30)),     # small hours of a Saturday too
])
def test_trading_dt_of_a_calendar_datetime(calendar_dt, trading_dt):
    env = Environment()
    env.set_data_source(CalendarSource())
    assert env.data_proxy.get_trading_dt(calendar_dt) == trading_dt


@pytest.mark.parametrize("calendar_dt", [DT(2024, 1, 8, 21, 0), DT(2023, 12, 1, 10, 0)])
def test_trading_dt_outside_the_calendar_raises_runtime_error(calendar_dt):
    env = Environment()
    env.set_data_source(CalendarSource())
    with pytest.raises(RuntimeError):
        env.data_proxy.get_trading_dt(calendar_dt)


# ---------------------------------------------------------------- calendar mixin

@pytest.mark.parametrize("query, args, expected", [
    ("get_trading_dates", ("2024-01-03", DT(2024, 1, 5, 14, 0)),
     ["2024-01-03", "2024-01-04", "2024-01-05"]),
    ("get_trading_dates", ("20240106", "20240107"), []),
    ("get_previous_trading_date", ("2024-01-08",), "2024-01-05"),
    ("get_previous_trading_date", ("20240106",), "2024-01-05"),
    ("get_previous_trading_date", (datetime.date(2024, 1, 5), 3), "2024-01-02"),
    ("get_previous_trading_date", ("20240106000000", 0), "2024-01-08"),
    ("get_previous_trading_date", ("20240105000000", 0), "2024-01-05"),
    ("get_next_trading_date", ("2024-01-05",), "2024-01-08"),
    ("get_future_trading_date", (DT(2024, 1, 4, 9, 0),), "2024-01-04"),
    ("get_future_trading_date", (DT(2024, 1, 4, 20, 0),), "2024-01-05"),
])
def test_trading_dates_mixin(query, args, expected):
    mixin = TradingDatesMixin({TRADING_CALENDAR_TYPE.EXCHANGE: CALENDAR})
    answer = getattr(mixin, query)(*args)
    if isinstance(expected, list):
        assert list(answer) == [pd.Timestamp(d) for d in expected]
    else:
        assert answer == pd.Timestamp(expected)


def test_trading_dates_mixin_keeps_the_mapping_it_was_given():
    calendars = {TRADING_CALENDAR_TYPE.EXCHANGE: CALENDAR}
    mixin = TradingDatesMixin(calendars)
    assert mixin.trading_calendars is calendars
    with pytest.raises(IndexError):
        mixin.get_previous_trading_date("2024-01-02")


# ---------------------------------------------------------------- converters

@pytest.mark.parametrize("func, value, expected", [
    (convert_dt_to_int, DT(2024, 1, 2, 9, 31, 5, 123000), 20240102093105),
    (convert_dt_to_int, pd.Timestamp("2024-01-02"), 20240102000000),
    (convert_dt_to_int, datetime.date(2024, 1, 2), 20240102000000),
    (convert_int_to_datetime, 20240102093105, DT(2024, 1, 2, 9, 31, 5)),
    (convert_int_to_datetime, np.uint64(20231231235959), DT(2023, 12, 31, 23, 59, 59)),
    (convert_ms_int_to_datetime, 20240102093105123, DT(2024, 1, 2, 9, 31, 5, 123000)),
    (convert_ms_int_to_datetime, "20240102093105123", DT(2024, 1, 2, 9, 31, 5, 123000)),
    (convert_date_to_int, datetime.date(2024, 1, 2), 20240102000000),
    (to_date, "20240102", datetime.date(2024, 1, 2)),
    (to_date, "20240102150000", datetime.date(2024, 1, 2)),
    (to_date, "2024-01-02", datetime.date(2024, 1, 2)),
])
def test_datetime_converters(func, value, expected):
    assert func(value) == expected


def test_ms_converter_rejects_an_invalid_month():
    with pytest.raises(ValueError):
        convert_ms_int_to_datetime(20241302093105123)


# ---------------------------------------------------------------- models

def test_tick_object_reads_fields_by_attribute_and_key():
    ins = stock("000001.XSHE")
    record = {"last": 10.0, "datetime": 20240102093105500, "asks": [10.1], "foo": 1}
    tick = TickObject(ins, record)
    assert tick._tick_dict is record
    assert tick.order_book_id == "000001.XSHE"
    assert tick.datetime == DT(2024, 1, 2, 9, 31, 5, 500000)
    assert tick.last == tick["last"] == 10.0
    assert tick.asks == [10.1] and tick.bids == []
    assert np.isnan(tick.limit_up) and tick["foo"] == 1
    with pytest.raises(KeyError):
        tick["bar"]
    # other fields of the mapping are read by key only
    for name in ("foo", "bar"):
        with pytest.raises(AttributeError):
            getattr(tick, name)


def test_tick_object_over_nandict_reads_nan_everywhere():
    tick = TickObject(stock("000001.XSHE"), NANDict)
    assert all(np.isnan(v) for v in (tick.last, tick["limit_up"], tick["anything"]))


def test_tick_object_key_access_honours_a_subclass_property():
    class DayFields(TickObject):
        @property
        def open(self):
            return "from the day bar"

    tick = DayFields(stock("000001.XSHE"), {"open": 1.0})
    assert tick["open"] == tick.open == "from the day bar"


def test_tick_object_lets_a_subclass_propertys_attribute_error_through():
    class NoDayBar(TickObject):
        @property
        def open(self):
            return None.open

    tick = NoDayBar(stock("000001.XSHE"), {"open": 1.0, "last": 2.0})
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'open'"):
        tick.open
    assert tick.last == 2.0


def test_instrument_from_a_mapping():
    getter_calls = []
    ins = Instrument({"order_book_id": "A2401", "type": "Future", "underlying_symbol": "A",
                      "listed_date": "2023-01-16", "de_listed_date": "0000-00-00",
                      "contract_multiplier": 10.0},
                     lambda i: getter_calls.append(i) or 1.0)
    assert ins.listed_date == DT(2023, 1, 16) and ins.de_listed_date > DT(2900, 1, 1)
    assert ins.tick_size() == 1.0 and getter_calls == [ins]
    assert ins == Instrument({"order_book_id": "A2401"}) and len({ins, ins}) == 1
    assert stock("000001.XSHE").contract_multiplier == 1.0


def test_instrument_store_by_type_id_and_symbol():
    instruments = [stock("000001.XSHE"), stock("600000.XSHG"),
                   Instrument({"order_book_id": "A2401", "type": "Future", "symbol": "A"})]
    store = InstrumentStore(instruments, INSTRUMENT_TYPE.CS)
    assert set(store.all_id_and_syms) == {"000001.XSHE", "600000.XSHG", "S000001", "S600000"}
    assert [i.order_book_id for i in store.get_instruments(None)] == ["000001.XSHE",
                                                                      "600000.XSHG"]
    got = store.get_instruments(["S600000", "nope", "A2401", "000001.XSHE"])
    assert [i.order_book_id for i in got] == ["600000.XSHG", "000001.XSHE"]
    assert sorted([INSTRUMENT_TYPE.FUTURE, INSTRUMENT_TYPE.CS]) == ["CS", "Future"]


# ---------------------------------------------------------------- interfaces and mods

def test_interface_built_with_new_class_becomes_concrete_after_update():
    cls = types.new_class("Feed", (AbstractEventSource,))
    with pytest.raises(TypeError):
        cls()
    cls.events = lambda self, start_date, end_date, frequency: iter(())
    abc.update_abstractmethods(cls)
    assert list(cls().events(None, None, "1m")) == []


class RecordingMod(AbstractMod):
    def __init__(self):
        self.calls = []

    def start_up(self, env, mod_config):
        self.calls.append(("start_up", env, dict(mod_config)))

    def tear_down(self, success, exception=None):
        self.calls.append(("tear_down", success, exception))


@pytest.fixture
def fake_plugin():
    module = types.ModuleType("fake_vantor_plugin")
    module.__config__ = {"redis_url": "redis://default", "tick_type": "h5"}
    module.load_mod = RecordingMod
    sys.modules[module.__name__] = module
    yield module
    del sys.modules[module.__name__]


def test_mod_loader_merges_defaults_starts_and_tears_down(fake_plugin):
    env = Environment()
    loaded = load_mod("fake_vantor_plugin", env, {"redis_url": "redis://run"})
    assert loaded.config.redis_url == "redis://run" and loaded.config.tick_type == "h5"
    error = RuntimeError("boom")
    loaded.tear_down(False, error)
    assert loaded.mod.calls == [
        ("start_up", env, {"redis_url": "redis://run", "tick_type": "h5"}),
        ("tear_down", False, error),
    ]


def test_register_and_export_api_keep_the_published_order():
    fenji = object()
    vantor_api.register_api("fenji", fenji)

    class fund:
        pass

    assert export_as_api(fund) is fund
    assert vantor_api.registered() == [("fenji", fenji), ("fund", fund)]
    assert vantor_api.fund is fund


# ---------------------------------------------------------------- run loop

class ScriptedFeed(AbstractEventSource):
    def __init__(self, events, repeat=False):
        self._events = events
        self._repeat = repeat

    def events(self, start_date, end_date, frequency):
        while True:
            yield from self._events
            if not self._repeat:
                return


def test_run_publishes_each_event_inside_its_phase_with_the_clocks_set():
    env = Environment()
    seen = []
    for event_type in (EVENT.PRE_BEFORE_TRADING, EVENT.BEFORE_TRADING, EVENT.POST_BEFORE_TRADING,
                       EVENT.BAR, EVENT.PRE_BAR):
        env.event_bus.add_listener(
            event_type, lambda e: seen.append((e.event_type, env.calendar_dt, env.trading_dt)))
    morning, night = DT(2024, 1, 2, 9, 0), DT(2024, 1, 2, 21, 1)
    env.set_event_source(ScriptedFeed([
        Event(EVENT.BEFORE_TRADING, calendar_dt=morning, trading_dt=morning),
        Event(EVENT.BAR, calendar_dt=night, trading_dt=DT(2024, 1, 3, 21, 1)),
    ]))
    pulled = run(env, None, None, "1m")
    assert [e.event_type for e in pulled] == [EVENT.BEFORE_TRADING, EVENT.BAR]
    assert seen == [
        (EVENT.PRE_BEFORE_TRADING, morning, morning),
        (EVENT.BEFORE_TRADING, morning, morning),
        (EVENT.POST_BEFORE_TRADING, morning, morning),
        (EVENT.PRE_BAR, night, DT(2024, 1, 3, 21, 1)),
        (EVENT.BAR, night, DT(2024, 1, 3, 21, 1)),
    ]


def test_run_stops_after_max_events():
    env = Environment()
    bars = []
    env.event_bus.add_listener(EVENT.BAR, bars.append)
    env.set_event_source(ScriptedFeed([Event(EVENT.BAR, calendar_dt=DT(2024, 1, 2, 9, 31),
                                             trading_dt=DT(2024, 1, 2, 9, 31))], repeat=True))
    assert len(run(env, None, None, "1m", max_events=3)) == 3
    assert len(bars) == 3


# ---------------------------------------------------------------- utilities

def test_trading_period_of_a_universe():
    env = Environment()
    env.set_data_source(CalendarSource([stock("000001.XSHE")]))
    stock_period = get_trading_period({"000001.XSHE"}, {"STOCK": 1})
    assert stock_period == [TimeRange(datetime.time(9, 30), datetime.time(11, 30)),
                            TimeRange(datetime.time(13, 0), datetime.time(15, 0))]
    assert is_trading(DT(2024, 1, 2, 11, 30), stock_period)
    assert not is_trading(DT(2024, 1, 2, 12, 0), stock_period)
    assert is_night_trading({"000001.XSHE"}) is False


def test_phase_guard_runs_before_the_argument_rules():
    calls = []

    @ExecutionContext.enforce_phase(EXECUTION_PHASE.ON_BAR, EXECUTION_PHASE.SCHEDULED)
    @apply_rules(verify_that("ids").is_instance_of((str, list)),
                 verify_that("date").is_valid_date(ignore_none=True),
                 verify_that("fields").are_valid_fields(["a", "b"], ignore_none=True))
    def query(ids, date=None, fields=None):
        calls.append((ids, date, fields))
        return "answer"

    with pytest.raises(PhaseError):
        query(42)  # wrong phase wins over the broken rule
    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        assert query("x", "2024-01-02", ["a"]) == "answer"
        assert query(ids=["x"], date=20240102, fields="b") == "answer"
        for bad in [dict(ids=1), dict(ids="x", date="not a date"), dict(ids="x", fields=["c"])]:
            with pytest.raises(InvalidArgument):
                query(**bad)
    assert calls == [("x", "2024-01-02", ["a"]), (["x"], 20240102, "b")]
    assert ExecutionContext.phase() is EXECUTION_PHASE.GLOBAL


def test_loggers_reach_standard_logging_and_warn_does_not_warn(caplog):
    caplog.set_level(logging.DEBUG)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        user_system_log.warn("careful {}", "now")
        system_log.debug("trace")
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("vantor.user_system_log", logging.WARNING, "careful now"),
        ("vantor.system_log", logging.DEBUG, "trace"),
    ]


def test_vn_json_round_trip_and_non_objects():
    text = vn_json.convert_dict_to_json({"_need_night_trading": True})
    assert vn_json.convert_json_to_dict(text) == {"_need_night_trading": True}
    with pytest.raises(ValueError):
        vn_json.convert_json_to_dict("[1]")


def test_h5_file_closes_and_missing_dataset_is_key_error(tmp_path):
    path = str(tmp_path / "x.h5")
    with h5_file(path, mode="w") as f:
        f.create_dataset("a", data=np.arange(3))
    with pytest.raises(KeyError):
        with h5_file(path) as f:
            handle = f
            f["missing"]
    assert not handle  # closed on the way out


def test_automatic_update_bundle_fetches_once_and_answers_by_date(tmp_path):
    env = Environment()
    asked = []

    def api(order_book_id, start_date, end_date, fields):
        asked.append((order_book_id, start_date, end_date, list(fields)))
        index = pd.MultiIndex.from_arrays(
            [[order_book_id] * 2, pd.to_datetime(["2024-01-02 09:00", "2024-01-03 09:00"])],
            names=["order_book_id", "datetime"])
        return pd.DataFrame({"volume": [100, 200]}, index=index)

    bundle = AutomaticUpdateBundle(path=str(tmp_path), filename="oa.h5", api=api,
                                   fields=["volume"], end_date=datetime.date(2024, 1, 3))
    ins = stock("000001.XSHE")
    assert bundle.get_data(ins, DT(2024, 1, 3, 9, 31))["volume"] == 200
    assert bundle.get_data(ins, DT(2024, 1, 4, 9, 31)) is None
    assert asked == [("000001.XSHE", datetime.date(2005, 1, 4), datetime.date(2024, 1, 3),
                      ["volume"])]
    # a later bundle over the same file asks, at construction, only for the missing days
    later_asks = []
    later = AutomaticUpdateBundle(
        path=str(tmp_path), filename="oa.h5", fields=["volume"],
        api=lambda *args: later_asks.append(args), end_date=datetime.date(2024, 1, 5))
    assert later_asks == [("000001.XSHE", datetime.date(2024, 1, 4), datetime.date(2024, 1, 5),
                           ["volume"])]
    assert later.get_data(ins, DT(2024, 1, 2))["volume"] == 100
    assert len(later_asks) == 1
    assert env is Environment.get_instance()


def test_automatic_update_bundle_answers_views_of_its_table_until_the_next_update(tmp_path):
    def api(order_book_id, start_date, end_date, fields):
        days = pd.bdate_range(start_date, end_date)
        index = pd.MultiIndex.from_arrays([[order_book_id] * len(days), days],
                                          names=["order_book_id", "datetime"])
        return pd.DataFrame({"volume": np.full(len(days), 100.0)}, index=index)

    ins = stock("000001.XSHE")
    bundle = AutomaticUpdateBundle(path=str(tmp_path), filename="oa.h5", api=api,
                                   fields=["volume"], end_date=datetime.date(2024, 1, 3))
    bundle.get_data(ins, DT(2024, 1, 3))["volume"] = 5  # a write into the record it answered
    assert bundle.get_data(ins, DT(2024, 1, 3))["volume"] == 5
    with h5_file(bundle.file_path) as f:
        assert f["000001.XSHE"][-1]["volume"] == 100  # the file is not touched
    # an update reads the table back from the file
    bundle._end_date = datetime.date(2024, 1, 4)
    assert bundle.get_data(ins, DT(2024, 1, 3))["volume"] == 100


# ---------------------------------------------------------------- lumeqc

def test_lumeqc_records_every_call_in_order_with_dotted_names():
    lumeqc.get_price("000001.XSHE", "2024-01-02", "2024-01-03", frequency="1d",
                     adjust_type="pre")
    lumeqc.futures.get_trading_parameters("A2401")
    lumeqc.fund.get_nav(["F1"], None, None, None)
    lumeqc.client.get_client().execute("get_tickbar", "A2401", 20240102, 20240102, ["last"],
                                       "cn")
    lumeqc.fenji.get_a_by_yield(0.04)
    assert lq.calls == [
        lq.Call("get_price", ("000001.XSHE", "2024-01-02", "2024-01-03"),
                {"frequency": "1d", "adjust_type": "pre"}),
        lq.Call("futures.get_trading_parameters", ("A2401",), {}),
        lq.Call("fund.get_nav", (["F1"], None, None, None), {}),
        lq.Call("client.get_client", (), {}),
        lq.Call("client.execute", ("get_tickbar", "A2401", 20240102, 20240102, ["last"], "cn"),
                {}),
        lq.Call("fenji.get_a_by_yield", (0.04,), {}),
    ]
    assert lq.calls_of("fund.get_nav") == [lq.calls[2]]


@pytest.mark.parametrize("name, call", [
    ("get_price", lambda: lumeqc.get_price("X", "2024-01-02", "2024-01-02", frequency="1m")),
    ("is_st_stock", lambda: lumeqc.is_st_stock("X", "2024-01-02", "2024-01-03")),
    ("get_dividend", lambda: lumeqc.get_dividend("X", adjusted=False)),
    ("get_split", lambda: lumeqc.get_split("X")),
    ("get_share_transformation", lambda: lumeqc.get_share_transformation("X")),
    ("get_yield_curve", lambda: lumeqc.get_yield_curve("2024-01-02", "2024-01-03", None)),
    ("future_commission_margin", lambda: lumeqc.future_commission_margin(
        "A2401", hedge_flag="speculation")),
    ("futures.get_trading_parameters", lambda: lumeqc.futures.get_trading_parameters("A2401")),
    ("futures.get_dominant", lambda: lumeqc.futures.get_dominant("A")),
    ("get_dominant_future", lambda: lumeqc.get_dominant_future("A", DT(2024, 1, 2),
                                                               DT(2024, 1, 2))),
    ("get_trading_hours", lambda: lumeqc.get_trading_hours("A2401", frequency="tick")),
    ("get_open_auction_info", lambda: lumeqc.get_open_auction_info("X", "2024-01-02",
                                                                   "2024-01-02")),
    ("instruments", lambda: lumeqc.instruments("X")),
    ("fund.get_holdings", lambda: lumeqc.fund.get_holdings("F1", None)),
])
def test_lumeqc_answers_none_without_data(name, call):
    assert call() is None
    assert [c.name for c in lq.calls] == [name]


def test_lumeqc_empty_answers_without_data():
    assert lumeqc.get_trading_dates("2005-01-04", "2050-01-01") == []
    assert lumeqc.instruments(["X"]) == []
    assert list(lumeqc.all_instruments().order_book_id) == []
    assert lumeqc.client.get_client().execute("get_tickbar", "X") == []


def test_get_price_selects_rows_and_indexes_by_instrument_and_time():
    minute = pd.DataFrame(
        {"close": [1.0, 2.0, 3.0], "trading_date": pd.to_datetime(["2024-01-03"] * 3)},
        index=pd.to_datetime(["2024-01-02 21:01", "2024-01-03 09:01", "2024-01-03 09:02"]))
    daily = pd.DataFrame({"close": [10.0, 11.0, 12.0]},
                         index=pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"]))
    lq.set_price("A2401", "1m", minute)
    lq.set_price("A2401", "1d", daily)

    day = pd.Timestamp("2024-01-03")
    by_trading_day = lumeqc.get_price("A2401", day, day, frequency="1m", adjust_type="none")
    assert by_trading_day.index.names == ["order_book_id", "datetime"]
    assert list(by_trading_day.droplevel(0).index) == list(minute.index)  # night bar included

    daily_answer = lumeqc.get_price("A2401", "2024-01-03", DT(2024, 1, 4, 15, 0),
                                    frequency="1d", adjust_type="pre")
    assert list(daily_answer["close"]) == [11.0, 12.0]
    assert daily_answer.index.get_level_values(0).unique().tolist() == ["A2401"]

    probe = lumeqc.get_price("A2401", datetime.date(2024, 1, 1), datetime.date(2024, 1, 3),
                             fields="ClosingPx", frequency="1d", adjust_type="internal")
    assert isinstance(probe, pd.Series) and probe.index.nlevels == 1
    assert probe.index[-1].date() == datetime.date(2024, 1, 3)

    assert lumeqc.get_price("A2401", "2024-01-05", "2024-01-06", frequency="1d") is None


def test_instrument_records_and_tick_size():
    lq.set_instruments([
        {"order_book_id": "000001.XSHE", "type": "CS", "tick_size": 0.01,
         "listed_date": "1991-04-03"},
        {"order_book_id": "A2401", "type": "Future", "underlying_symbol": "A"},
    ])
    assert list(lumeqc.all_instruments().order_book_id) == ["000001.XSHE", "A2401"]
    records = lumeqc.instruments(["A2401", "missing", "000001.XSHE"])
    assert [r.order_book_id for r in records] == ["A2401", "000001.XSHE"]
    assert records[1].__dict__ == {"order_book_id": "000001.XSHE", "type": "CS",
                                   "listed_date": "1991-04-03"}
    assert lumeqc.instruments("000001.XSHE").tick_size() == 0.01
    engine_ins = Instrument(records[0].__dict__)
    assert engine_ins.underlying_symbol == "A"


def test_flag_frames_by_date_with_a_column_per_id():
    lq.set_trading_dates(CALENDAR)
    lq.set_instruments([{"order_book_id": "000001.XSHE", "type": "CS",
                         "listed_date": "2024-01-03"}])
    lq.set_suspended("000001.XSHE", ["2024-01-04"])
    lq.set_st("000001.XSHE", ["2024-01-05"])
    whole = lumeqc.is_suspended("000001.XSHE")
    assert list(whole.index) == list(CALENDAR[1:])  # from the listing date on
    assert whole["000001.XSHE"].tolist() == [False, True, False, False]
    span = lumeqc.is_st_stock("000001.XSHE", "2024-01-04", "2024-01-05")
    assert span["000001.XSHE"].tolist() == [False, True]
    assert lumeqc._is_st_stock("000001.XSHE", datetime.date(2024, 1, 5)) is True
    assert lumeqc.is_suspended("000001.XSHE", "2024-01-06", "2024-01-07") is None
    assert lumeqc.get_trading_dates("2024-01-04", "2024-01-05") == [
        datetime.date(2024, 1, 4), datetime.date(2024, 1, 5)]


def test_futures_tables_shapes():
    lq.set_dominant("A", {"2024-01-02": "A2401", "2024-01-03": "A2405"})
    lq.set_trading_parameters("A2401", pd.DataFrame(
        {"long_margin_ratio": [0.1, 0.2], "commission_type": ["by_volume", "by_money"]},
        index=pd.to_datetime(["2024-01-02", "2024-01-03"])))
    one = lumeqc.get_dominant_future("A", DT(2024, 1, 3, 9, 31), DT(2024, 1, 3, 9, 31))
    assert isinstance(one, pd.Series) and one.tolist() == ["A2405"]
    assert lumeqc.futures.get_dominant("A", "2024-01-01", "2024-01-09").tolist() == [
        "A2401", "A2405"]
    params = lumeqc.futures.get_trading_parameters(
        "A2401", DT(2024, 1, 3, 14, 0), DT(2024, 1, 3, 14, 0),
        fields=["commission_type", "long_margin_ratio", "open_commission"])
    assert params.index.names == ["order_book_id", "trading_date"]
    assert params.columns.tolist() == ["commission_type", "long_margin_ratio", "open_commission"]
    assert params.iloc[0].long_margin_ratio == 0.2 and np.isnan(params.iloc[0].open_commission)


def test_fixed_answers_errors_handlers_and_hidden_functions():
    frame = pd.DataFrame({"successor": ["B"], "share_conversion_ratio": [1.5]})
    lq.set_answer("get_share_transformation", "A", frame)
    lq.set_answer("client.execute", ("get_tickbar", "X"), ["payload"])
    lq.set_error("futures.get_trading_parameters", PermissionDenied("refused"))
    lq.set_handler("get_yield_curve", lambda start, end, tenor: (start, end, tenor))
    assert lumeqc.get_share_transformation("A") is frame
    assert lumeqc.get_share_transformation(predecessor="A") is frame  # keyword binds too
    assert lumeqc.get_share_transformation("B") is None
    assert lumeqc.client.get_client().execute("get_tickbar", "X", 1, 1) == ["payload"]
    assert lumeqc.client.get_client().execute("get_tickbar", "Y", 1, 1) == []
    assert lumeqc.get_yield_curve("s", "e", None) == ("s", "e", None)
    with pytest.raises(PermissionDenied):
        lumeqc.futures.get_trading_parameters("A2401")
    assert lq.calls_of("futures.get_trading_parameters")  # recorded though it raised
    lq.hide("get_share_transformation")
    with pytest.raises(AttributeError):
        lumeqc.get_share_transformation
    lumeqc.__version__ = "2.9.0"
    lq.reset()
    assert lumeqc.get_share_transformation("A") is None
    assert lumeqc.__version__ == "2.11.12" and lq.calls == [lq.calls[0]]

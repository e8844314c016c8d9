"""The tick feed against a real redis-server: trading hours and time stamps, tick messages
turned into TICK events (or dropped), one event per instrument and pass after the pass's market
events, subscriptions that follow the universe, and unreadable messages that never end the
stream."""

import collections.abc
import datetime
import inspect
import json
import os
import subprocess
import sys
import threading
import types

import dateutil.parser
import pytest
import redis
from vantor.core.events import EVENT
from vantor.utils import TimeRange

from feeds_support import bounded  # noqa: F401  (an autouse fixture: no stream outlives its bound)
from feeds_support import (FUTURE, SENTINEL, SH_STOCK, STOCK, TRADING_HOURS, WAIT, FloatHour, Logger,
                           TickRun, engine, publish_when_subscribed, subscribers, tick, wait_until)
from vantor_mod_orbisto_data import tick_feed
from vantor_mod_orbisto_data.bar_feed import BarFeed
from vantor_mod_orbisto_data.tick_feed import (TickFeed, convert_int_to_datetime_with_ms,
                                               get_tick_trading_period)

UNIVERSE = [STOCK, SH_STOCK, FUTURE, SENTINEL]
T = datetime.time
at = datetime.datetime


@pytest.fixture
def hours(service):
    get_tick_trading_period.cache_clear()
    for order_book_id, text in TRADING_HOURS.items():
        service.set_trading_hours(order_book_id, text)
    yield service
    get_tick_trading_period.cache_clear()


@pytest.fixture
def env(make_env, hours):
    return engine(make_env, universe=UNIVERSE)


@pytest.fixture
def runs(redis_admin):
    """Opens tick runs (on the test server unless told otherwise) and closes their streams."""
    opened = []

    def open_run(url, logger=None, admin=None):
        run = TickRun(url, admin or redis_admin, logger)
        opened.append(run)
        return run

    yield open_run
    for run in opened:
        run.close()


@pytest.fixture
def run(env, runs, redis_url):
    started = runs(redis_url)
    started.start()
    return started


# -- trading hours and time stamps ------------------------------------------------------------


@pytest.mark.parametrize("text, period", [
    ("09:30-11:30,13:00-15:00", [(T(9, 30), T(11, 30)), (T(13, 0), T(15, 0))]),
    ("21:00-02:30,09:00-10:15", [(T(21, 0), T(23, 59)), (T(0, 0), T(2, 30)), (T(9, 0), T(10, 15))]),
    ("21:00-23:00", [(T(21, 0), T(23, 0))]),
    ("10:00-10:00", [(T(10, 0), T(10, 0))]),
    ("09:30 - 11:30", [(T(9, 30), T(11, 30))]),
    ("9:5-011:30", [(T(9, 5), T(11, 30))]),
    ("\u0669:30-11:30", [(T(9, 30), T(11, 30))]),  # int() reads other digits too
])
def test_trading_period_of_an_instrument(service, text, period):
    get_tick_trading_period.cache_clear()
    service.set_trading_hours("X", text)
    result = get_tick_trading_period("X")
    assert result == [TimeRange(*r) for r in period]
    assert all(type(r) is TimeRange for r in result)
    assert service.calls_of("get_trading_hours")[0].kwargs == {"frequency": "tick"}


@pytest.mark.parametrize("text, error", [
    ("09:30-11:30,", ValueError),
    ("09:30-24:00", ValueError),
    ("09:30", ValueError),
    ("9 0:30-11:30", ValueError),
    (None, AttributeError),
    ("09:3\ud800-11:30", ValueError),  # int()'s own error for a lone surrogate
    ("99999999999999999999:00-10:00", OverflowError),
    ("09:30-11:30\x00", ValueError),
])
def test_trading_hours_errors_are_not_cached(service, text, error):
    get_tick_trading_period.cache_clear()
    service.set_trading_hours("X", text)
    for _ in range(2):
        with pytest.raises(error):
            get_tick_trading_period("X")
    assert len(service.calls_of("get_trading_hours")) == 2


def test_trading_periods_are_memoised_for_128_instruments(service):
    get_tick_trading_period.cache_clear()
    service.set_handler("get_trading_hours", lambda order_book_id, frequency: "09:30-11:30")
    first = get_tick_trading_period("A")
    assert get_tick_trading_period("A") is first
    assert len(service.calls) == 1
    for i in range(128):
        get_tick_trading_period(f"B{i}")
    get_tick_trading_period("A")
    assert len(service.calls) == 130
    get_tick_trading_period.cache_clear()


def test_trading_period_asked_by_keyword(service):
    get_tick_trading_period.cache_clear()
    service.set_trading_hours("X", "09:30-11:30")
    assert list(inspect.signature(get_tick_trading_period).parameters) == ["order_book_id"]
    assert get_tick_trading_period(order_book_id="X") == [TimeRange(T(9, 30), T(11, 30))]
    for args, kwargs in [((), {}), (("X", "X"), {}), (("X",), {"order_book_id": "X"}), ((), {"id": "X"})]:
        with pytest.raises(TypeError):
            get_tick_trading_period(*args, **kwargs)
    assert len(service.calls_of("get_trading_hours")) == 1
    get_tick_trading_period.cache_clear()


def test_the_bar_feed_is_imported_by_its_absolute_name(tmp_path):
    """Loaded under another name, the module still derives from the package's BarFeed."""
    code = ("import importlib.util\n"
            f"spec = importlib.util.spec_from_file_location('tick_feed', {tick_feed.__file__!r})\n"
            "m = importlib.util.module_from_spec(spec)\n"
            "spec.loader.exec_module(m)\n"
            "from vantor_mod_orbisto_data.bar_feed import BarFeed\n"
            "assert m.TickFeed.__bases__ == (BarFeed,) and m.BarFeed is BarFeed\n")
    done = subprocess.run([sys.executable, "-c", code],
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
                          capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert done.returncode == 0, done.stderr


def test_the_modules_time_json_and_lumeqc_are_read_at_each_use(env, run, monkeypatch):
    """As globals of the module: a replacement on the module is seen."""
    read = []
    monkeypatch.setattr(tick_feed, "json", types.SimpleNamespace(
        loads=lambda text: read.append(text) or json.loads(text)))
    payload = tick(20240102, 100000000)
    [event] = run.exchange([("tick_" + STOCK, payload)])
    assert payload in read and event.tick.order_book_id == STOCK

    monkeypatch.setattr(tick_feed, "lumeqc", types.SimpleNamespace(
        get_trading_hours=lambda order_book_id, frequency: "08:00-08:30"))
    get_tick_trading_period.cache_clear()
    assert get_tick_trading_period("Z") == [TimeRange(T(8, 0), T(8, 30))]
    get_tick_trading_period.cache_clear()

    def stop(seconds):
        raise LookupError(seconds)

    monkeypatch.setattr(tick_feed, "time", types.SimpleNamespace(sleep=stop))
    monkeypatch.setattr("time.sleep", lambda seconds: pytest.fail("the module's own time was not used"))
    stream = TickFeed("redis://127.0.0.1:1/0", Logger()).events(None, None, "tick")
    with pytest.raises(LookupError, match="^3$"):
        next(stream)


@pytest.mark.parametrize("value", [20240102093105123, "20240102093105123"])
def test_millisecond_datetime_numbers(value):
    assert convert_int_to_datetime_with_ms(value) == at(2024, 1, 2, 9, 31, 5, 123000)


@pytest.mark.parametrize("value, error", [
    (20241302093105123, ValueError), ("x", ValueError), (None, TypeError),
    (float("nan"), ValueError), (float("inf"), OverflowError), ("\ud800", ValueError),
    (10 ** 40, OverflowError), (-1, ValueError), (2.5, ValueError),
])
def test_millisecond_datetime_number_errors(value, error):
    with pytest.raises(error):
        convert_int_to_datetime_with_ms(value)


@pytest.mark.parametrize("date, time, expected", [
    (20240105, 93000500, at(2024, 1, 5, 9, 30, 0, 500000)),
    (20231231, 235959999, at(2023, 12, 31, 23, 59, 59, 999000)),
    (20240105, 0, at(2024, 1, 5)),
    (10 ** 30 + 20240105, 0, OverflowError),
    (20240105.0, 0, TypeError),
    ("20240105", 0, TypeError),
    (20241305, 0, ValueError),
    (20240105, 250000000, ValueError),
    (-20240105, 0, ValueError),
    (float("nan"), 0, TypeError),
    (20240105, float("inf"), TypeError),
    (None, 0, TypeError),
    (20240105, "\ud800", TypeError),
    (True, 0, ValueError),
    (20240105, -1, ValueError),
    (2 ** 63, 0, OverflowError),
    (20240105, 2 ** 70, OverflowError),
])
def test_tick_date_and_time_numbers(date, time, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            TickFeed._convert_tick_datetime(date, time)
    else:
        assert TickFeed._convert_tick_datetime(date, time) == expected


def test_filter_keeps_each_channels_last_text():
    texts = {"tick_A": ["a1", "a2"], "tick_B": ["b1"]}
    assert list(TickFeed._filter_ticks(texts).items()) == [("tick_A", "a2"), ("tick_B", "b1")]
    assert texts == {"tick_A": ["a1", "a2"], "tick_B": ["b1"]}


class Pairs:
    """A mapping as far as the filter reads it: items() gives whatever it was made with."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return iter(self._items)


def result_of(call, *args):
    try:
        return call(*args)
    except Exception as e:  # noqa: BLE001 (the error is what is compared)
        return type(e), str(e)


@pytest.mark.parametrize("items", [
    [["tick_A", ["a1", "a2"]], ("tick_B", ("b1",))],
    [5],
    [("tick_A",)],
    [("tick_A", ["a"], "x")],
    [["tick_A", ["a"], "x"]],
    ["ab"],
    [("tick_A", [])],
    [(["unhashable"], ["a"])],
    [("tick_A", None)],
])
def test_filter_unpacks_the_items_as_python_does(items):
    def python_filter(events):
        return {channel: texts[-1] for channel, texts in events.items()}

    assert result_of(TickFeed._filter_ticks, Pairs(items)) == result_of(python_filter, Pairs(items))


# -- construction and the stream's start -------------------------------------------------------


def test_construction(env, caplog):
    caplog.set_level("DEBUG", logger="vantor.system_log")
    logger = Logger()
    feed = TickFeed("redis://127.0.0.1:1/0", logger)  # nothing is sent: no server needed
    assert isinstance(feed, BarFeed) and tick_feed.BarFeed is BarFeed
    assert feed._tick_redis is feed._redis and feed._bar_redis is feed._redis
    assert feed._logger is logger and feed._env is env
    assert (feed._trading_period, feed._need_night_trading) == (None, False)
    assert "You are using tick feed" in caplog.messages
    assert logger.warnings == []


def test_the_stream_is_lazy_and_wants_ticks(env):
    feed = TickFeed("redis://127.0.0.1:1/0", Logger())
    stream = feed.events(None, None, "1m")
    assert isinstance(stream, collections.abc.Generator)
    assert feed._trading_period is None
    with pytest.raises(RuntimeError, match="^Tick event source support tick only$"):
        next(stream)
    assert feed._trading_period is not None
    with pytest.raises(StopIteration):
        next(stream)


# -- tick messages ----------------------------------------------------------------------------


@pytest.mark.parametrize("order_book_id, payload, calendar_dt", [
    (STOCK, tick(20240102, 100000500), at(2024, 1, 2, 10, 0, 0, 500000)),
    (STOCK, json.dumps({"datetime": 20240105093000500}), at(2024, 1, 5, 9, 30, 0, 500000)),
    (STOCK, json.dumps({"date": 20240102, "datetime": 20240105093000500}),
     at(2024, 1, 5, 9, 30, 0, 500000)),
    (STOCK, tick(20240102, 145659999), at(2024, 1, 2, 14, 56, 59, 999000)),
    (STOCK, tick(20240102, 145700000), None),  # the closing auction of the stock exchanges
    (STOCK, tick(20240102, 150000000), None),
    (SH_STOCK, tick(20240102, 145659999), at(2024, 1, 2, 14, 56, 59, 999000)),
    (SH_STOCK, tick(20240102, 145800000), None),
    (FUTURE, tick(20240102, 145800000), at(2024, 1, 2, 14, 58)),
    (FUTURE, tick(20240102, 213000000), at(2024, 1, 2, 21, 30)),  # no night rule for ticks
    (STOCK, tick(20240102, 120000000), None),  # outside the instrument's hours
    (FUTURE, tick(20240102, 101600000), None),  # the futures' break, inside the stocks' hours
])
def test_tick_messages(run, order_book_id, payload, calendar_dt):
    events = run.exchange([("tick_" + order_book_id, payload)])
    if calendar_dt is None:
        assert events == []
        return
    [event] = events
    assert event.event_type == EVENT.TICK and event.calendar_dt == calendar_dt
    assert event.tick.order_book_id == order_book_id
    assert event.tick["datetime"] == calendar_dt and isinstance(event.tick._tick_dict["datetime"],
                                                                datetime.datetime)
    trading_date = datetime.date(2024, 1, 3) if calendar_dt.hour >= 19 else calendar_dt.date()
    assert event.trading_dt == datetime.datetime.combine(trading_date, calendar_dt.time())


def test_depth_lists_are_filled(run):
    [event] = run.exchange([("tick_" + STOCK, tick(ask=[10.5], bid_vol=[3], asks=[9.9]))])
    fields = event.tick._tick_dict
    assert fields["asks"] == [9.9] and fields["bid_vols"] == [3]
    assert fields["bids"] == [] and fields["ask_vols"] == []
    assert fields["bids"] is not fields["ask_vols"]
    assert event.tick.instrument.order_book_id == STOCK


def test_one_tick_event_per_instrument_and_pass_with_its_latest_tick(run):
    events = run.exchange([("tick_" + STOCK, tick(last=1.0)), ("tick_" + FUTURE, tick(last=5.0)),
                           ("tick_" + STOCK, tick(last=2.0)), ("tick_" + STOCK, tick(last=3.0))])
    assert [(e.tick.order_book_id, e.tick["last"]) for e in events] == [(STOCK, 3.0), (FUTURE, 5.0)]


def test_market_events_come_before_the_passs_ticks(run):
    events = run.exchange([
        ("tick_" + STOCK, tick(last=1.0)),
        ("market_event", "bar 2024-01-02T10:00:00"),
        ("market_event", "bar 2024-01-02T10:01:00"),
        ("market_event", "open_auction 2024-01-02T09:25:00"),  # nothing in tick runs
        ("market_event", "after_trading 2024-01-02T15:30:00"),
        ("market_event", "before_trading 2024-01-02T21:00:00"),  # night: the flag is on
        ("market_event", "bar 2024-01-02T12:00:00"),  # outside the trading period
    ])
    assert [(e.event_type, e.calendar_dt) for e in events] == [
        (EVENT.BAR, at(2024, 1, 2, 10, 1)), (EVENT.AFTER_TRADING, at(2024, 1, 2, 15, 30)),
        (EVENT.BEFORE_TRADING, at(2024, 1, 2, 21)), (EVENT.TICK, at(2024, 1, 2, 10))]


@pytest.mark.parametrize("parser", ["dateutil's", "with float hours"])
def test_night_market_events_need_night_trading(env, run, monkeypatch, parser):
    if parser != "dateutil's":
        # The night test compares the parser's hour as Python compares it.
        monkeypatch.setattr("dateutil.parser.parse", FloatHour.parser(dateutil.parser.parse))
    env.update_universe([STOCK, SENTINEL])  # no night session any more
    events = run.exchange([("market_event", "before_trading 2024-01-02T21:00:00"),
                           ("market_event", "after_trading 2024-01-02T15:30:00")])
    assert [(e.event_type, e.calendar_dt.hour) for e in events] == [(EVENT.AFTER_TRADING, 15)]


UNREADABLE = [
    b"\xff\xfe{}",
    "not json",
    "[1, 2]",
    "{}",
    tick(time=None),  # neither date and time nor a datetime number usable
    json.dumps({"date": 20240102}),
    json.dumps({"date": "20240102", "time": 100000000}),
    json.dumps({"date": 20240102.0, "time": 100000000}),
    tick(20241302),
    tick(time=250000000),
    tick(10 ** 40),
    json.dumps({"datetime": 10 ** 40}),
    json.dumps({"datetime": "soon"}),
    tick(20250102),  # no trading datetime: beyond the calendar
    "[" * 100000 + "]" * 100000,
    "1" * 5000,
    '{"date": NaN, "time": 100000000}',
    '{"date": 20240102, "time": Infinity}',
    '{"date": 20240102, "time": -Infinity}',
    '{"datetime": NaN}',
    '{"datetime": Infinity}',
    '{"datetime": null}',
    '{"date": true, "time": 100000000}',
    '{"date": "\\ud800", "time": 100000000}',  # a lone surrogate
    tick(time=-1),
    tick(-10 ** 40),
    tick(time=10 ** 30),
]


@pytest.mark.parametrize("payload", UNREADABLE, ids=range(len(UNREADABLE)))
def test_unreadable_ticks_are_dropped_and_the_pass_goes_on(run, caplog, payload):
    caplog.set_level("DEBUG", logger="vantor.system_log")
    events = run.exchange([("tick_" + FUTURE, tick(last=1.0)), ("tick_" + STOCK, payload),
                           ("market_event", b"bar \xff")])
    assert [e.tick.order_book_id for e in events] == [FUTURE]
    drops = [m for m in caplog.messages if m.startswith("drop ")]
    assert len(drops) == 2, drops
    assert run.exchange([("tick_" + STOCK, tick(last=2.0))])[0].tick["last"] == 2.0


@pytest.mark.parametrize("error, raised", [
    (LookupError("service down"), LookupError),
    # Not a quiet end of the stream, which would end the engine's loop as if the run were over.
    (StopIteration("service down"), RuntimeError),
])
def test_errors_of_the_data_service_end_the_stream(run, service, error, raised):
    get_tick_trading_period.cache_clear()
    service.set_error("get_trading_hours", error)
    with pytest.raises(raised) as caught:
        run.exchange([("tick_" + STOCK, tick())])
    assert caught.value is error or caught.value.__cause__ is error
    with pytest.raises(StopIteration):
        next(run.stream)


def test_absurd_values_of_the_other_fields_pass_on(run):
    payload = '{"date": 20240102, "time": 100000000, "name": "\\ud800", "last": 1e400, ' \
              '"volume": ' + "9" * 400 + ', "limit_up": NaN}'
    [event] = run.exchange([("tick_" + STOCK, payload)])
    fields = event.tick._tick_dict
    assert fields["name"] == "\ud800" and fields["last"] == float("inf")
    assert fields["volume"] == int("9" * 400) and fields["limit_up"] != fields["limit_up"]


def test_channel_names_are_sliced_as_python_slices_them(run, monkeypatch):
    """A replaced filter may hand over channel names that are no text: channel[5:] of each."""
    monkeypatch.setattr(TickFeed, "_filter_ticks", staticmethod(lambda events: {7: tick()}))
    with pytest.raises(TypeError, match="^'int' object is not subscriptable$"):
        run.exchange([("tick_" + STOCK, tick())])


def test_an_id_that_names_no_channel_ends_the_stream_with_pythons_error(make_env, hours,
                                                                        redis_url):
    engine(make_env, universe=["\ud800"])
    stream = TickFeed(redis_url, Logger()).events(None, None, "tick")
    with pytest.raises(UnicodeEncodeError):
        next(stream)
    with pytest.raises(StopIteration):
        next(stream)


# -- subscriptions that follow the universe ---------------------------------------------------


def subscribe_calls(admin):
    stats = admin.info("commandstats")
    return stats.get("cmdstat_subscribe", {}).get("calls", 0), \
        stats.get("cmdstat_unsubscribe", {}).get("calls", 0)


def test_subscriptions_follow_the_universe(env, run, redis_admin):
    channel = "tick_" + FUTURE
    env.update_universe([STOCK, SENTINEL])
    run.exchange([])
    run.exchange([])  # the pass after the change has ended: its re-subscription step ran
    wait_until(lambda: subscribers(redis_admin, channel) == 0, "the leaving channel unsubscribed")
    before = subscribe_calls(redis_admin)
    assert run.exchange([(channel, tick())], subscribed=False) == []
    for _ in range(3):
        run.exchange([])
    assert subscribe_calls(redis_admin) == before  # each change is sent once

    env.update_universe([STOCK, SENTINEL, FUTURE])  # it comes back
    run.exchange([])
    run.exchange([])
    assert subscribe_calls(redis_admin)[0] == before[0] + 1
    [event] = run.exchange([(channel, tick(last=7.0))])
    assert (event.tick.order_book_id, event.tick["last"]) == (FUTURE, 7.0)

    env.update_universe([STOCK, SENTINEL, FUTURE, SH_STOCK])  # it grows
    run.exchange([])
    run.exchange([])
    [event] = run.exchange([("tick_" + SH_STOCK, tick(last=8.0))])
    assert event.tick.order_book_id == SH_STOCK


def test_an_empty_universe_reads_no_ticks_until_it_grows(make_env, hours, runs, redis_url,
                                                         redis_admin):
    env = engine(make_env, universe=[])
    run = runs(redis_url)
    publish_when_subscribed(redis_url, [("market_event", "before_trading 2024-01-02T09:00:00")])
    assert next(run.stream).event_type == EVENT.BEFORE_TRADING
    env.update_universe([SENTINEL])
    publish_when_subscribed(redis_url, [run.sentinel()])
    # The channel is subscribed at the end of the pass that sees the new universe; market
    # events keep the passes coming until then.
    stop = threading.Event()

    def nudge():
        while not stop.wait(0.05):
            redis_admin.publish("market_event", "x")

    nudger = threading.Thread(target=nudge, daemon=True)
    nudger.start()
    try:
        assert run.events_before(run.sequence) == []
    finally:
        stop.set()
        nudger.join(10)


def test_ticks_are_not_held_back_behind_subscription_confirmations(env, runs, redis_url,
                                                                   monkeypatch):
    """After connecting, the first pass that finds ticks waiting reads them all, whatever the
    number of confirmations before them (one per subscribed channel)."""
    passes = []
    real = type(env).get_universe
    admin = redis.Redis.from_url(redis_url)
    channels = ["tick_" + i for i in (STOCK, SH_STOCK, FUTURE, SENTINEL)]

    def get_universe(self):
        passes.append(1)
        # Once every channel is subscribed, no pass starts before the ticks are published, so
        # the ticks wait behind the confirmations however slowly the publisher runs.
        if publisher.is_alive() and all(subscribers(admin, c) > 0 for c in channels):
            publisher.join(WAIT)
        return real(self)

    monkeypatch.setattr(type(env), "get_universe", get_universe)
    run = runs(redis_url)
    publisher = publish_when_subscribed(
        redis_url, [("tick_" + i, tick(last=1.0)) for i in (STOCK, SH_STOCK, FUTURE)] + [run.sentinel()])
    try:
        events = run.events_before(run.sequence)
    finally:
        admin.close()
    assert {e.tick.order_book_id for e in events} == {STOCK, SH_STOCK, FUTURE}
    # Two reads for the trading period at the first pull, one at the connection, at most one
    # re-subscription step before the ticks' pass; a confirmation per pass would need a pass
    # per subscribed channel (four) before them.
    assert len(passes) <= 4

"""The bar feed against a real redis-server: market-event validity and coalescing, the saved
night flag, the universe's trading period, the event stream (lazy, a generator, night and
trading-period rules, pauses) and its survival of Redis faults."""

import collections.abc
import datetime
import json
import os
import subprocess
import sys
import types

import dateutil.parser
import pytest
import redis
from vantor.core.events import EVENT
from vantor.utils import TimeRange

from feeds_support import bounded  # noqa: F401  (an autouse fixture: no stream outlives its bound)
from feeds_support import pauses  # noqa: F401  (fixture)
from feeds_support import (FUTURE, STOCK, FloatHour, Logger, Pauses, Repeating, engine,
                           publish_when_subscribed, subscribers, wait_until)
from vantor_mod_orbisto_data import bar_feed
from vantor_mod_orbisto_data.bar_feed import BarFeed

D = "2024-01-02T09:31:00"


@pytest.fixture
def streams(redis_admin):
    """Opens event streams and closes them after the test, their subscriptions gone."""
    opened = []

    def open_stream(feed, frequency="1m"):
        stream = feed.events(None, None, frequency)
        opened.append(stream)
        return stream

    yield open_stream
    for stream in opened:
        stream.close()
    wait_until(lambda: subscribers(redis_admin, "market_event") == 0, "subscriptions closed")


@pytest.fixture
def env(make_env):
    return engine(make_env, universe=[STOCK])


def texts_of(events):
    return [(e.event_type, e.calendar_dt) for e in events]


def pull(stream, count):
    return [next(stream) for _ in range(count)]


# -- construction and module ------------------------------------------------------------------


def test_construction_keeps_its_settings_and_listens_to_universe_changes(env):
    logger = Logger()
    feed = BarFeed("redis://127.0.0.1:1/0", logger)  # nothing is sent: no server needed
    assert isinstance(feed._redis, redis.Redis)
    assert feed._logger is logger and feed._env is env
    assert (feed._trading_period, feed._need_night_trading) == (None, False)
    assert feed._is_first_before_trading_bar is True
    assert feed.EVENTS == {"bar", "before_trading", "after_trading", "open_auction"}
    assert feed.EVENT_DELAY_MAX == 600
    env.update_universe([STOCK, FUTURE])
    assert feed._need_night_trading is True
    assert TimeRange(datetime.time(21, 0), datetime.time(23, 0)) in feed._trading_period


def test_the_trading_period_reads_the_universe_then_the_accounts(env, monkeypatch):
    feed = BarFeed("redis://127.0.0.1:1/0", Logger())
    reads = []

    class Base:
        @property
        def accounts(self):
            reads.append("accounts")
            return {"STOCK": 1}

    monkeypatch.setattr(env, "get_universe", lambda: reads.append("universe") or {STOCK})
    monkeypatch.setattr(env.config, "base", Base())
    monkeypatch.setattr("vantor.utils.get_trading_period", lambda u, a: reads.append(("period", u, a)) or [])
    monkeypatch.setattr("vantor.utils.is_night_trading", lambda u: reads.append(("night", u)) or False)
    feed._gen_trading_period(object())
    assert reads == ["universe", "accounts", ("period", {STOCK}, {"STOCK": 1}), "universe", ("night", {STOCK})]


@pytest.mark.parametrize("module", ["bar_feed", "tick_feed"])
def test_importing_a_feed_module_reseeds_the_random_generator(module, tmp_path):
    code = ("import random, sys\n"
            "calls = []\n"
            "random.seed = lambda *a, **k: calls.append((a, k))\n"
            f"import vantor_mod_orbisto_data.{module} as m\n"
            "from vantor_mod_orbisto_data.bar_feed import BarFeed\n"
            "assert calls and calls[-1] == ((), {}), calls\n"
            "assert getattr(m, 'BarFeed', BarFeed) is BarFeed\n")
    done = subprocess.run([sys.executable, "-c", code], env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
                          capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert done.returncode == 0, done.stderr


# -- validity and coalescing ------------------------------------------------------------------


@pytest.mark.parametrize("text, valid", [
    (f"bar {D}", True),
    (f"  bar\t{D}\n", True),
    (f"before_trading {D}", True),
    ("bar 2024-01-02 09:31:00", False),  # three tokens
    ("bar", False),
    (f"BAR {D}", False),
    (f"tick {D}", False),
    ("bar not-a-date", False),
    ("bar 99999999999999999999999", False),  # the parser overflows
    ("bar 2023-06-01T09:31:00", False),  # no trading datetime: outside the calendar
    ("", False),
    ("bar " + "9" * 5000, False),  # beyond int()'s digit limit
    ("bar nan", False),
    ("bar inf", False),
    ("bar 1e400", False),
    ("bar 10000-01-01T09:31:00", False),  # a year beyond datetime's
    ("bar -1", False),
    ("bar 2024-01-02T09:\ud800", False),  # a lone surrogate
    ("\ud800 " + D, False),
])
def test_validity_of_market_event_texts(env, text, valid):
    assert BarFeed._is_valid_event(text) is valid


S, A, O = f"before_trading {D}", f"after_trading {D}", f"open_auction {D}"
B1, B2, B3, B4 = (f"bar 2024-01-02T09:3{i}:00" for i in range(1, 5))
X = "bar 2024-01-02 09:35:00"


@pytest.mark.parametrize("batch, kept", [
    ([S, B1, B2, X, B3, A, B4], [S, B3, A, B4]),
    ([], []),
    ([X], []),
    ([B1], [B1]),
    ([B1, B2], [B2]),
    ([B1, O, B2], [B1, O, B2]),
    ([B1, X, B2], [B2]),
    ([S, B1, B2, B3], [S, B3]),
    ([f"  {B1}", B2], [f"  {B1}", B2]),  # a bar text starting with blanks is never coalesced
    ([B1.replace(" ", "\t"), B2], [B1.replace(" ", "\t"), B2]),
])
def test_filter_drops_invalid_texts_and_keeps_the_last_of_each_bar_run(env, batch, kept):
    result = BarFeed._filter_bars(batch)
    assert result == kept and result is not batch


def test_filter_and_validity_are_those_of_the_class_itself(env, monkeypatch):
    class Strict(BarFeed):
        EVENTS = {"bar"}

        @staticmethod
        def _is_valid_event(e):
            return False

    assert Strict._filter_bars([S, B1]) == [S, B1]
    monkeypatch.setattr(BarFeed, "_is_valid_event", staticmethod(lambda e: e == B1))
    assert Strict._filter_bars([S, B1]) == [B1]


# -- state ------------------------------------------------------------------------------------


def test_state_round_trip(env):
    feed = BarFeed("redis://127.0.0.1:1/0", Logger())
    assert json.loads(feed.get_state().decode("utf-8")) == {"_need_night_trading": False}
    feed.set_state(feed.get_state())
    assert feed._need_night_trading is False
    feed._need_night_trading = True
    saved = feed.get_state()
    assert isinstance(saved, bytes)
    feed._need_night_trading = False
    feed.set_state(saved)
    assert feed._need_night_trading is True


@pytest.mark.parametrize("state, error", [
    (b"{}", KeyError),
    (b"\xff\xfe", UnicodeDecodeError),
    (b"not json", ValueError),
    (b"[1]", ValueError),
    (None, AttributeError),
])
def test_state_errors_leave_the_flag(env, state, error):
    feed = BarFeed("redis://127.0.0.1:1/0", Logger())
    feed._need_night_trading = "kept"
    with pytest.raises(error):
        feed.set_state(state)
    assert feed._need_night_trading == "kept"


class Text(str):
    """A JSON text whose encoding is no bytes object."""

    def encode(self, *args):
        return bytearray(str(self), *args)


def test_state_is_what_the_json_texts_encoding_gives(env, monkeypatch):
    monkeypatch.setattr(bar_feed, "json_utils", types.SimpleNamespace(
        convert_dict_to_json=lambda mapping: Text("saved")))
    feed = BarFeed("redis://127.0.0.1:1/0", Logger())
    assert feed.get_state() == bytearray(b"saved")


# -- the stream: laziness and the generator protocol -------------------------------------------


def test_the_stream_is_a_lazy_generator(env):
    feed = BarFeed("redis://127.0.0.1:1/0", Logger())
    stream = feed.events(None, None, "tick")
    assert isinstance(stream, collections.abc.Generator)
    assert feed._trading_period is None  # nothing ran
    with pytest.raises(RuntimeError, match="^bar feed support 1m only$"):
        next(stream)
    assert feed._trading_period is not None  # computed before the frequency test
    with pytest.raises(StopIteration):
        next(stream)


def test_generator_protocol_before_the_first_pull(env):
    feed = BarFeed("redis://127.0.0.1:1/0", Logger())
    with pytest.raises(TypeError):
        feed.events(None, None, "1m").send(1)
    stream = feed.events(None, None, "1m")
    stream.close()
    with pytest.raises(StopIteration):
        next(stream)
    stream = feed.events(None, None, "1m")
    with pytest.raises(KeyError):
        stream.throw(KeyError("x"))
    with pytest.raises(StopIteration):
        stream.send(None)
    assert feed._trading_period is None


# -- the stream: events from published texts ----------------------------------------------------


def test_a_batch_is_filtered_and_coalesced(env, pauses, redis_url, streams):
    stream = streams(BarFeed(redis_url, Logger()))
    publish_when_subscribed(redis_url, [("market_event", t) for t in [S, B1, B2, X, B3, A, B4]])
    events = pull(stream, 4)
    at = datetime.datetime
    assert texts_of(events) == [
        (EVENT.BEFORE_TRADING, at(2024, 1, 2, 9, 31)), (EVENT.BAR, at(2024, 1, 2, 9, 33)),
        (EVENT.AFTER_TRADING, at(2024, 1, 2, 9, 31)), (EVENT.BAR, at(2024, 1, 2, 9, 34))]
    assert events[1].trading_dt == at(2024, 1, 2, 9, 33)


def until_open_auction(stream):
    """The events before the next OPEN_AUCTION event (which ends each probe below)."""
    events = []
    while True:
        event = next(stream)
        if event.event_type == EVENT.OPEN_AUCTION:
            return events
        events.append(event)


PROBE_END = ("market_event", "open_auction 2024-01-03T09:25:00")


@pytest.mark.parametrize("clock, night", [
    ("19:59:00", False), ("20:00:00", True), ("23:30:00", True), ("03:59:00", True),
    ("04:00:00", False)])
@pytest.mark.parametrize("universe", [[STOCK], [STOCK, FUTURE]])
def test_night_texts_need_night_trading(make_env, pauses, redis_url, streams, caplog, clock, night,
                                        universe):
    engine(make_env, universe=universe)
    stream = streams(BarFeed(redis_url, Logger()))
    text = f"before_trading 2024-01-02T{clock}"
    publish_when_subscribed(redis_url, [("market_event", text), PROBE_END])
    caplog.set_level("INFO", logger="vantor.system_log")
    events = until_open_auction(stream)
    handled = FUTURE in universe or not night
    assert [e.event_type for e in events] == ([EVENT.BEFORE_TRADING] if handled else [])
    assert f"Event Source: {text}" in caplog.messages


@pytest.mark.parametrize("clock, universe, kept", [
    ("10:00:00", [STOCK], True),
    ("12:00:00", [STOCK], False),  # the lunch break
    ("21:30:00", [STOCK, FUTURE], True),  # the night session, trading the next day
    ("23:30:00", [STOCK, FUTURE], False),  # a night time outside the period
])
def test_bars_only_inside_the_trading_period(make_env, pauses, redis_url, streams, clock, universe,
                                             kept):
    engine(make_env, universe=universe)
    stream = streams(BarFeed(redis_url, Logger()))
    publish_when_subscribed(redis_url, [("market_event", f"bar 2024-01-02T{clock}"), PROBE_END])
    events = until_open_auction(stream)
    assert len(events) == (1 if kept else 0)
    if kept:
        assert events[0].calendar_dt.time() == datetime.time.fromisoformat(clock)
        assert events[0].trading_dt.date() == (
            datetime.date(2024, 1, 3) if clock >= "19" else datetime.date(2024, 1, 2))


@pytest.mark.parametrize("delay_max, before, after", [
    (None, 5.0, 300.0),  # 0.5 * 600 // 60 and 0.5 * 600
    (120, 1.0, 60.0),
    (0, 0.0, 0.0),
])
def test_pauses_before_the_days_first_before_trading_and_every_after_trading(
        env, pauses, redis_url, streams, delay_max, before, after):
    feed = BarFeed(redis_url, Logger())
    if delay_max is not None:
        feed.EVENT_DELAY_MAX = delay_max
    stream = streams(feed)
    day = [S, S, A, S, O]
    publish_when_subscribed(redis_url, [("market_event", t) for t in day])
    seen = []
    for _ in day:
        next(stream)
        seen.append(list(pauses.calls))
    assert seen == [[before], [before], [before, after], [before, after, before],
                    [before, after, before]]
    assert feed._is_first_before_trading_bar is False


def test_pauses_and_state_go_through_the_modules_globals(env, redis_url, streams, monkeypatch):
    """time, random and json_utils are read from the module at each use, as its globals."""
    def not_this_one(*args):
        raise AssertionError("the module's own global was not used")

    monkeypatch.setattr("time.sleep", not_this_one)
    monkeypatch.setattr("random.random", not_this_one)
    recorded = Pauses()
    monkeypatch.setattr(bar_feed, "time", types.SimpleNamespace(sleep=recorded))
    monkeypatch.setattr(bar_feed, "random", types.SimpleNamespace(random=lambda: 0.25))
    monkeypatch.setattr(bar_feed, "json_utils", types.SimpleNamespace(
        convert_dict_to_json=lambda mapping: "saved", convert_json_to_dict=lambda text: {"_need_night_trading": text}))
    feed = BarFeed(redis_url, Logger())
    assert feed.get_state() == b"saved"
    feed.set_state(b"restored")
    assert feed._need_night_trading == "restored"
    stream = streams(feed)
    publish_when_subscribed(redis_url, [("market_event", S), ("market_event", A)])
    assert [e.event_type for e in pull(stream, 2)] == [EVENT.BEFORE_TRADING, EVENT.AFTER_TRADING]
    assert recorded.calls == [2.0, 150.0]


def test_unreadable_payloads_are_dropped(env, pauses, redis_url, streams, caplog):
    stream = streams(BarFeed(redis_url, Logger()))
    caplog.set_level("DEBUG", logger="vantor.system_log")
    publish_when_subscribed(redis_url, [("market_event", b"bar \xff\xfe"), ("market_event", "bar x"),
                                        ("market_event", S)])
    event = next(stream)
    assert event.event_type == EVENT.BEFORE_TRADING
    assert any(m.startswith("drop market event that is no UTF-8 text") for m in caplog.messages)
    assert any(m.startswith("redis msg {") and "'data': b'bar x'" in m for m in caplog.messages)


@pytest.mark.parametrize("error, raised", [
    (LookupError("engine"), LookupError),
    # Not a quiet end of the stream, which would end the engine's loop as if the run were over.
    (StopIteration("engine"), RuntimeError),
])
def test_errors_of_the_engine_end_the_stream(env, pauses, redis_url, streams, monkeypatch, error,
                                             raised):
    stream = streams(BarFeed(redis_url, Logger()))

    def broken(dt, period):
        raise error

    monkeypatch.setattr("vantor.utils.is_trading", broken)
    publish_when_subscribed(redis_url, [("market_event", B1)])
    with pytest.raises(raised) as caught:
        for _ in stream:
            pass
    assert caught.value is error or caught.value.__cause__ is error
    with pytest.raises(StopIteration):
        next(stream)


def test_the_night_test_compares_the_parsers_hour_as_python_does(env, pauses, redis_url, streams,
                                                                  monkeypatch):
    monkeypatch.setattr("dateutil.parser.parse", FloatHour.parser(dateutil.parser.parse))
    stream = streams(BarFeed(redis_url, Logger()))
    publish_when_subscribed(redis_url, [("market_event", "before_trading 2024-01-02T21:00:00"),
                                        ("market_event", S), PROBE_END])
    events = until_open_auction(stream)
    assert [(e.event_type, e.calendar_dt.hour) for e in events] == [(EVENT.BEFORE_TRADING, 9.0)]


def test_a_redis_error_thrown_in_at_a_yield_is_survived(env, pauses, redis_url, streams):
    logger = Logger()
    stream = streams(BarFeed(redis_url, logger))
    publish_when_subscribed(redis_url, [("market_event", S)])
    next(stream)
    publisher = Repeating(redis_url, [("market_event", A)])
    try:
        event = stream.throw(redis.ConnectionError("lost"))
    finally:
        publisher.stop()
    assert event.event_type == EVENT.AFTER_TRADING
    assert logger.warnings == ["redis error: lost"] and pauses.calls[-2:] == [3, 300.0]


def test_a_failed_subscription_is_tried_again_after_a_pause(env, pauses, redis_url, streams,
                                                           monkeypatch):
    logger = Logger()
    feed = BarFeed(redis_url, logger)
    real_pubsub = feed._redis.pubsub
    made = []

    def pubsub():
        ps = real_pubsub()
        made.append(ps)
        if len(made) <= 2:
            def refuse(*channels):
                raise redis.ConnectionError("refused")

            ps.subscribe = refuse
        return ps

    monkeypatch.setattr(feed._redis, "pubsub", pubsub)
    stream = streams(feed)
    publish_when_subscribed(redis_url, [("market_event", S)])
    assert next(stream).event_type == EVENT.BEFORE_TRADING
    assert logger.warnings == ["redis error: refused"] * 2
    assert pauses.calls == [3, 3, 5.0]
    assert len(made) == 3
    made.clear()  # the stream's own subscription is closed with the stream

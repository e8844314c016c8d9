"""Helpers of the feed tests: a small engine set-up (calendar, instruments, universe), a
publisher that waits for the feeds' subscriptions, recorded pauses, a logger that keeps its
warnings, and a redis-server restarted on its own port."""

import datetime
import faulthandler
import json
import subprocess
import threading
import time

import pandas as pd
import pytest
import redis
from redis.backoff import NoBackoff
from redis.retry import Retry
from vantor.const import TRADING_CALENDAR_TYPE
from vantor.core.events import EVENT
from vantor.model.instrument import Instrument

from local_redis import LocalRedis
from vantor_mod_orbisto_data.tick_feed import TickFeed


class Stop(Exception):
    """Ends a stream from a patched pause."""


@pytest.fixture(autouse=True)
def bounded():
    """A stream that waits for a message that never comes fails the run instead of hanging it."""
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


STOCK = "000001.XSHE"
SH_STOCK = "600000.XSHG"
FUTURE = "RB2405"  # trades at night
SENTINEL = "IF2401"  # a day-only future whose ticks tell that a pass has been read
STOCK_HOURS = "09:30-11:30,13:00-15:00"
FUTURE_HOURS = "21:00-23:00,09:00-10:15,10:30-11:30,13:30-15:00"
INSTRUMENTS = {
    STOCK: {"order_book_id": STOCK, "type": "CS", "exchange": "XSHE"},
    SH_STOCK: {"order_book_id": SH_STOCK, "type": "CS", "exchange": "XSHG"},
    FUTURE: {"order_book_id": FUTURE, "type": "Future", "exchange": "SHFE",
             "underlying_symbol": "RB", "trading_hours": FUTURE_HOURS},
    SENTINEL: {"order_book_id": SENTINEL, "type": "Future", "exchange": "CFFEX",
               "underlying_symbol": "IF", "trading_hours": STOCK_HOURS},
}
TRADING_HOURS = {STOCK: STOCK_HOURS, SH_STOCK: STOCK_HOURS, FUTURE: FUTURE_HOURS,
                 SENTINEL: STOCK_HOURS}
# Trading days of January 2024; the engine has no trading datetime outside them.
TRADING_DATES = pd.bdate_range("2024-01-02", "2024-01-31")
WAIT = 10  # seconds: the bound of every wait of these helpers


class Source:
    """The engine's data source as far as the feeds reach it: calendar and instruments."""

    def __init__(self, extra=()):
        self._instruments = {i: Instrument(d) for i, d in INSTRUMENTS.items()}
        for order_book_id in extra:
            self._instruments[order_book_id] = Instrument(
                {"order_book_id": order_book_id, "type": "CS", "exchange": "XSHE"})

    def get_trading_calendars(self):
        return {TRADING_CALENDAR_TYPE.EXCHANGE: pd.DatetimeIndex(TRADING_DATES)}

    def get_instruments(self, id_or_syms=None, types=None):
        return [self._instruments[i] for i in id_or_syms if i in self._instruments]


def engine(make_env, universe=(), extra=()):
    """A stand-in environment over `Source` with `universe` (a stock account)."""
    env = make_env({"base": {"accounts": {"STOCK": 1000000}}})
    env.set_data_source(Source(extra))
    env.update_universe(universe)
    return env


class Logger:
    """The logger handed to a feed: keeps its warnings."""

    def __init__(self):
        self.warnings = []

    def warn(self, text):
        self.warnings.append(text)


class Pauses:
    """Stands in for time.sleep: records each pause; `then(seconds, index)` runs at each."""

    def __init__(self, then=None):
        self.calls = []
        self.then = then

    def __call__(self, seconds):
        self.calls.append(seconds)
        if self.then is not None:
            self.then(seconds, len(self.calls))


@pytest.fixture
def pauses(monkeypatch):
    """time.sleep recorded instead of slept (a Pauses), random.random fixed at 0.5."""
    recorded = Pauses()
    monkeypatch.setattr("time.sleep", recorded)
    monkeypatch.setattr("random.random", lambda: 0.5)
    return recorded


class FloatHour(datetime.datetime):
    """A parser's datetime whose hour is a float of the same value."""

    @property
    def hour(self):
        return float(super().hour)

    @classmethod
    def parser(cls, real_parse):
        """`real_parse` with its datetimes turned into this class."""
        def parse(token):
            parsed = real_parse(token)
            return cls.combine(parsed.date(), parsed.time())

        return parse


def subscribers(client, channel):
    return client.pubsub_numsub(channel)[0][1]


def wait_until(condition, what):
    deadline = time.monotonic() + WAIT
    pause = threading.Event()
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {WAIT} s: {what}")
        pause.wait(0.005)  # not time.sleep: tests replace it


def publish_when_subscribed(url, items, transaction=True):
    """Publishes the (channel, payload) items from a thread once each channel has a subscriber,
    all in one transaction (so a reader finds them together); returns the started thread."""

    def run():
        client = redis.Redis.from_url(url)
        try:
            for channel in dict.fromkeys(channel for channel, _ in items):
                wait_until(lambda: subscribers(client, channel) > 0, f"a subscriber of {channel}")
            pipe = client.pipeline(transaction=transaction)
            for channel, payload in items:
                pipe.publish(channel, payload)
            pipe.execute()
        finally:
            client.close()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


class Repeating:
    """Publishes the (channel, payload) items every 50 ms from a thread until stopped: for
    readers whose subscription is being replaced, which a subscriber count cannot tell."""

    def __init__(self, url, items):
        self._stop = threading.Event()
        self._url = url
        self._items = items
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        client = redis.Redis.from_url(self._url, retry=Retry(NoBackoff(), 0))
        try:
            while not self._stop.wait(0.05):
                try:
                    for channel, payload in self._items:
                        client.publish(channel, payload)
                except redis.RedisError:
                    pass  # the server is away or refuses for a while
        finally:
            client.close()

    def stop(self):
        self._stop.set()
        self._thread.join(WAIT)


def restart(server, folder):
    """Starts redis-server again on the port of the stopped `server`; returns the new one."""
    proc = subprocess.Popen(
        ["redis-server", "--bind", server.host, "--port", str(server.port), "--dir", str(folder),
         "--save", "", "--appendonly", "no", "--daemonize", "no", "--loglevel", "warning"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = redis.Redis(host=server.host, port=server.port, socket_connect_timeout=0.2,
                         retry=Retry(NoBackoff(), 0))

    def answers():
        try:
            return client.ping()
        except redis.ConnectionError:
            return False

    try:
        wait_until(answers, "the restarted redis-server to answer")
    finally:
        client.close()
    return LocalRedis(server.host, server.port, proc)


def client_count(client):
    return len(client.client_list())


def tick(date=20240102, time=100000000, **fields):
    return json.dumps({"date": date, "time": time, **fields})


class TickRun:
    """A tick feed's stream and a way to exchange messages with it: the published messages
    are followed by a sentinel tick, and the events before the sentinel's are the answer."""

    def __init__(self, url, admin, logger=None):
        self.url, self.admin = url, admin
        self.logger = logger or Logger()
        self.feed = TickFeed(url, self.logger)
        self.stream = self.feed.events(None, None, "tick")
        self.sequence = 0

    def sentinel(self):
        self.sequence += 1
        return ("tick_" + SENTINEL, tick(seq=self.sequence))

    def events_before(self, sequence):
        events = []
        while True:
            event = next(self.stream)
            if event.event_type == EVENT.TICK and event.tick.order_book_id == SENTINEL \
                    and "seq" in event.tick._tick_dict:
                assert event.tick["seq"] <= sequence
                if event.tick["seq"] == sequence:
                    return events
                continue
            events.append(event)

    def start(self):
        """First pull: subscribes; a sentinel published once subscribed ends it. The stream is
        then suspended at the end of a pass."""
        publish_when_subscribed(self.url, [self.sentinel()])
        return self.events_before(self.sequence)

    def exchange(self, items, subscribed=True):
        """Publishes `items` and a sentinel in one transaction while the stream is suspended at
        the end of a pass, so the next pass reads them all; returns the events before the
        sentinel's."""
        if subscribed:
            for channel in {c for c, _ in items}:
                wait_until(lambda: subscribers(self.admin, channel) > 0, f"a subscriber of {channel}")
        pipe = self.admin.pipeline(transaction=True)
        for channel, payload in items + [self.sentinel()]:
            pipe.publish(channel, payload)
        pipe.execute()
        threading.Event().wait(0.1)  # delivered into the feed's connections
        return self.events_before(self.sequence)

    def close(self):
        self.stream.close()

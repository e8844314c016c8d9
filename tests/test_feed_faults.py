"""Both feeds under real Redis faults, each on a redis-server of its own: the server stopped and
started again on its port, the subscriptions' connections killed, a port nothing listens on; the
recovery from a Redis error run as a Python generator's except block would run it; and a fuzz of
malformed messages among valid ones across many reconnections."""

import io
import json
import logging
import random
import socket
import sys
import time

import pytest
import redis
import redis.retry  # noqa: F401  (patched below)
from vantor.core.events import EVENT

from feeds_support import bounded  # noqa: F401  (an autouse fixture: no stream outlives its bound)
from feeds_support import (Stop, FUTURE, SENTINEL, SH_STOCK, STOCK, TRADING_HOURS, Logger, Pauses,
                           Repeating, TickRun, client_count, engine, publish_when_subscribed,
                           restart, subscribers, tick, wait_until)
from local_redis import LocalRedis, start_redis
from vantor_mod_orbisto_data.bar_feed import BarFeed
from vantor_mod_orbisto_data.tick_feed import TickFeed, get_tick_trading_period

PROBE = "before_trading 2024-01-02T09:{:02d}:00"


@pytest.fixture
def own_server(tmp_path):
    """A redis-server of the test's own; `holder[0]` is the one running now."""
    holder = [start_redis(tmp_path)]
    yield holder
    holder[0].stop()


@pytest.fixture
def fault_env(make_env, service, monkeypatch):
    get_tick_trading_period.cache_clear()
    for order_book_id, text in TRADING_HOURS.items():
        service.set_trading_hours(order_book_id, text)
    # redis-py's own reconnection attempts pause through a sleep bound at its import.
    monkeypatch.setattr(redis.retry, "sleep", lambda seconds: None)
    monkeypatch.setattr("random.random", lambda: 0.5)
    yield engine(make_env, universe=[STOCK, SENTINEL])
    get_tick_trading_period.cache_clear()


FEEDS = {"bar": (BarFeed, "1m"), "tick": (TickFeed, "tick")}


def open_stream(kind, url, logger):
    feed_class, frequency = FEEDS[kind]
    return feed_class(url, logger).events(None, None, frequency)


def next_probe(stream, url, minute=0):
    """The BEFORE_TRADING event of a probe text at 09:`minute`, published until it comes;
    events before it are skipped."""
    publisher = Repeating(url, [("market_event", PROBE.format(minute))])
    try:
        while True:
            event = next(stream)
            if event.event_type == EVENT.BEFORE_TRADING and event.calendar_dt.minute == minute:
                return event
    finally:
        publisher.stop()


@pytest.mark.parametrize("kind", FEEDS)
def test_server_stopped_and_started_again(kind, fault_env, own_server, tmp_path, monkeypatch):
    def then(seconds, count):
        if seconds == 3 and count_restarts[0] == 0:
            count_restarts[0] += 1
            own_server[0] = restart(own_server[0], tmp_path)

    count_restarts = [0]
    pauses = Pauses(then)
    monkeypatch.setattr("time.sleep", pauses)
    url = own_server[0].url
    logger = Logger()
    stream = open_stream(kind, url, logger)
    next_probe(stream, url)
    own_server[0].stop()
    assert next_probe(stream, url, minute=1).calendar_dt.minute == 1
    assert count_restarts == [1] and 3 in pauses.calls
    assert logger.warnings and all(w.startswith("redis error: ") for w in logger.warnings)
    stream.close()


@pytest.mark.parametrize("kind", FEEDS)
def test_subscriptions_killed(kind, fault_env, own_server, monkeypatch):
    monkeypatch.setattr("time.sleep", Pauses())
    url = own_server[0].url
    admin = redis.Redis.from_url(url)
    stream = open_stream(kind, url, Logger())
    next_probe(stream, url)
    connections = client_count(admin)
    for minute in range(1, 6):
        killed = admin.client_kill_filter(_type="pubsub")
        assert killed == (2 if kind == "tick" else 1)
        next_probe(stream, url, minute)
    # Closed publishers' connections may take a moment to leave the server's list.
    wait_until(lambda: client_count(admin) <= connections, "no connection left behind")
    stream.close()
    admin.close()


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.mark.parametrize("kind", FEEDS)
def test_unreachable_port_stopped_by_the_pause(kind, fault_env, monkeypatch):
    def then(seconds, count):
        if count == 3:
            raise Stop()

    pauses = Pauses(then)
    monkeypatch.setattr("time.sleep", pauses)
    logger = Logger()
    stream = open_stream(kind, f"redis://127.0.0.1:{free_port()}/0", logger)
    with pytest.raises(Stop):
        next(stream)
    assert pauses.calls == [3, 3, 3]
    assert len(logger.warnings) == 3
    assert all(w.startswith("redis error: ") and "127.0.0.1" in w for w in logger.warnings)
    with pytest.raises(StopIteration):
        next(stream)


@pytest.mark.parametrize("kind", FEEDS)
def test_unreachable_port_until_a_server_answers(kind, fault_env, tmp_path, monkeypatch):
    port = free_port()
    started = []

    def then(seconds, count):
        if count == 2:
            started.append(restart(LocalRedis("127.0.0.1", port, None), tmp_path))

    monkeypatch.setattr("time.sleep", Pauses(then))
    logger = Logger()
    url = f"redis://127.0.0.1:{port}/0"
    stream = open_stream(kind, url, logger)
    try:
        assert next_probe(stream, url).event_type == EVENT.BEFORE_TRADING
        assert len(logger.warnings) == 2
    finally:
        stream.close()
        for server in started:
            server.stop()


# -- the recovery from a Redis error runs as an except block ----------------------------------

NOWHERE = "redis://127.0.0.1:1/0"  # every pull of a stream on it fails


def python_stream(logger, first_event):
    """The stream as a Python generator: an event (when `first_event`), then a Redis pull that
    fails, inside a try block whose except clause recovers. What CPython gives here is what
    the feeds' streams must give."""
    client = redis.Redis.from_url(NOWHERE)
    while True:
        try:
            if first_event:
                first_event = False
                yield "event"
            client.pubsub().subscribe("market_event")
        except redis.RedisError as error:
            logger.warn(f"redis error: {error}")
            time.sleep(3)


STREAMS = ["python", *FEEDS]


@pytest.fixture
def suspended(fault_env, redis_url):
    """Opens a stream of `kind` ready for a Redis error on `path`: its next pull fails ("pull"),
    or it is suspended at a yield of its first event for an error thrown in ("throw")."""
    opened = []

    def open_at(kind, path, logger):
        if kind == "python":
            stream = python_stream(logger, first_event=path == "throw")
        else:
            stream = open_stream(kind, NOWHERE if path == "pull" else redis_url, logger)
            if path == "throw":
                publish_when_subscribed(redis_url, [("market_event", PROBE.format(0))])
        opened.append(stream)
        if path == "throw":
            next(stream)
        return stream

    yield open_at
    for stream in opened:
        stream.close()


class Inner(Exception):
    """Raised and handled inside the logger."""


class Outer(Exception):
    """Raised by the logger while it handles `Inner`."""


class Handled(Exception):
    """What the stream's caller is handling while it pulls."""


class Recording(Logger):
    """Keeps, at each warning, the exception being handled, then runs `act(again)`."""

    def __init__(self, act, again):
        super().__init__()
        self.act, self.again = act, again
        self.handled = []

    def warn(self, text):
        super().warn(text)
        self.handled.append(sys.exception())
        self.act(self.again)


def raised_in_own_try(again):
    try:
        raise Inner()
    except Inner:
        raise Outer()


def bare_raise(again):
    raise  # re-raises what the recovery handles, if anything


def raise_again(again):
    raise again


# What the logger does, and how the error that ends the stream (`raised`) stands to the Redis
# error (`lost`) and to `again`, an error object raised before.
RECOVERIES = {
    "own try/except": (raised_in_own_try,
                       lambda raised, lost, again: type(raised) is Outer and
                       type(raised.__context__) is Inner and raised.__context__.__context__ is lost),
    "exc_info": (lambda again: None,  # the pause ends it
                 lambda raised, lost, again: type(raised) is Stop and raised.__context__ is lost),
    "bare raise": (bare_raise, lambda raised, lost, again: raised is lost),
    "raised again": (raise_again,
                     lambda raised, lost, again: raised is again and again.__context__ is lost),
}


def pull(stream, path, thrown):
    """The pull that meets the Redis error: the stream's own ("pull") or `thrown` ("throw")."""
    if path == "pull":
        next(stream)
    else:
        stream.throw(thrown)


def stop_at_pause(count):
    """time.sleep, raising Stop at the recovery's `count`th pause (of 3 seconds); returns the
    recovery's pauses too."""
    pauses = []

    def pause(seconds):
        if seconds == 3:  # not the bar feed's pause before the day's first event
            pauses.append(seconds)
            if len(pauses) == count:
                raise Stop()

    return pause, pauses


@pytest.mark.parametrize("recovery", RECOVERIES)
@pytest.mark.parametrize("path", ["pull", "throw"])
@pytest.mark.parametrize("kind", STREAMS)
def test_the_recovery_handles_the_redis_error_as_an_except_block(kind, path, recovery, suspended,
                                                                monkeypatch):
    """While the recovery runs, its Redis error is the exception being handled (sys.exc_info(),
    a bare raise, the context of what is raised); the caller's own comes back after it."""
    act, stands = RECOVERIES[recovery]
    again = Outer("again")
    again.__context__ = KeyError("stale")  # as an earlier raise of it left it
    thrown = redis.ConnectionError("lost")
    monkeypatch.setattr("time.sleep", stop_at_pause(1)[0])
    logger = Recording(act, again)
    stream = suspended(kind, path, logger)
    try:
        raise Handled()
    except Handled as before:
        with pytest.raises(BaseException) as caught:
            pull(stream, path, thrown)
        assert sys.exception() is before
    (lost,) = logger.handled
    if path == "throw":
        assert lost is thrown
    else:
        assert isinstance(lost, redis.ConnectionError)
        assert logger.warnings == [f"redis error: {lost}"]
    assert stands(caught.value, lost, again)
    with pytest.raises(StopIteration):
        next(stream)


@pytest.mark.parametrize("path", ["pull", "throw"])
@pytest.mark.parametrize("kind", STREAMS)
def test_a_calling_generator_keeps_no_exception_of_its_callers(kind, path, suspended,
                                                              monkeypatch):
    """A Python generator that pulls the stream, resumed once while its caller handles an
    exception and once when not, sees only its caller's: the recovery puts back exactly what
    the generator itself was handling. On "pull" a first recovery ends well, a second raises."""
    pause, pauses = stop_at_pause(1 if path == "throw" else 2)
    monkeypatch.setattr("time.sleep", pause)
    stream = suspended(kind, path, Logger())

    def caller():
        try:
            pull(stream, path, redis.ConnectionError("lost"))
        except Stop:
            pass
        yield sys.exception()
        yield sys.exception()

    try:
        raise Handled()
    except Handled as before:
        pulling = caller()
        assert next(pulling) is before
    assert next(pulling) is None
    assert pauses == ([3] if path == "throw" else [3, 3])


class TracebackLogger(Logger):
    """Logs each warning through `logging` with exc_info=True, as a user's logger may; keeps
    the text of each."""

    def __init__(self):
        super().__init__()
        self.texts = []
        self.stream = io.StringIO()
        self.logger = logging.Logger("feed")
        self.logger.addHandler(logging.StreamHandler(self.stream))

    def warn(self, text):
        super().warn(text)
        self.logger.warning(text, exc_info=True)
        self.texts.append(self.stream.getvalue())
        self.stream.seek(0)
        self.stream.truncate()


@pytest.mark.parametrize("kind", STREAMS)
def test_an_error_thrown_in_is_logged_with_a_traceback_entry_of_the_stream(kind, suspended, monkeypatch):
    """An error never raised before, thrown in at the stream's yield, reaches the recovery's
    logger with a traceback that shows the stream, as a Python generator shows its frame."""
    monkeypatch.setattr("time.sleep", stop_at_pause(1)[0])
    logger = TracebackLogger()
    stream = suspended(kind, "throw", logger)
    with pytest.raises(Stop):
        stream.throw(redis.ConnectionError("lost"))
    (text,) = logger.texts
    lines = text.splitlines()
    assert lines[:2] == ["redis error: lost", "Traceback (most recent call last):"], text
    assert lines[-1] == "redis.exceptions.ConnectionError: lost", text
    entries = [line for line in lines if line.startswith("  File ")]
    if kind == "python":
        assert len(entries) == 1 and entries[0].endswith(", in python_stream"), text
    else:
        module = FEEDS[kind][0].__module__
        assert entries == [f'  File "<{module}._EventStream>", line 1, in _EventStream'], text


# -- fuzz -------------------------------------------------------------------------------------


def malformed(rng):
    """A payload that is no readable tick (nor a valid market event)."""
    kind = rng.randrange(9)
    if kind == 0:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
    if kind == 1:
        return tick(last=1.5)[:rng.randrange(1, 20)]  # truncated JSON
    if kind == 2:
        return json.dumps({"date": rng.choice(["x", 1.5, None, [], {}]), "time": 100000000})
    if kind == 3:
        return json.dumps({"date": 20240102, "time": rng.choice(["1", 2.5, True, [1]])})
    if kind == 4:
        return json.dumps({"date": rng.randrange(10 ** 20, 10 ** 30), "time": 10 ** rng.randrange(9, 40)})
    if kind == 5:
        return json.dumps({"datetime": rng.choice([10 ** 40, -1, "x", 2.5, 20241399093000000])})
    if kind == 6:
        return json.dumps(rng.choice([[1, 2], "text", 3, None, True]))
    if kind == 7:
        return "9" * rng.randrange(4400, 6000)  # beyond the decoder's digit limit
    return json.dumps({"last": rng.random()})  # no time stamp


def test_fuzz_malformed_messages_among_valid_ones(fault_env, own_server, make_env, monkeypatch):
    """Thousands of malformed payloads among valid ticks; every few rounds the subscriptions
    are killed while the server refuses them for a while, so the feed makes new ones itself."""
    env = fault_env
    env.update_universe([STOCK, SH_STOCK, FUTURE, SENTINEL])
    url = own_server[0].url
    admin = redis.Redis.from_url(url)
    refusing = []

    def then(seconds, count):
        # Each pause after a refused subscription; the second lets the server accept again.
        if refusing and len(refusing) == 2:
            admin.config_set("requirepass", "")
            refusing.clear()
        elif refusing:
            refusing.append(seconds)

    monkeypatch.setattr("time.sleep", Pauses(then))
    logger = Logger()
    run = TickRun(url, admin, logger)
    run.start()
    connections = client_count(admin)
    rng = random.Random(20240102)
    channels = ["tick_" + STOCK, "tick_" + SH_STOCK, "tick_" + FUTURE, "market_event"]
    sent = 0
    for round_number in range(40):
        if round_number % 8 == 7:
            admin.config_set("requirepass", "secret")  # this connection stays signed in
            refusing.append("on")
            assert admin.client_kill_filter(_type="pubsub") == 2
            warnings = len(logger.warnings)
            publisher = Repeating(url, [run.sentinel()])
            try:
                assert run.events_before(run.sequence) == []
            finally:
                publisher.stop()
            assert len(logger.warnings) > warnings
            wait_until(lambda: client_count(admin) <= connections, "no connection left behind")
            continue
        items = [(rng.choice(channels), malformed(rng)) for _ in range(90)]
        sent += len(items)
        # A valid tick, the last of its channel in the pass, so the one the pass keeps.
        valid = rng.choice([STOCK, SH_STOCK, FUTURE])
        items.append(("tick_" + valid, tick(last=float(round_number))))
        events = run.exchange(items)
        assert [(e.tick.order_book_id, e.tick["last"]) for e in events] == \
            [(valid, float(round_number))]
    assert sent > 3000
    wait_until(lambda: client_count(admin) <= connections, "no connection left behind")
    for channel in channels[:3]:
        assert subscribers(admin, channel) == 1
    run.close()
    admin.close()

"""Both feeds' event streams as generator objects: a StopIteration raised inside a stream is an
error, never a quiet end of the run; a finished stream stops without a value; the protocol's
argument errors are a Python generator's; and a stream kept on its own feed is collected with
the feed, its Redis client and its connections."""

import gc
import re
import warnings
import weakref

import pytest
import redis
from vantor.core.events import EVENT
from vantor.environment import Environment

from feeds_support import bounded  # noqa: F401  (an autouse fixture: no stream outlives its bound)
from feeds_support import pauses  # noqa: F401  (fixture)
from feeds_support import STOCK, Logger, client_count, engine, publish_when_subscribed, wait_until
from vantor_mod_orbisto_data.bar_feed import BarFeed
from vantor_mod_orbisto_data.tick_feed import TickFeed

FEEDS = {"bar": (BarFeed, "1m"), "tick": (TickFeed, "tick")}
NOWHERE = "redis://127.0.0.1:1/0"  # streams that end before their first Redis command
BEFORE_TRADING = ("market_event", "before_trading 2024-01-02T09:00:00")


class Finished(StopIteration):
    """A StopIteration subclass of some library's own."""


@pytest.fixture
def env(make_env):
    return engine(make_env, universe=[STOCK])


def open_stream(kind, url, logger=None):
    feed_class, frequency = FEEDS[kind]
    return feed_class(url, logger or Logger()).events(None, None, frequency)


@pytest.fixture
def started(redis_url, pauses):
    """Streams suspended after their first event (subscribed, connections open); closed after
    the test."""
    opened = []

    def start(kind, logger=None):
        stream = open_stream(kind, redis_url, logger)
        opened.append(stream)
        publish_when_subscribed(redis_url, [BEFORE_TRADING])
        assert next(stream).event_type == EVENT.BEFORE_TRADING
        return stream

    yield start
    for stream in opened:
        stream.close()


# -- a StopIteration inside a stream ------------------------------------------------------------

PULLS = {
    "for": lambda stream: [event for event in stream],  # the engine's loop over the stream
    "next": next,
    "send": lambda stream: stream.send(None),
}


@pytest.mark.parametrize("kind", FEEDS)
@pytest.mark.parametrize("error_class", [StopIteration, Finished])
@pytest.mark.parametrize("pull", PULLS)
def test_a_stop_iteration_raised_inside_a_stream_is_an_error(kind, error_class, pull, env,
                                                              monkeypatch):
    raised = error_class("no period")

    def broken(universe, accounts):
        raise raised

    monkeypatch.setattr("vantor.utils.get_trading_period", broken)
    stream = open_stream(kind, NOWHERE)
    with pytest.raises(RuntimeError, match="^generator raised StopIteration$") as caught:
        PULLS[pull](stream)
    assert caught.value.__cause__ is raised and caught.value.__suppress_context__
    assert caught.value.__context__ is raised
    with pytest.raises(StopIteration):
        next(stream)


@pytest.mark.parametrize("kind", FEEDS)
def test_a_stop_iteration_thrown_in_at_a_yield_is_an_error(kind, env, started):
    stream = started(kind)
    thrown = StopIteration("thrown")
    with pytest.raises(RuntimeError, match="^generator raised StopIteration$") as caught:
        stream.throw(thrown)
    assert caught.value.__cause__ is thrown
    with pytest.raises(StopIteration):
        next(stream)


class FailingLogger(Logger):
    def warn(self, text):
        raise Finished(text)


@pytest.mark.parametrize("kind", FEEDS)
def test_a_stop_iteration_raised_while_a_thrown_redis_error_is_handled(kind, env, started):
    stream = started(kind, FailingLogger())
    lost = redis.ConnectionError("lost")
    with pytest.raises(RuntimeError, match="^generator raised StopIteration$") as caught:
        stream.throw(lost)
    raised = caught.value.__cause__
    assert type(raised) is Finished and raised.args == ("redis error: lost",)
    assert raised.__context__ is lost
    with pytest.raises(StopIteration):
        next(stream)


class Broken(Exception):
    """An error of the recovery from a Redis error."""


def fail(*args):
    raise Broken(*args)


class BrokenLogger(Logger):
    warn = staticmethod(fail)


# Each breaks one step of the recovery and answers the feed's logger.
RECOVERY_FAULTS = {
    "logger": lambda monkeypatch: BrokenLogger(),
    "pause": lambda monkeypatch: monkeypatch.setattr("time.sleep", fail) or Logger(),
}


@pytest.mark.parametrize("kind", FEEDS)
@pytest.mark.parametrize("fault", RECOVERY_FAULTS)
def test_an_error_of_the_recovery_from_its_own_redis_error_has_it_as_context(kind, fault, env,
                                                                           pauses, monkeypatch):
    """As in a Python generator, whose except block would be running the recovery."""
    stream = open_stream(kind, NOWHERE, RECOVERY_FAULTS[fault](monkeypatch))
    with pytest.raises(Broken) as caught:
        next(stream)
    assert isinstance(caught.value.__context__, redis.ConnectionError)
    assert caught.value.__cause__ is None and not caught.value.__suppress_context__
    with pytest.raises(StopIteration):
        next(stream)


def test_a_stop_iteration_thrown_in_before_the_first_pull_is_raised_as_it_is(env):
    """As into a generator that has not started: nothing inside could turn it into an error."""
    stream = open_stream("bar", NOWHERE)
    thrown = StopIteration("early")
    with pytest.raises(StopIteration) as caught:
        stream.throw(thrown)
    assert caught.value is thrown
    with pytest.raises(StopIteration):
        next(stream)


# -- a finished stream --------------------------------------------------------------------------

ENDINGS = {
    "closed": lambda stream: stream.close(),
    "failed": lambda stream: pytest.raises(RuntimeError, next, stream),  # the frequency test
}


LATE_PULLS = {**PULLS, "__next__": lambda stream: stream.__next__()}
del LATE_PULLS["for"]


@pytest.mark.parametrize("kind", FEEDS)
@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("pull", LATE_PULLS)
def test_a_finished_stream_stops_without_a_value(kind, ending, pull, env):
    feed_class, _ = FEEDS[kind]
    stream = feed_class(NOWHERE, Logger()).events(None, None, "5m")
    ENDINGS[ending](stream)
    with pytest.raises(StopIteration) as caught:
        LATE_PULLS[pull](stream)
    assert caught.value.args == () and caught.value.value is None
    assert stream.gi_running is False


# -- the protocol's argument errors: a generator's own --------------------------------------------


def twin():
    """A Python generator, not started, to compare with."""
    yield


CALLS = {
    "send()": lambda g: g.send(),
    "send(1, 2)": lambda g: g.send(1, 2),
    "send(1) before the first pull": lambda g: g.send(1),
    "send(value=None)": lambda g: g.send(value=None),
    "throw()": lambda g: g.throw(),
    "throw(four)": lambda g: g.throw(KeyError, None, None, None),
    "throw(1)": lambda g: g.throw(1),
    "throw(None)": lambda g: g.throw(None),
    "throw(instance, value)": lambda g: g.throw(KeyError("a"), 1),
    "throw(class, value, text)": lambda g: g.throw(KeyError, 1, "tb"),
    "throw(type=KeyError)": lambda g: g.throw(type=KeyError),
    "throw(class, value)": lambda g: g.throw(KeyError, "a"),
    "throw(class, tuple)": lambda g: g.throw(KeyError, ("a", "b")),
    "throw(class, instance)": lambda g: g.throw(LookupError, KeyError("k")),
    "throw(class not instantiable)": lambda g: g.throw(UnicodeDecodeError, "x"),
    "close(1)": lambda g: g.close(1),
    "a new instance": lambda g: type(g)(),
}


def outcome(call, generator):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            call(generator)
        except Exception as e:  # noqa: BLE001 (the error is what is compared)
            name = type(generator).__name__
            text = re.sub(rf"'[\w.]*\b{name}'", "'<type>'", str(e)).replace(f"{name}.", "<type>.")
            return type(e), text, e.args[1:]
    return None


@pytest.mark.parametrize("call", CALLS)
def test_protocol_errors_are_those_of_a_python_generator(call, env):
    stream = open_stream("bar", NOWHERE)
    assert outcome(CALLS[call], stream) == outcome(CALLS[call], twin())
    assert stream.gi_running is False


def test_the_three_argument_throw_warns_as_a_generator_does(env):
    stream = open_stream("tick", NOWHERE)
    with pytest.warns(DeprecationWarning, match="signature of throw"):
        with pytest.raises(KeyError):
            stream.throw(KeyError, "a")


# -- a stream kept on its own feed -----------------------------------------------------------------


@pytest.mark.parametrize("kind", FEEDS)
def test_a_stream_kept_on_its_feed_is_collected_with_its_connections(kind, make_env, redis_url,
                                                                     redis_admin, pauses):
    env = engine(make_env, universe=[STOCK])
    before = client_count(redis_admin)
    feed_class, frequency = FEEDS[kind]
    feed = feed_class(redis_url, Logger())
    feed.stream = feed.events(None, None, frequency)  # a reference cycle through the stream
    publisher = publish_when_subscribed(redis_url, [BEFORE_TRADING])
    assert next(feed.stream).event_type == EVENT.BEFORE_TRADING
    publisher.join(10)
    assert client_count(redis_admin) > before  # the subscriptions' connections
    alive = weakref.ref(feed)
    # The run is over: neither the engine's environment nor anything else refers to the feed.
    del feed, env
    Environment.reset_instance()
    gc.collect()
    assert alive() is None
    wait_until(lambda: client_count(redis_admin) == before, "the feed's connections closed")

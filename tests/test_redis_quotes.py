"""The Redis quote store against a real redis-server: list windows, record decoding, the
depth-key fill of snapshots, and the client's one resend under real faults (an error reply, a
killed connection, a paused server), with redis-py's hiredis parser and its pure-Python one."""

import json
import math
import socket
import warnings
from dataclasses import dataclass

import pytest
import redis
import simplejson
from redis._parsers import _HiredisParser, _RESP2Parser
from redis.utils import HIREDIS_AVAILABLE

from vantor_mod_orbisto_data.redis_quotes import Redis, RedisQuotes

BARS = [{"datetime": 20240105093100 + 100 * i, "trading_date": 20240105, "close": 10.5 + i}
        for i in range(5)]
TICKS = [{"datetime": 20240105093100500 + 1000 * i, "date": 20240105, "time": 93100500 + 1000 * i,
          "last": 10.5 + i} for i in range(5)]

PARSERS = {"hiredis": _HiredisParser, "python": _RESP2Parser}


@pytest.fixture(params=list(PARSERS))
def parser(request):
    if request.param == "hiredis" and not HIREDIS_AVAILABLE:
        pytest.fail("hiredis is pinned with redis-py but not importable")
    return PARSERS[request.param]


@pytest.fixture
def make_store(parser):
    """Builds stores whose connections read replies with the parametrized parser."""

    def make(url):
        store = RedisQuotes(url)
        # Connections are made on demand from these settings, so this reaches every one.
        store._redis.connection_pool.connection_kwargs["parser_class"] = parser
        return store

    return make


@pytest.fixture
def store(make_store, redis_url):
    return make_store(redis_url)


@pytest.fixture
def filled(redis_admin):
    """The live quote cache of one instrument "X"."""
    redis_admin.rpush("X", *[json.dumps(bar) for bar in BARS])
    redis_admin.rpush("tick_X", *[json.dumps(tick) for tick in TICKS])
    return redis_admin


@dataclass
class PoolCalls:
    taken: int = 0
    given_back: int = 0


def watch_pool(store, after_take=None):
    """Counts the store's pool hand-outs and returns (and runs `after_take` on each connection
    handed out), passing every call on to the real pool."""
    pool = store._redis.connection_pool
    calls = PoolCalls()
    take, give_back = pool.get_connection, pool.release

    def get_connection(*args, **kwargs):
        calls.taken += 1
        connection = take(*args, **kwargs)
        if after_take is not None:
            after_take(connection)
        return connection

    def release(connection):
        calls.given_back += 1
        give_back(connection)

    pool.get_connection = get_connection
    pool.release = release
    return calls


def connections_in_use(store):
    return len(store._redis.connection_pool._in_use_connections)


def context_chain(error):
    """The errors that `error` was raised while handling, nearest first."""
    chain = []
    while error.__context__ is not None and len(chain) < 10:
        error = error.__context__
        chain.append(error)
    return chain


def command_calls(admin, command):
    """How often the server ran `command` since the statistics were last reset."""
    return admin.info("commandstats").get(f"cmdstat_{command}", {}).get("calls", 0)


def test_store_sends_one_command_per_read_through_its_client_subclass(redis_url, filled):
    filled.config_resetstat()
    store = RedisQuotes(redis_url=redis_url)
    assert filled.info("stats")["total_connections_received"] == 0  # construction is silent
    assert issubclass(Redis, redis.client.Redis)
    assert type(store._redis) is Redis
    assert (RedisQuotes.snapshot_prefix, RedisQuotes.tick_prefix) == ("snapshot:", "tick_")

    store.get_current_bar(order_book_id="X")
    store.history(order_book_id="X", bar_count=2)
    store.history_ticks(order_book_id="X", count=2)
    store.get_snapshot(order_book_id="X")
    store.get_settle_price(order_book_id="X")
    counts = {command: command_calls(filled, command) for command in ("lindex", "lrange", "get", "hget")}
    assert counts == {"lindex": 1, "lrange": 2, "get": 1, "hget": 1}
    assert filled.info("stats")["total_connections_received"] == 1  # one pooled connection


@pytest.mark.parametrize("count, expected", [
    (2, slice(3, 5)),
    (1, slice(4, 5)),
    (5, slice(0, 5)),
    (7, slice(0, 5)),    # more than the list: the whole list
    (0, slice(0, 5)),    # start index 0: the whole list, not an empty one
    (-2, slice(2, 5)),   # start index 2
    (-5, slice(5, 5)),
])
@pytest.mark.parametrize("read, records", [("history", BARS), ("history_ticks", TICKS)])
def test_list_reads_return_the_window_oldest_first(store, filled, read, records, count, expected):
    assert getattr(store, read)("X", count) == records[expected]
    assert getattr(store, read)("Y", count) == []


def test_current_bar_is_the_newest_bar_or_none(store, filled, parser):
    assert store.get_current_bar("X") == BARS[-1]
    assert store.get_current_bar("Y") is None
    (connection,) = store._redis.connection_pool._available_connections
    assert type(connection._parser) is parser  # the reply parser under test is the one in use


@pytest.mark.parametrize("stored, expected", [
    ("12.5", 12.5),
    (" 12.5 \n", 12.5),
    ("3", 3.0),
    ("-0.25e1", -2.5),
    (None, math.nan),
    ("12,5", ValueError),
    ("", ValueError),
    ("1e400", math.inf),    # float() of the text: beyond a double is infinite, not an error
    ("-1e400", -math.inf),
    (" nan ", math.nan),
    ("1_000.5", 1000.5),
    ("\u00ff", ValueError),  # stored as UTF-8 bytes that are no number
])
def test_settle_price_is_the_stored_decimal_or_nan(store, redis_admin, stored, expected):
    if stored is not None:
        redis_admin.hset("settlement", "X", stored)
    if expected is ValueError:
        with pytest.raises(ValueError):
            store.get_settle_price("X")
        return
    price = store.get_settle_price("X")
    assert type(price) is float
    assert price == expected or (math.isnan(price) and math.isnan(expected))


DECODE_CASES = {
    "integers stay exact": b'{"datetime": 20240105093100500, "n": -7, "big": 123456789012345678901234}',
    "other numbers are floats": b'{"a": 1.0, "b": 1e2, "c": -0.5}',
    "nested arrays": b'{"ask": [10.5, 10.6], "x": {"y": [null, true, false]}}',
    "utf-8 text": '{"name": "平安银行", "esc": "\\u00e9\\ud83d\\ude00"}'.encode(),
    "byte order mark": b'\xef\xbb\xbf{"a": 1}',
    "surrounding white space": b' \t\r\n{"a": 1}\n ',
    "non-object document": b"[1, 2]",
    "invalid utf-8": b'{"a": "\xff"}',
    "utf-8 surrogate": b'{"a": "\xed\xa0\x80"}',
    "latin-1 text": '{"a": "é"}'.encode("latin-1"),
    "not json": b"{'a': 1}",
    "extra data": b'{"a": 1} {"b": 2}',
    "trailing garbage": b'{"a": 1}x',
    "empty": b"",
    "only white space": b"  ",
    "nan": b'{"a": NaN}',
    "truncated": b'{"a": [1, 2',
}


def simplejson_outcome(raw):
    try:
        return simplejson.loads(raw)
    except ValueError as error:
        return type(error), str(error)


def outcome(call):
    try:
        return call()
    except ValueError as error:
        return type(error), str(error)


@pytest.mark.parametrize("raw", DECODE_CASES.values(), ids=DECODE_CASES.keys())
def test_records_decode_as_strict_utf8_simplejson(store, redis_admin, raw):
    expected = simplejson_outcome(raw)
    redis_admin.rpush("X", raw)
    assert outcome(lambda: store.get_current_bar("X")) == expected
    assert outcome(lambda: store.history("X", 1)) == (
        [expected] if not isinstance(expected, tuple) else expected)
    # Integers stay int and other numbers float: equal values of other types would pass above.
    if isinstance(expected, dict):
        decoded = store.get_current_bar("X")
        assert {k: type(v) for k, v in decoded.items()} == {k: type(v) for k, v in expected.items()}


@pytest.mark.parametrize("bad_at", [0, 2, 4])
@pytest.mark.parametrize("read, key", [("history", "X"), ("history_ticks", "tick_X")])
def test_one_bad_element_fails_the_whole_list_read(store, redis_admin, read, key, bad_at):
    texts = [json.dumps(bar).encode() for bar in BARS]
    texts[bad_at] = b'{"close": 1' if bad_at % 4 == 0 else b'{"close": "\xc3"}'
    redis_admin.rpush(key, *texts)
    with pytest.raises(ValueError):
        getattr(store, read)("X", 5)
    # A window that leaves the bad element out reads fine.
    if bad_at == 0:
        assert len(getattr(store, read)("X", 4)) == 4


DEPTH = {"asks": [1.1], "bids": [0.9], "ask_vols": [10], "bid_vols": [20]}


@pytest.mark.parametrize("snapshot, filled_in", [
    ({"last": 1.0}, {"asks": [], "bids": [], "ask_vols": [], "bid_vols": []}),
    ({"ask": [1.0, 1.1], "bid": [0.9], "ask_vol": [5, 6], "bid_vol": [7]},
     {"asks": [1.0, 1.1], "bids": [0.9], "ask_vols": [5, 6], "bid_vols": [7]}),
    ({"ask": [2.0], "bid": [1.0], "ask_vol": [1], "bid_vol": [2], **DEPTH}, DEPTH),
    ({"ask": None, "bids": [0.5], "bid": [9.9], "bid_vol": [3]},
     {"asks": None, "bids": [0.5], "ask_vols": [], "bid_vols": [3]}),
    ({"asks": [], "ask": [1.0], "ask_vols": None, "ask_vol": [4]},
     {"asks": [], "bids": [], "ask_vols": None, "bid_vols": []}),
], ids=["no depth", "singular only", "both kept plural", "null and mixed", "plural empty or null"])
def test_snapshot_fills_each_missing_plural_depth_member(store, redis_admin, snapshot, filled_in):
    redis_admin.set("snapshot:X", json.dumps(snapshot))
    result = store.get_snapshot("X")
    assert result == {**snapshot, **filled_in}
    # Members present keep their place; the filled ones follow in the fill order.
    added = [key for key in ("asks", "bids", "ask_vols", "bid_vols") if key not in snapshot]
    assert list(result) == list(snapshot) + added
    new_lists = [result[key] for key in added if result[key] == []]
    assert len({id(value) for value in new_lists}) == len(new_lists)


@pytest.mark.parametrize("stored, error", [
    (None, None),
    (b"[1, 2]", TypeError),
    (b"12.5", TypeError),
    (b"{\"last\": ", ValueError),
])
def test_snapshot_missing_or_not_an_object(store, redis_admin, stored, error):
    if stored is not None:
        redis_admin.set("snapshot:X", stored)
    if error is None:
        assert store.get_snapshot("X") is None
    else:
        with pytest.raises(error):
            store.get_snapshot("X")


# The library's own command methods, called on the client and through the store, against a
# key of another type: the server's error reply is resent once, then reaches the caller.
WRONG_TYPE_READS = [
    ("lindex", lambda store: store._redis.lindex("S", -1)),
    ("lrange", lambda store: store._redis.lrange("S", 0, -1)),
    ("get", lambda store: store._redis.get("L")),
    ("hget", lambda store: store._redis.hget("L", "X")),
    ("lindex", lambda store: store.get_current_bar("S")),
    ("lrange", lambda store: store.history("S", 3)),
    ("lrange", lambda store: store.history_ticks("X", 3)),
    ("get", lambda store: store.get_snapshot("X")),
    ("hget", lambda store: store.get_settle_price("X")),
]


@pytest.mark.parametrize("command, read", WRONG_TYPE_READS)
def test_error_reply_is_sent_twice_then_raised(store, redis_admin, command, read):
    redis_admin.set("S", "text")
    redis_admin.set("tick_X", "text")
    redis_admin.rpush("L", "1")
    redis_admin.rpush("snapshot:X", "1")
    redis_admin.rpush("settlement", "1")
    store.get_current_bar("X")  # the pool now holds an open connection
    calls = watch_pool(store)
    redis_admin.config_resetstat()

    with pytest.raises(redis.ResponseError, match="WRONGTYPE") as raised:
        read(store)

    assert command_calls(redis_admin, command) == 2
    # The connection was closed after the first reply and opened anew for the resend.
    assert redis_admin.info("stats")["total_connections_received"] == 1
    assert isinstance(raised.value.__context__, redis.ResponseError)  # the first reply
    assert (calls.taken, calls.given_back, connections_in_use(store)) == (1, 1, 0)


def kill_store_connections(admin):
    """Closes, on the server, every connection but the admin's own."""
    return lambda connection: admin.client_kill_filter(_type="normal", skipme=True)


def pause_server(admin, milliseconds):
    return lambda connection: admin.client_pause(milliseconds, all=True)


# A fault struck right after the pool hands out the connection, and the store's URL option.
# Pause: the first read times out at 0.6 s, the resend's reconnection waits out the rest of the
# 1 s pause within its own 0.6 s.
RECOVERED_FAULTS = {
    "killed connection": (kill_store_connections, ""),
    "time-out": (lambda admin: pause_server(admin, 1000), "?socket_timeout=0.6"),
}


@pytest.mark.parametrize("fault, query", RECOVERED_FAULTS.values(), ids=RECOVERED_FAULTS.keys())
def test_transient_fault_is_survived_by_one_resend(make_store, redis_url, filled, fault, query):
    store = make_store(redis_url + query)
    assert store.history("X", 2) == BARS[3:]  # the pool now holds an open connection
    strike = fault(filled)
    struck = []

    def strike_once(connection):
        if not struck:
            struck.append(strike(connection))

    calls = watch_pool(store, after_take=strike_once)
    before = filled.info("stats")["total_connections_received"]

    assert store.history("X", 3) == BARS[2:]

    assert filled.info("stats")["total_connections_received"] == before + 1  # reconnected once
    assert (calls.taken, calls.given_back, connections_in_use(store)) == (1, 1, 0)
    assert store.get_current_bar("X") == BARS[-1]  # the same pooled connection serves on


def test_time_out_of_both_attempts_reaches_the_caller(make_store, redis_url, filled):
    store = make_store(redis_url + "?socket_timeout=0.3")
    calls = watch_pool(store, after_take=lambda connection: filled.client_pause(1500, all=True))

    with pytest.raises(redis.TimeoutError) as raised:
        store.get_current_bar("X")

    assert any(isinstance(earlier, redis.TimeoutError) for earlier in context_chain(raised.value))
    assert (calls.taken, calls.given_back, connections_in_use(store)) == (1, 1, 0)


def test_failure_to_get_a_connection_is_not_resent(make_store):
    with socket.socket() as probe:  # a loopback port with no server behind it
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    store = make_store(f"redis://127.0.0.1:{port}/0?socket_connect_timeout=1")
    calls = watch_pool(store)

    with pytest.raises(redis.ConnectionError):
        store.get_snapshot("X")

    assert calls.taken == 1
    assert connections_in_use(store) == 0


def test_error_of_another_class_is_not_resent(store, redis_admin):
    calls = watch_pool(store)
    redis_admin.config_resetstat()

    # PING's reply handler rejects an unknown option: a TypeError after the server answered.
    with pytest.raises(TypeError):
        store._redis.execute_command("PING", unknown_option=1)

    assert command_calls(redis_admin, "ping") == 1
    assert (calls.taken, calls.given_back, connections_in_use(store)) == (1, 1, 0)


def test_command_path_raises_no_deprecation_warning(make_store, redis_url, filled):
    filled.set("snapshot:X", json.dumps({"last": 1.0}))
    filled.hset("settlement", "X", "2.5")
    filled.set("S", "text")
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        warnings.simplefilter("error", PendingDeprecationWarning)
        store = make_store(redis_url)
        store.get_current_bar("X")
        store.history("X", 2)
        store.history_ticks("X", 2)
        store.get_snapshot("X")
        store.get_settle_price("X")
        with pytest.raises(redis.ResponseError):  # both attempts
            store.get_current_bar("S")
        struck = []
        watch_pool(store, after_take=lambda connection: struck or struck.append(
            filled.client_kill_filter(_type="normal", skipme=True)))
        assert store.get_current_bar("X") == BARS[-1]  # a resend after a killed connection
        assert struck


READS = {
    "get_current_bar": lambda store, key: store.get_current_bar(key),
    "get_settle_price": lambda store, key: store.get_settle_price(key),
    "history": lambda store, key: store.history(key, 2),
    "history_ticks": lambda store, key: store.history_ticks(key, 2),
    "get_snapshot": lambda store, key: store.get_snapshot(key),
}


# An id that cannot be sent fails with the error of its encoding, before any command is sent
# and so without a resend; the connection goes back to the pool.
@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_an_id_with_a_lone_surrogate_is_a_unicode_encode_error(store, filled, read):
    filled.config_resetstat()
    with pytest.raises(UnicodeEncodeError):
        read(store, "X\ud800")
    assert sum(command_calls(filled, c) for c in ("lindex", "lrange", "get", "hget")) == 0
    assert connections_in_use(store) == 0


# Ids of other types meet the key's "+" (prefixed keys) or the library's encoder (bare keys),
# whose errors reach the caller as Python raises them.
@pytest.mark.parametrize("key, read, outcome", [
    (None, "get_current_bar", redis.DataError),
    (None, "history", redis.DataError),
    (None, "get_snapshot", TypeError),
    (None, "history_ticks", TypeError),
    (2**64, "get_current_bar", None),   # the key "18446744073709551616"
    (2**64, "get_settle_price", math.nan),
    (2**64, "get_snapshot", TypeError),
    (b"X", "history", BARS[3:]),        # bytes are the key itself
    (b"X", "history_ticks", TypeError),
])
def test_ids_of_other_types(store, filled, key, read, outcome):
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            READS[read](store, key)
    elif isinstance(outcome, float):
        assert math.isnan(READS[read](store, key))
    else:
        assert READS[read](store, key) == outcome
    assert connections_in_use(store) == 0


# The count is negated as Python negates it; a start index the server cannot read is its
# error reply (sent twice, as every error reply is).
@pytest.mark.parametrize("count, outcome", [
    (2**63, slice(0, 5)),   # -2**63 is still a 64-bit index: the whole list
    (True, slice(4, 5)),
    (2**64, redis.ResponseError),
    (10**30, redis.ResponseError),
    (1.5, redis.ResponseError),
    (float("nan"), redis.ResponseError),
    (None, TypeError),
    ("2", TypeError),
    ("\ud800", TypeError),
], ids=["2**63", "True", "2**64", "10**30", "1.5", "nan", "None", "text", "surrogate"])
@pytest.mark.parametrize("read, records", [("history", BARS), ("history_ticks", TICKS)])
def test_counts_of_any_value(store, filled, read, records, count, outcome):
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            getattr(store, read)("X", count)
    else:
        assert getattr(store, read)("X", count) == records[outcome]
    assert connections_in_use(store) == 0


def test_a_snapshot_that_is_no_object_is_named_by_any_id(store, redis_admin):
    class OddId(str):
        """An id whose key is "snapshot:X" while its own text is no valid UTF-8."""

        def __radd__(self, prefix):
            return prefix + "X"

    redis_admin.set("snapshot:X", b"[1, 2]")
    with pytest.raises(TypeError) as raised:
        store.get_snapshot(OddId("\ud800"))
    # compared as args: a failure report shows them escaped
    assert raised.value.args == ("the snapshot of \ud800 is not a JSON object",)


# The host's own texts for a call that does not fit the parameters, as for a Python method.
@pytest.mark.parametrize("call, message", [
    (lambda store: RedisQuotes(), "RedisQuotes.__init__() missing 1 required positional "
                                  "argument: 'redis_url'"),
    (lambda store: RedisQuotes(url="redis://"),
     "RedisQuotes.__init__() got an unexpected keyword argument 'url'"),
    (lambda store: store.get_current_bar(), "RedisQuotes.get_current_bar() missing 1 required "
                                            "positional argument: 'order_book_id'"),
    (lambda store: store.get_settle_price("X", "Y"),
     "RedisQuotes.get_settle_price() takes 2 positional arguments but 3 were given"),
    (lambda store: store.history(),
     "RedisQuotes.history() missing 2 required positional arguments: 'order_book_id' and "
     "'bar_count'"),
    (lambda store: store.history("X", count=2),
     "RedisQuotes.history() got an unexpected keyword argument 'count'"),
    (lambda store: store.history_ticks("X", order_book_id="X"),
     "RedisQuotes.history_ticks() got multiple values for argument 'order_book_id'"),
    (lambda store: store.get_snapshot(id="X"),
     "RedisQuotes.get_snapshot() got an unexpected keyword argument 'id'"),
])
def test_wrong_calls_raise_the_hosts_own_messages(store, call, message):
    with pytest.raises(TypeError) as raised:
        call(store)
    assert str(raised.value) == message


def test_command_path_takes_the_librarys_options_by_keyword(store, filled):
    # Options reach the reply handler as keywords; the command itself is sent once.
    filled.config_resetstat()
    assert store._redis.execute_command("LRANGE", "X", 0, -1, keys=["X"]) == [
        json.dumps(bar).encode() for bar in BARS]
    assert command_calls(filled, "lrange") == 1
    with pytest.raises(IndexError):
        store._redis.execute_command()
    assert connections_in_use(store) == 0

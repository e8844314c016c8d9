"""The snapshot board against a real Redis: last prices from the instrument's snapshot, read
anew at every question through the engine's data proxy and the paper-trading data source (the
real one, and a recording stand-in over the real quote store), limits from the engine's current
bar, and no best ask or bid."""

import datetime
import json
import math

import pytest
import redis
import test_live_sim_source_support as live
from quote_cache_source import QuoteCacheSource
from test_live_sim_source_support import paper_env  # noqa: F401
from vantor.model.instrument import Instrument

from vantor_mod_orbisto_data.redis_quotes import RedisQuotes
from vantor_mod_orbisto_data.snapshot_board import SnapshotBoard

STOCK = Instrument({"order_book_id": "000001.XSHE", "type": "CS"})
NOW = datetime.datetime(2026, 12, 17, 10, 0)
SNAPSHOT = {"datetime": 20261217100000000, "last": 11.03, "limit_up": 99.0, "limit_down": 1.0,
            "ask": [11.04, 11.05], "bid": [11.03, 11.02]}
BAR = {"datetime": 20261217100000, "close": 11.0, "limit_up": 12.1, "limit_down": 9.9}


@pytest.fixture
def env(make_env, redis_url):
    env = make_env({"base": {"frequency": "1m"}})
    env.set_data_source(QuoteCacheSource(RedisQuotes(redis_url), [STOCK],
                                         {"000001.XSHE": dict(BAR)}))
    env.calendar_dt = env.trading_dt = NOW
    return env


def set_snapshot(client, **fields):
    client.set("snapshot:000001.XSHE", json.dumps(fields))


def test_construction_keeps_the_environment_only(env):
    board = SnapshotBoard(env)
    assert vars(board) == {"_env": env}
    assert env.event_bus._listeners == {}
    with pytest.raises(TypeError):
        SnapshotBoard()


def test_no_snapshot_gives_nan_while_the_limits_answer_from_the_bar(env, redis_admin):
    board = SnapshotBoard(env)
    assert math.isnan(board.get_last_price("000001.XSHE"))
    assert (board.get_limit_up("000001.XSHE"), board.get_limit_down("000001.XSHE")) == (12.1, 9.9)


def test_the_last_price_is_the_snapshots_and_the_limits_the_bars(env, redis_admin):
    set_snapshot(redis_admin, **SNAPSHOT)
    board = SnapshotBoard(env)
    assert board.get_last_price("000001.XSHE") == 11.03
    # the snapshot's own limits are never used
    assert (board.get_limit_up("000001.XSHE"), board.get_limit_down("000001.XSHE")) == (12.1, 9.9)


@pytest.mark.parametrize("getter", ["get_a1", "get_b1"])
def test_no_best_prices_even_when_the_snapshot_has_them(env, redis_admin, getter):
    set_snapshot(redis_admin, **SNAPSHOT)
    board = SnapshotBoard(env)
    assert math.isnan(getattr(board, getter)("000001.XSHE"))
    assert env.data_source.requests == []


def test_a_nan_last_price_is_passed_on(env, redis_admin):
    # a snapshot without "last": the engine's tick object reads NaN for it
    set_snapshot(redis_admin, datetime=20261217100000000, volume=0)
    assert math.isnan(SnapshotBoard(env).get_last_price("000001.XSHE"))


def test_each_question_reads_the_newest_snapshot_with_1m_and_the_calendar_time(env, redis_admin):
    board = SnapshotBoard(env)
    set_snapshot(redis_admin, last=11.03)
    first = board.get_last_price("000001.XSHE")
    set_snapshot(redis_admin, last=11.07)
    env.calendar_dt = NOW + datetime.timedelta(seconds=3)
    second = board.get_last_price("000001.XSHE")
    assert (first, second) == (11.03, 11.07)
    assert [r for r in env.data_source.requests if r[0] == "current_snapshot"] == [
        ("current_snapshot", "000001.XSHE", "1m", NOW),
        ("current_snapshot", "000001.XSHE", "1m", NOW + datetime.timedelta(seconds=3))]


def test_the_limits_are_whatever_the_bar_holds(env, redis_admin):
    env.data_source.bars["000001.XSHE"] = {"close": 11.0, "limit_up": float("nan")}
    set_snapshot(redis_admin, **SNAPSHOT)
    board = SnapshotBoard(env)
    assert math.isnan(board.get_limit_up("000001.XSHE"))
    assert math.isnan(board.get_limit_down("000001.XSHE"))  # a field the bar lacks


def test_redis_errors_pass_to_the_caller(make_env):
    env = make_env({"base": {"frequency": "1m"}})
    # nothing listens there: the store's one resend fails too
    env.set_data_source(QuoteCacheSource(RedisQuotes("redis://127.0.0.1:1/0"), [STOCK]))
    with pytest.raises(redis.ConnectionError):
        SnapshotBoard(env).get_last_price("000001.XSHE")


# Through the real paper-trading source over a real Redis: the alias of a continuous future is
# priced from its dominant contract's snapshot, as of the engine's calendar time.
@pytest.mark.parametrize("asked, stored", [(live.STOCK, live.STOCK), (live.FUTURE, live.FUTURE),
                                           (live.ALIAS, live.FUTURE)],
                         ids=["stock", "future", "dominant alias"])
def test_through_the_paper_trading_source(paper_env, service, redis_admin, asked, stored):
    board = SnapshotBoard(paper_env("1m"))
    assert math.isnan(board.get_last_price(asked))
    live.set_snapshot(redis_admin, stored, last=3512.5, datetime=20241217125959000)
    assert board.get_last_price(asked) == 3512.5
    # every question reads the newest snapshot
    live.set_snapshot(redis_admin, stored, last=3513.0, datetime=20241217130002000)
    assert board.get_last_price(asked) == 3513.0
    assert math.isnan(board.get_a1(asked)) and math.isnan(board.get_b1(asked))
    dominant_asks = [c.args for c in service.calls_of("get_dominant_future")]
    assert dominant_asks == ([("RB", live.NOW, live.NOW)] if asked == live.ALIAS else [])


def test_calls_by_keyword(env, redis_admin):
    set_snapshot(redis_admin, **SNAPSHOT)
    board = SnapshotBoard(env=env)
    assert board.get_last_price(order_book_id="000001.XSHE") == 11.03
    assert board.get_limit_up(order_book_id="000001.XSHE") == 12.1
    assert board.get_limit_down(order_book_id="000001.XSHE") == 9.9
    assert math.isnan(board.get_a1(order_book_id="000001.XSHE"))
    assert math.isnan(board.get_b1(order_book_id="000001.XSHE"))


# The host's own texts for a call that does not fit the parameters, as for a Python method.
@pytest.mark.parametrize("call, message", [
    (lambda board, env: SnapshotBoard(), "SnapshotBoard.__init__() missing 1 required positional "
                                         "argument: 'env'"),
    (lambda board, env: SnapshotBoard(env, env),
     "SnapshotBoard.__init__() takes 2 positional arguments but 3 were given"),
    (lambda board, env: board.get_last_price(), "SnapshotBoard.get_last_price() missing 1 "
                                                "required positional argument: 'order_book_id'"),
    (lambda board, env: board.get_a1("000001.XSHE", 1),
     "SnapshotBoard.get_a1() takes 2 positional arguments but 3 were given"),
    (lambda board, env: board.get_b1(instrument="000001.XSHE"),
     "SnapshotBoard.get_b1() got an unexpected keyword argument 'instrument'"),
    (lambda board, env: board.get_limit_up("000001.XSHE", order_book_id="000001.XSHE"),
     "SnapshotBoard.get_limit_up() got multiple values for argument 'order_book_id'"),
    (lambda board, env: board.get_limit_down(), "SnapshotBoard.get_limit_down() missing 1 "
                                                "required positional argument: 'order_book_id'"),
])
def test_wrong_calls_raise_the_hosts_own_messages(env, call, message):
    board = SnapshotBoard(env)
    with pytest.raises(TypeError) as raised:
        call(board, env)
    assert str(raised.value) == message
    assert env.data_source.requests == []

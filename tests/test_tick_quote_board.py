"""The tick quote board: ticks recorded ahead of earlier TICK listeners, prices from a tick at
most 5 seconds old on the engine's calendar clock and otherwise from the Redis snapshot (a real
redis-server), the data source's tick snapshot in backtests, and best prices from the latest
tick alone with 0 where there is none."""

import datetime
import json
import math

import pandas as pd
import pytest
import redis
from vantor.core.events import EVENT, Event
from vantor.environment import Environment
from vantor.interface import AbstractDataSource
from vantor.model.instrument import Instrument
from vantor.model.tick import TickObject

import test_live_sim_source_support as live
from test_live_sim_source_support import paper_env  # noqa: F401

import vantor_mod_orbisto_data.tick_quote_board as board_module
from vantor_mod_orbisto_data.redis_quotes import RedisQuotes
from vantor_mod_orbisto_data.tick_quote_board import TickQuoteBoard

STOCK = Instrument({"order_book_id": "000001.XSHE", "type": "CS"})
OTHER = Instrument({"order_book_id": "600000.XSHG", "type": "CS"})
T0 = datetime.datetime(2026, 12, 17, 10, 0, 0)
SNAPSHOT = {"datetime": 20261217095958000, "last": 11.5, "limit_up": 12.1, "limit_down": 9.9,
            "ask": [11.51], "bid": [11.49]}
PRICES = ["get_last_price", "get_limit_up", "get_limit_down"]


def tick(instrument=STOCK, dt=T0, **fields):
    fields = {"datetime": dt, "last": 11.0, "limit_up": 12.0, "limit_down": 10.0,
              "asks": [11.01, 11.02], "bids": [10.99], **fields}
    return TickObject(instrument, fields)


def prices(board, order_book_id="000001.XSHE"):
    return [getattr(board, name)(order_book_id) for name in PRICES]


def is_nan_list(values):
    return all(isinstance(v, float) and math.isnan(v) for v in values)


@pytest.fixture
def env(make_env):
    env = make_env({"base": {"frequency": "tick"}})
    env.calendar_dt = env.trading_dt = T0
    return env


@pytest.fixture
def board(env, redis_url):
    return TickQuoteBoard(RedisQuotes(redis_url))


def send(env, *ticks):
    for t in ticks:
        env.event_bus.publish_event(Event(EVENT.TICK, calendar_dt=env.calendar_dt,
                                          trading_dt=env.trading_dt, tick=t))


def test_construction(env, redis_url):
    earlier = lambda event: None  # noqa: E731
    env.event_bus.add_listener(EVENT.TICK, earlier)
    quotes = RedisQuotes(redis_url)
    board = TickQuoteBoard(quotes)
    assert board._env is env and board._redis_quotes is quotes
    assert board._tick_board == {} and board._tick_updated_dt == {}
    assert env.event_bus.listeners(EVENT.TICK) == [board._on_tick, earlier]
    assert TickQuoteBoard(None)._redis_quotes is None
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'redis_quotes'"):
        TickQuoteBoard()


def test_construction_without_an_environment_raises(redis_url):
    Environment.reset_instance()
    with pytest.raises(RuntimeError):
        TickQuoteBoard(None)


def test_earlier_listeners_already_see_the_new_tick(env, redis_url, redis_admin):
    seen = []
    env.event_bus.add_listener(
        EVENT.TICK, lambda event: seen.append(env.price_board.get_last_price("000001.XSHE")))
    env.price_board = board = TickQuoteBoard(RedisQuotes(redis_url))
    send(env, tick(last=11.3))
    assert seen == [11.3]
    assert board._tick_board["000001.XSHE"].last == 11.3
    assert board._tick_updated_dt == {"000001.XSHE": T0}


# age of the tick on the calendar clock -> answered by the tick?
FRESHNESS = [
    ("4.9 s", datetime.timedelta(seconds=4.9), True),
    ("exactly 5 s", datetime.timedelta(seconds=5), True),
    ("5.000001 s", datetime.timedelta(seconds=5, microseconds=1), False),
    ("5.1 s", datetime.timedelta(seconds=5.1), False),
    ("a day", datetime.timedelta(days=1), False),
    ("tick 1 s ahead", datetime.timedelta(seconds=-1), True),
    ("tick a week ahead", datetime.timedelta(days=-7), True),
]


@pytest.mark.parametrize("age, fresh", [f[1:] for f in FRESHNESS], ids=[f[0] for f in FRESHNESS])
@pytest.mark.parametrize("clock", [datetime.datetime, pd.Timestamp], ids=["datetime", "Timestamp"])
def test_freshness(env, board, redis_admin, age, fresh, clock):
    redis_admin.set("snapshot:000001.XSHE", json.dumps(SNAPSHOT))
    send(env, tick())
    env.calendar_dt = clock(T0 + age) if clock is pd.Timestamp else T0 + age
    expected = [11.0, 12.0, 10.0] if fresh else [11.5, 12.1, 9.9]
    assert prices(board) == expected
    # a stale tick is gone from both tables after the first question
    assert ("000001.XSHE" in board._tick_board) is fresh
    assert ("000001.XSHE" in board._tick_updated_dt) is fresh


def test_a_stale_tick_answers_best_prices_until_a_price_question_finds_it(env, board, redis_admin):
    send(env, tick())
    env.calendar_dt = T0 + datetime.timedelta(seconds=30)
    assert (board.get_a1("000001.XSHE"), board.get_b1("000001.XSHE")) == (11.01, 10.99)
    assert "000001.XSHE" in board._tick_board  # ageing alone removes nothing
    assert is_nan_list(prices(board))  # no snapshot in Redis either
    assert (board.get_a1("000001.XSHE"), board.get_b1("000001.XSHE")) == (0, 0)
    send(env, tick(dt=env.calendar_dt, asks=[11.2]))
    assert board.get_a1("000001.XSHE") == 11.2


def test_every_stale_question_reads_redis_anew(env, board, redis_admin):
    env.calendar_dt = T0
    assert is_nan_list(prices(board))
    redis_admin.set("snapshot:000001.XSHE", json.dumps(SNAPSHOT))
    assert board.get_last_price("000001.XSHE") == 11.5
    redis_admin.set("snapshot:000001.XSHE", json.dumps({**SNAPSHOT, "last": 11.6}))
    assert board.get_last_price("000001.XSHE") == 11.6


def test_nothing_recorded_and_no_snapshot(board, redis_admin):
    assert is_nan_list(prices(board))
    assert [board.get_a1("000001.XSHE"), board.get_b1("000001.XSHE")] == [0, 0]
    assert type(board.get_a1("000001.XSHE")) is int


def test_a_snapshot_without_limit_up(board, redis_admin):
    redis_admin.set("snapshot:000001.XSHE", json.dumps({"last": 11.5, "limit_down": 9.9}))
    assert board.get_last_price("000001.XSHE") == 11.5
    assert math.isnan(board.get_limit_up("000001.XSHE"))
    assert board.get_limit_down("000001.XSHE") == 9.9


@pytest.mark.parametrize("asks, a1", [([11.01, 11.02], 11.01), ([], 0), (None, 0), (5, 0)],
                         ids=["levels", "empty", "None", "not indexable"])
def test_best_ask_of_the_recorded_tick(env, board, asks, a1):
    send(env, tick(asks=asks, bids=asks))
    assert board.get_a1("000001.XSHE") == a1
    assert board.get_b1("000001.XSHE") == a1


def test_the_newest_event_replaces_the_tick_even_when_older(env, board):
    send(env, tick(last=11.0), tick(dt=T0 - datetime.timedelta(seconds=2), last=10.8))
    assert board._tick_updated_dt["000001.XSHE"] == T0 - datetime.timedelta(seconds=2)
    assert board.get_last_price("000001.XSHE") == 10.8


def test_ticks_of_several_instruments(env, board):
    send(env, tick(), tick(OTHER, last=7.5, asks=[7.51]))
    assert board.get_last_price("600000.XSHG") == 7.5
    assert board.get_a1("600000.XSHG") == 7.51
    assert board.get_last_price("000001.XSHE") == 11.0


def test_a_tick_run_shares_the_quote_store_of_the_paper_trading_source(paper_env, redis_admin):
    env = paper_env("tick")
    quotes = env.data_source._redis_quotes
    board = TickQuoteBoard(quotes)
    live.set_snapshot(redis_admin, live.STOCK, last=10.5, limit_up=11.55, limit_down=9.45,
                      ask=[10.51], bid=[10.49])
    # no tick yet: the same snapshot the source gives, but no best prices
    from_source = env.data_proxy.current_snapshot(live.STOCK, "tick", env.calendar_dt)
    assert prices(board, live.STOCK) == [from_source.last, 11.55, 9.45] == [10.5, 11.55, 9.45]
    assert (board.get_a1(live.STOCK), board.get_b1(live.STOCK)) == (0, 0)
    stock = env.get_instrument(live.STOCK)
    send(env, tick(stock, dt=live.NOW, last=10.6, limit_up=11.55, limit_down=9.45))
    assert prices(board, live.STOCK) == [10.6, 11.55, 9.45]
    env.calendar_dt = live.NOW + datetime.timedelta(seconds=6)
    assert board.get_last_price(live.STOCK) == 10.5
    assert board._tick_board == {} and board._tick_updated_dt == {}


def test_redis_errors_pass_to_the_caller(env):
    board = TickQuoteBoard(RedisQuotes("redis://127.0.0.1:1/0"))
    with pytest.raises(redis.ConnectionError):
        board.get_last_price("000001.XSHE")
    with pytest.raises(redis.ConnectionError):
        board.get_limit_up("000001.XSHE")
    assert board.get_a1("000001.XSHE") == 0  # never reads the store


def test_an_event_without_a_usable_tick_raises(env, board):
    with pytest.raises(AttributeError):
        send(env, None)


# --- backtests: no quote store ---------------------------------------------------------

class SnapshotSource(AbstractDataSource):
    def __init__(self):
        self.snapshots = {}
        self.requests = []

    def get_instruments(self, id_or_syms=None, types=None):
        table = {STOCK.order_book_id: STOCK, OTHER.order_book_id: OTHER}
        return [table[i] for i in (id_or_syms or table) if i in table]

    def current_snapshot(self, instrument, frequency, dt):
        self.requests.append((instrument.order_book_id, frequency, dt))
        answer = self.snapshots.get(instrument.order_book_id)
        if isinstance(answer, Exception):
            raise answer
        return answer


@pytest.fixture
def backtest(env):
    env.set_data_source(SnapshotSource())
    return TickQuoteBoard(None)


def test_backtest_prices_come_from_the_data_source(env, backtest):
    env.data_source.snapshots["000001.XSHE"] = tick(last=11.4, limit_up=12.5, limit_down=10.3)
    send(env, tick(last=99.0, asks=[11.41]))  # recorded, but not read for prices
    assert prices(backtest) == [11.4, 12.5, 10.3]
    assert env.data_source.requests == [("000001.XSHE", "tick", T0)] * 3
    assert backtest.get_a1("000001.XSHE") == 11.41
    assert backtest.get_b1("600000.XSHG") == 0


def test_backtest_without_a_snapshot_answers_nan(env, backtest, monkeypatch):
    built = []
    real = board_module.TickObject
    monkeypatch.setattr(board_module, "TickObject", lambda *a: built.append(a) or real(*a))
    assert is_nan_list(prices(backtest))
    assert built[0] == (STOCK, board_module.NANDict)


def test_a_key_error_getting_the_record_is_nan_for_the_limits_only(env, backtest):
    env.data_source.snapshots["000001.XSHE"] = KeyError("000001.XSHE")
    assert math.isnan(backtest.get_limit_up("000001.XSHE"))
    assert math.isnan(backtest.get_limit_down("000001.XSHE"))
    with pytest.raises(KeyError):
        backtest.get_last_price("000001.XSHE")


# --- calls as Python methods --------------------------------------------------------------

def test_keyword_calls_and_argument_errors(env, board):
    send(env, tick())
    assert board.get_last_price(order_book_id="000001.XSHE") == 11.0
    assert board.get_a1(order_book_id="000001.XSHE") == 11.01
    with pytest.raises(TypeError, match="unexpected keyword argument 'instrument'"):
        board.get_limit_up(instrument="000001.XSHE")
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        board.get_b1("000001.XSHE", "600000.XSHG")
    with pytest.raises(TypeError, match="multiple values for argument 'order_book_id'"):
        board.get_last_price("000001.XSHE", order_book_id="000001.XSHE")


def test_a_subclass_price_record_reaches_the_getters(env, redis_url):
    class Fixed(TickQuoteBoard):
        def _get_last(self, order_book_id):
            return {"last": 1.5, "limit_up": 2.5}

    board = Fixed(RedisQuotes(redis_url))
    assert board.get_last_price("000001.XSHE") == 1.5
    assert board.get_limit_up("000001.XSHE") == 2.5
    assert math.isnan(board.get_limit_down("000001.XSHE"))
    assert env.event_bus.listeners(EVENT.TICK) == [board._on_tick]


# --- values of any kind -----------------------------------------------------------------

GETTERS = PRICES + ["get_a1", "get_b1"]


# Ids that Redis cannot take: the store's own error for the prices, 0 for the best prices,
# which never read Redis (an unhashable id is no recorded tick either).
@pytest.mark.parametrize("order_book_id, price_error", [
    ("\ud800", UnicodeEncodeError),
    (2**64, TypeError),   # "snapshot:" + int
    (None, TypeError),
    ([1], TypeError),     # unhashable: the tick table's own lookup
], ids=["surrogate", "2**64", "None", "list"])
def test_ids_redis_cannot_take(board, redis_admin, order_book_id, price_error):
    for getter in PRICES:
        with pytest.raises(price_error):
            getattr(board, getter)(order_book_id)
    assert (board.get_a1(order_book_id), board.get_b1(order_book_id)) == (0, 0)


def test_a_fresh_tick_under_any_id_answers_without_redis(env, board):
    odd = Instrument({"order_book_id": "\ud800", "type": "CS"})
    send(env, tick(odd, last=11.2, asks=[11.21], bids=[11.19]))
    assert prices(board, "\ud800") == [11.2, 12.0, 10.0]
    assert (board.get_a1("\ud800"), board.get_b1("\ud800")) == (11.21, 11.19)
    env.calendar_dt = T0 + datetime.timedelta(seconds=6)
    with pytest.raises(UnicodeEncodeError):  # stale: now the store is asked
        board.get_last_price("\ud800")


class Refusing:
    """A value whose truth test, comparisons and membership test raise an error of its own."""

    def __init__(self, error=ZeroDivisionError("refused")):
        self.error = error

    def __bool__(self):
        raise self.error

    def __le__(self, other):
        raise self.error

    def __contains__(self, key):
        raise self.error


class RefusingTick:
    """A tick whose truth test raises `error`."""

    def __init__(self, error, dt=T0):
        self.order_book_id, self.datetime, self.asks, self.bids = "000001.XSHE", dt, [1.0], [2.0]
        self.error = error

    def __bool__(self):
        raise self.error


class RefusingAge:
    """A tick time whose age's total_seconds() cannot be compared."""

    def __rsub__(self, now):
        return self

    def total_seconds(self):
        return Refusing()


@pytest.mark.parametrize("getter", PRICES)
def test_a_record_whose_truth_test_fails_passes_its_own_error(env, board, getter):
    send(env, RefusingTick(ZeroDivisionError("truth refused")))
    with pytest.raises(ZeroDivisionError, match="truth refused"):
        getattr(board, getter)("000001.XSHE")


def test_a_key_error_of_the_truth_test_is_nan_for_the_limits_only(env, board):
    send(env, RefusingTick(KeyError("last")))
    assert is_nan_list([board.get_limit_up("000001.XSHE"), board.get_limit_down("000001.XSHE")])
    with pytest.raises(KeyError):
        board.get_last_price("000001.XSHE")


def test_an_age_that_cannot_be_compared_passes_its_own_error(env, board):
    send(env, RefusingTick(None, dt=RefusingAge()))
    with pytest.raises(ZeroDivisionError, match="refused"):
        board.get_last_price("000001.XSHE")


def test_a_time_table_whose_membership_test_fails_passes_its_own_error(env, board):
    board._tick_updated_dt = Refusing()
    with pytest.raises(ZeroDivisionError, match="refused"):
        board.get_last_price("000001.XSHE")

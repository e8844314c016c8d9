"""The minute board in the stand-in engine: the bar board's prices during the day, the day bar's
close from AFTER_TRADING to the next PRE_BEFORE_TRADING (one data-source read per instrument
and day), the switch made on the instance only, and listeners put ahead of earlier ones."""

import datetime
import math

import numpy as np
import pytest
from vantor.core.events import EVENT, Event
from vantor.interface import AbstractDataSource
from vantor.model.instrument import Instrument

from vantor_mod_orbisto_data.minute_board import MinuteBoard

A = Instrument({"order_book_id": "000001.XSHE", "type": "CS"})
B = Instrument({"order_book_id": "600000.XSHG", "type": "CS"})
DAY1 = datetime.datetime(2026, 12, 16, 15, 0)
DAY2 = datetime.datetime(2026, 12, 17, 15, 0)
# Fields named anything: the close is read as the record's third field.
DAY_DTYPE = [("when", "<u8"), ("first", "<f8"), ("third_is_close", "<f8"), ("other", "<f8")]


def day_bar(close):
    return np.array([(20261216000000, 1.0, close, -1.0)], dtype=DAY_DTYPE)[0]


class BarSource(AbstractDataSource):
    """Minute bars (what the engine's bar board prices during the day) and day bars by
    (order_book_id, date); every bar request is recorded."""

    def __init__(self):
        self.minute = {"000001.XSHE": {"close": 10.5}, "600000.XSHG": {"close": 7.25}}
        self.day = {}
        self.requests = []

    def get_instruments(self, id_or_syms=None, types=None):
        table = {A.order_book_id: A, B.order_book_id: B}
        return [table[i] for i in (id_or_syms or table) if i in table]

    def get_bar(self, instrument, dt, frequency):
        self.requests.append((instrument.order_book_id, dt, frequency))
        if frequency == "1d":
            answer = self.day.get((instrument.order_book_id, dt.date()))
            if isinstance(answer, Exception):
                raise answer
            return answer
        return self.minute.get(instrument.order_book_id)

    def day_requests(self):
        return [r for r in self.requests if r[2] == "1d"]


@pytest.fixture
def env(make_env):
    env = make_env({"base": {"frequency": "1m"}})
    env.set_data_source(BarSource())
    env.calendar_dt = env.trading_dt = datetime.datetime(2026, 12, 16, 10, 0)
    return env


def publish(env, event_type, trading_dt=None):
    env.event_bus.publish_event(Event(event_type, calendar_dt=trading_dt, trading_dt=trading_dt))


def test_construction_puts_one_listener_first_on_both_events(env):
    earlier = lambda event: None  # noqa: E731
    env.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, earlier)
    env.event_bus.add_listener(EVENT.AFTER_TRADING, earlier)
    board = MinuteBoard()
    assert board._env is env
    for event_type in (EVENT.PRE_BEFORE_TRADING, EVENT.AFTER_TRADING):
        assert env.event_bus.listeners(event_type) == [board._change_get_last_price, earlier]
    assert not {"get_last_price", "last_price_dict", "trading_dt"} & set(vars(board))
    assert MinuteBoard.__doc__.splitlines() == [
        "For bt.", "In the strategy, avoid loading tick data without operating on the object",
        "Using day data instead of tick data to obtain close"]


def test_before_any_event_the_bar_board_answers(env):
    board = MinuteBoard()
    assert board.get_last_price("000001.XSHE") == 10.5
    assert env.data_source.day_requests() == []


def test_a_day_across_after_trading_next_day_and_pre_before_trading(env):
    source = env.data_source
    source.day[("000001.XSHE", DAY1.date())] = day_bar(11.0)
    source.day[("000001.XSHE", DAY2.date())] = day_bar(12.0)
    source.day[("600000.XSHG", DAY2.date())] = day_bar(8.0)
    board = MinuteBoard()

    publish(env, EVENT.AFTER_TRADING, DAY1)
    assert [board.get_last_price("000001.XSHE") for _ in range(2)] == [11.0, 11.0]
    assert source.day_requests() == [("000001.XSHE", DAY1, "1d")]
    assert board.trading_dt == DAY1 and board.last_price_dict == {"000001.XSHE": 11.0}

    # the next day's close: a new cache, day bars at the new trading_dt
    publish(env, EVENT.AFTER_TRADING, DAY2)
    assert board.last_price_dict == {}
    assert board.get_last_price("000001.XSHE") == 12.0
    assert board.get_last_price("600000.XSHG") == 8.0
    assert source.day_requests()[1:] == [("000001.XSHE", DAY2, "1d"), ("600000.XSHG", DAY2, "1d")]

    # the next morning: the bar board again; the closes are kept but no longer read
    publish(env, EVENT.PRE_BEFORE_TRADING, DAY2)
    source.requests.clear()
    assert board.get_last_price("000001.XSHE") == 10.5
    assert source.day_requests() == []
    assert board.last_price_dict == {"000001.XSHE": 12.0, "600000.XSHG": 8.0}


def test_a_listener_registered_before_the_board_sees_day_bar_pricing(env):
    env.data_source.day[("000001.XSHE", DAY1.date())] = day_bar(11.0)
    seen = []
    env.event_bus.add_listener(EVENT.AFTER_TRADING,
                               lambda event: seen.append(env.get_last_price("000001.XSHE")))
    env.price_board = MinuteBoard()
    publish(env, EVENT.AFTER_TRADING, DAY1)
    assert seen == [11.0]


def test_a_missing_day_bar_is_nan_and_asked_again(env):
    board = MinuteBoard()
    publish(env, EVENT.AFTER_TRADING, DAY1)
    first, second = board.get_last_price("000001.XSHE"), board.get_last_price("000001.XSHE")
    assert math.isnan(first) and math.isnan(second)
    assert len(env.data_source.day_requests()) == 2
    assert board.last_price_dict == {}


def test_a_stored_nan_close_counts_as_read(env):
    env.data_source.day[("000001.XSHE", DAY1.date())] = day_bar(np.nan)
    board = MinuteBoard()
    publish(env, EVENT.AFTER_TRADING, DAY1)
    assert math.isnan(board.get_last_price("000001.XSHE"))
    assert math.isnan(board.get_last_price("000001.XSHE"))
    assert len(env.data_source.day_requests()) == 1


def test_the_switch_is_made_on_the_instance_only(env):
    env.data_source.day[("000001.XSHE", DAY1.date())] = day_bar(11.0)
    switched = MinuteBoard()
    publish(env, EVENT.AFTER_TRADING, DAY1)
    # a board built after the event has received none of it
    fresh = MinuteBoard()
    assert switched.get_last_price("000001.XSHE") == 11.0
    assert fresh.get_last_price("000001.XSHE") == 10.5
    assert MinuteBoard.__dict__["get_last_price"] is not switched.get_last_price
    assert switched.get_last_price == switched.get_last_price_from_day_bar
    publish(env, EVENT.PRE_BEFORE_TRADING, DAY2)
    assert switched.get_last_price.__func__ is MinuteBoard.__mro__[1].get_last_price


@pytest.mark.parametrize("event_type", [EVENT.BEFORE_TRADING, EVENT.BAR, EVENT.TICK])
def test_other_events_change_nothing(env, event_type):
    board = MinuteBoard()
    board._change_get_last_price(Event(event_type, trading_dt=DAY1))
    assert "get_last_price" not in vars(board) and "trading_dt" not in vars(board)


def test_errors_of_the_data_source_pass_to_the_caller(env):
    env.data_source.day[("000001.XSHE", DAY1.date())] = OSError("bundle unreadable")
    board = MinuteBoard()
    publish(env, EVENT.AFTER_TRADING, DAY1)
    with pytest.raises(OSError, match="bundle unreadable"):
        board.get_last_price("000001.XSHE")
    assert board.last_price_dict == {}


class RefusingEventType:
    """An event type whose equality raises an error of its own."""

    def __eq__(self, other):
        raise ZeroDivisionError("equality refused")

    __hash__ = object.__hash__


def test_an_event_type_whose_equality_fails_passes_its_own_error(env):
    board = MinuteBoard()
    with pytest.raises(ZeroDivisionError, match="equality refused"):
        board._change_get_last_price(Event(RefusingEventType(), trading_dt=DAY1))
    assert "get_last_price" not in vars(board)


@pytest.mark.parametrize("order_book_id", [[1], {}], ids=["list", "dict"])
def test_an_unhashable_id_after_the_close_is_pythons_type_error(env, order_book_id):
    board = MinuteBoard()
    publish(env, EVENT.AFTER_TRADING, DAY1)
    with pytest.raises(TypeError, match="unhashable type"):
        board.get_last_price(order_book_id)
    assert env.data_source.day_requests() == []


# The host's own texts for a call that does not fit the parameters, as for a Python method.
@pytest.mark.parametrize("call, message", [
    (lambda board: MinuteBoard(None), "MinuteBoard.__init__() takes 1 positional argument but 2 "
                                      "were given"),
    (lambda board: MinuteBoard(env=None), "MinuteBoard.__init__() got an unexpected keyword "
                                          "argument 'env'"),
    (lambda board: board.get_last_price(), "MinuteBoard.get_last_price() missing 1 required "
                                           "positional argument: 'order_book_id'"),
    (lambda board: board.get_last_price("000001.XSHE", "1m"),
     "MinuteBoard.get_last_price() takes 2 positional arguments but 3 were given"),
    (lambda board: board._change_get_last_price(),
     "MinuteBoard._change_get_last_price() missing 1 required positional argument: 'event'"),
    (lambda board: board.get_last_price_from_day_bar(instrument="000001.XSHE"),
     "MinuteBoard.get_last_price_from_day_bar() got an unexpected keyword argument 'instrument'"),
])
def test_wrong_calls_raise_the_hosts_own_messages(env, call, message):
    board = MinuteBoard()
    with pytest.raises(TypeError) as raised:
        call(board)
    assert str(raised.value) == message


def test_calls_by_keyword(env):
    env.data_source.day[("000001.XSHE", DAY1.date())] = day_bar(11.0)
    board = MinuteBoard()
    assert board.get_last_price(order_book_id="000001.XSHE") == 10.5
    board._change_get_last_price(event=Event(EVENT.AFTER_TRADING, trading_dt=DAY1))
    assert board.get_last_price(order_book_id="000001.XSHE") == 11.0
    assert board.get_last_price_from_day_bar(order_book_id="000001.XSHE") == 11.0

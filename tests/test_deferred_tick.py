"""The deferred tick in the stand-in engine: no day-bar request until a day field is read, then
one request for the trading date's last second, kept for the tick's life; an answer of None is
not kept, so the next read asks again."""

import datetime
import types

import numpy as np
import pytest

from vantor.interface import AbstractDataSource
from vantor.model.instrument import Instrument
from vantor.model.tick import TickObject
from vantor_mod_orbisto_data.data_sources.deferred_tick import DeferredTick

DAY_FIELDS = ["open", "prev_close", "prev_settlement", "limit_up", "limit_down"]
DAY_BAR = np.array([(20240105000000, 3801.0, 3795.0, 3790.0, 4100.0, 3450.0, 3820.0)],
                   dtype=[("datetime", "<u8"), ("open", "<f8"), ("prev_close", "<f8"),
                          ("prev_settlement", "<f8"), ("limit_up", "<f8"), ("limit_down", "<f8"),
                          ("close", "<f8")])[0]
RAW_TICK = {"datetime": 20240105093001500, "last": 3805.0, "volume": 1200, "open": -1.0,
            "limit_up": -1.0, "asks": [3806.0], "bids": [3804.0]}
RB = Instrument({"order_book_id": "RB2405", "type": "Future", "exchange": "SHFE"})


class DayBarSource(AbstractDataSource):
    """A data source of the run holding day bars by (order_book_id, date); it records every
    bar request the engine's data proxy passes on."""

    def __init__(self, instruments):
        self.instruments = {ins.order_book_id: ins for ins in instruments}
        self.day_bars = {}
        self.requests = []

    def get_instruments(self, id_or_syms=None, types=None):
        return [self.instruments[i] for i in (id_or_syms or self.instruments) if i in self.instruments]

    def get_bar(self, instrument, dt, frequency):
        self.requests.append((instrument.order_book_id, dt, frequency))
        answer = self.day_bars.get((instrument.order_book_id, dt.date()))
        if isinstance(answer, Exception):
            raise answer
        return answer


@pytest.fixture
def source(make_env):
    env = make_env()
    source = DayBarSource([RB])
    env.set_data_source(source)
    return source


def test_construction_asks_nothing(source):
    tick = DeferredTick(RB, RAW_TICK, datetime.date(2024, 1, 5))
    assert isinstance(tick, TickObject)
    assert tick._trading_date == datetime.date(2024, 1, 5)
    assert tick._DeferredTick__bar is None
    assert tick._tick_dict is RAW_TICK
    # the tick's own fields come from its record
    assert (tick.last, tick.volume, tick.asks, tick.order_book_id) == (3805.0, 1200, [3806.0], "RB2405")
    assert tick.datetime == datetime.datetime(2024, 1, 5, 9, 30, 1, 500000)
    assert source.requests == []


def test_day_fields_come_from_one_day_bar_request(source):
    source.day_bars[("RB2405", datetime.date(2024, 1, 5))] = DAY_BAR
    tick = DeferredTick(RB, RAW_TICK, datetime.date(2024, 1, 5))
    assert tick.open == 3801.0
    assert tick.limit_up == 4100.0
    assert tick.prev_close == 3795.0
    assert [getattr(tick, name) for name in DAY_FIELDS] == [3801.0, 3795.0, 3790.0, 4100.0, 3450.0]
    # key access reads the same overridden fields, not the raw record's
    assert (tick["open"], tick["limit_down"]) == (3801.0, 3450.0)
    assert source.requests == [("RB2405", datetime.datetime(2024, 1, 5, 23, 59, 59), "1d")]
    assert tick._bar is tick._DeferredTick__bar
    assert len(source.requests) == 1


def test_missing_day_bar_fails_even_when_the_record_has_the_field(source):
    # RAW_TICK carries open and limit_up of its own: they are never answered in place of the
    # day bar's, and the bar is asked again at each read.
    tick = DeferredTick(RB, RAW_TICK, datetime.date(2024, 1, 5))
    for name in DAY_FIELDS:
        with pytest.raises(AttributeError, match=f"'NoneType' object has no attribute '{name}'"):
            getattr(tick, name)
    assert len(source.requests) == len(DAY_FIELDS)
    source.day_bars[("RB2405", datetime.date(2024, 1, 5))] = DAY_BAR
    assert tick.open == 3801.0
    assert len(source.requests) == len(DAY_FIELDS) + 1


def test_each_tick_asks_for_its_own_bar(source):
    source.day_bars[("RB2405", datetime.date(2024, 1, 5))] = DAY_BAR
    ticks = [DeferredTick(RB, RAW_TICK, datetime.date(2024, 1, 5)) for _ in range(2)]
    assert [t.open for t in ticks] == [3801.0, 3801.0]
    assert len(source.requests) == 2


def test_missing_day_bar_is_asked_again(source):
    raw = {k: v for k, v in RAW_TICK.items() if k not in DAY_FIELDS}
    tick = DeferredTick(RB, raw, datetime.date(2024, 1, 5))
    for name in DAY_FIELDS[:2]:
        with pytest.raises(AttributeError, match=f"'NoneType' object has no attribute '{name}'"):
            getattr(tick, name)
    assert tick.last == 3805.0  # the tick's other fields stay readable
    assert len(source.requests) == 2
    source.day_bars[("RB2405", datetime.date(2024, 1, 5))] = DAY_BAR
    assert tick.open == 3801.0
    assert tick.limit_down == 3450.0
    assert len(source.requests) == 3


@pytest.mark.parametrize("trading_date", [
    datetime.date(2024, 1, 5),
    datetime.datetime(2024, 1, 5),
    datetime.datetime(2024, 1, 5, 21, 30, 15, 250),
], ids=["date", "midnight", "evening"])
def test_request_time_is_the_trading_dates_last_second(source, trading_date):
    source.day_bars[("RB2405", datetime.date(2024, 1, 5))] = DAY_BAR
    tick = DeferredTick(instrument=RB, raw_tick=RAW_TICK, trading_date=trading_date)
    assert tick.prev_settlement == 3790.0
    (_, when, _), = source.requests
    assert when == datetime.datetime(2024, 1, 5, 23, 59, 59)
    assert when.tzinfo is None


def test_trading_date_that_is_not_a_date_fails_at_first_read(source):
    tick = DeferredTick(RB, RAW_TICK, 20240105)  # construction accepts it
    with pytest.raises(TypeError):
        tick.open
    assert source.requests == []


@pytest.mark.parametrize("trading_date", [2**64, 10**30, None, float("nan"), "2024-01-05", "\ud800",
                                          b"20240105", datetime.time(9, 30)],
                         ids=["2**64", "10**30", "None", "nan", "text", "surrogate", "bytes", "time"])
def test_trading_dates_of_other_types_fail_at_each_read_with_the_combinations_error(source,
                                                                                   trading_date):
    tick = DeferredTick(RB, RAW_TICK, trading_date)
    for field in DAY_FIELDS:
        with pytest.raises(TypeError, match="combine"):
            getattr(tick, field)
    assert tick.last == 3805.0  # the tick's own fields stay readable
    assert source.requests == []


def test_data_proxy_errors_pass_unchanged(source):
    error = LookupError("bundle has no day bars")
    source.day_bars[("RB2405", datetime.date(2024, 1, 5))] = error
    tick = DeferredTick(RB, RAW_TICK, datetime.date(2024, 1, 5))
    with pytest.raises(LookupError) as raised:
        tick.limit_up
    assert raised.value is error


def test_day_fields_are_read_only(source):
    tick = DeferredTick(RB, RAW_TICK, datetime.date(2024, 1, 5))
    with pytest.raises(AttributeError):
        tick.open = 1.0
    with pytest.raises(AttributeError):
        tick._bar = DAY_BAR
    assert source.requests == []


@pytest.mark.parametrize("args, kwargs, words", [
    ((RB, RAW_TICK), {}, ["missing", "trading_date"]),
    ((RB, RAW_TICK, datetime.date(2024, 1, 5), None), {}, ["positional"]),
    ((RB, RAW_TICK, datetime.date(2024, 1, 5)), {"day": 1}, ["unexpected", "day"]),
    ((RB, RAW_TICK), {"instrument": RB, "trading_date": datetime.date(2024, 1, 5)},
     ["multiple values", "instrument"]),
])
def test_wrong_construction_arguments(args, kwargs, words):
    with pytest.raises(TypeError) as raised:
        DeferredTick(*args, **kwargs)
    for word in words:
        assert word in str(raised.value)


# The host's own texts, as for a class written in Python.
@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "DeferredTick.__init__() missing 3 required positional arguments: 'instrument', "
             "'raw_tick', and 'trading_date'"),
    ((RB, RAW_TICK), {}, "DeferredTick.__init__() missing 1 required positional argument: "
                         "'trading_date'"),
    ((RB,), {"trading_date": datetime.date(2024, 1, 5)},
     "DeferredTick.__init__() missing 1 required positional argument: 'raw_tick'"),
], ids=["none", "no trading_date", "no raw_tick"])
def test_missing_construction_arguments_are_named_as_python_names_them(args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        DeferredTick(*args, **kwargs)
    assert str(raised.value) == message


def test_subclass_initialises_through_its_mro(source):
    calls = []

    class Recording(TickObject):
        def __init__(self, instrument, raw_tick):
            calls.append((instrument, raw_tick))
            super().__init__(instrument, raw_tick)

    class Tick(DeferredTick, Recording):
        pass

    source.day_bars[("RB2405", datetime.date(2024, 1, 5))] = DAY_BAR
    tick = Tick(RB, RAW_TICK, datetime.date(2024, 1, 5))
    assert calls == [(RB, RAW_TICK)]
    assert (tick.last, tick._trading_date, tick.open) == (3805.0, datetime.date(2024, 1, 5), 3801.0)
    assert len(source.requests) == 1


def test_day_fields_read_a_subclass_bar(source):
    class Fixed(DeferredTick):
        @property
        def _bar(self):
            return types.SimpleNamespace(open=1.5, prev_close=2.5, prev_settlement=3.5,
                                         limit_up=4.5, limit_down=0.5)

    tick = Fixed(RB, RAW_TICK, datetime.date(2024, 1, 5))
    assert [getattr(tick, name) for name in DAY_FIELDS] == [1.5, 2.5, 3.5, 4.5, 0.5]
    assert source.requests == []


def test_day_fields_read_a_replaced_bar(source, monkeypatch):
    monkeypatch.setattr(DeferredTick, "_bar", property(lambda self: types.SimpleNamespace(open=9.0)))
    assert DeferredTick(RB, RAW_TICK, datetime.date(2024, 1, 5)).open == 9.0
    assert source.requests == []

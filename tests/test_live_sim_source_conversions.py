"""LiveSimSource with values that cannot be converted: every entry point answers with the error
Python itself raises for the conversion (TypeError, ValueError, OverflowError,
UnicodeEncodeError), or the error of the engine, quote store or numpy step that the value
reaches, never a converter's own message."""

import datetime
import math

import pandas as pd
import pytest
from lumeqc import testing

from python_errors import assert_raises_python_error
from test_live_sim_source_support import (DAYS, FUTURE, NOW, STOCK, TODAY, YESTERDAY,  # noqa: F401
                                          bar, daily_frame, env, instrument, push,
                                          set_snapshot, source)
from vantor_mod_orbisto_data.data_sources.live_sim_source import LiveSimSource

OPENING = datetime.datetime(2024, 12, 17, 9, 31)
HUGE = 10 ** 30          # beyond 64 bits
FLOAT_HUGE = 1e25        # a float whose whole number is beyond 64 bits
BEYOND_DOUBLE = 10 ** 400
SIX = ["datetime", "open", "high", "low", "close", "volume"]


class Case:
    """A stored Redis state, then one call of an entry point."""

    def __init__(self, source, env, redis_admin):
        self.source, self.env, self.redis = source, env, redis_admin

    def ins(self, order_book_id):
        return instrument(self.env, order_book_id)

    def bars(self, order_book_id, **members):
        record = bar(OPENING)
        record.update(members)
        push(self.redis, order_book_id, [record])

    def ticks(self, order_book_id, record):
        push(self.redis, "tick_" + order_book_id, [record])


class Unnamed:
    """An instrument the engine does not know, with a lone surrogate for an id."""
    type = "CS"
    order_book_id = "\ud800"
    underlying_symbol = None


def history(c, order_book_id, frequency="1m", count=1, fields=("datetime", "close")):
    return c.source.history_bars(c.ins(order_book_id), count, frequency, list(fields), NOW)


CASES = [
    # Members of today's Redis bars that the bar array cannot hold: numpy's int() into the
    # unsigned datetime field, float() into the others.
    *[pytest.param(order_book_id, frequency, member, value, error,
                   id=f"bar {member}={value!r:.12} {order_book_id} {frequency}")
      for order_book_id in (STOCK, FUTURE)
      for frequency in ("1m", "5m")
      for member, value, error in [
          ("datetime", FLOAT_HUGE, OverflowError),
          ("datetime", HUGE, OverflowError),
          ("close", "n/a", ValueError),
          ("close", [1.0], TypeError),
          ("close", BEYOND_DOUBLE, OverflowError),
      ]],
    # A future's bars pass the today filter by their trading date whatever their datetime.
    *[pytest.param(FUTURE, frequency, "datetime", value, error,
                   id=f"bar datetime={value!r} {FUTURE} {frequency}")
      for frequency in ("1m", "5m")
      for value, error in [(-1.0, OverflowError), (-1, OverflowError), (None, TypeError),
                           ("n/a", ValueError)]],
    # A stock's today filter compares the datetime with the day start.
    pytest.param(STOCK, "1m", "datetime", None, TypeError, id="bar datetime=None stock"),
]


@pytest.mark.parametrize("order_book_id, frequency, member, value, error", CASES)
def test_history_bars_with_a_member_that_does_not_fit(source, env, redis_admin, order_book_id,
                                                      frequency, member, value, error):
    c = Case(source, env, redis_admin)
    c.bars(order_book_id, **{member: value})
    testing.set_handler("get_price", lambda *a, **k: None)
    assert_raises_python_error(error, lambda: history(c, order_book_id, frequency))


@pytest.mark.parametrize("value, expected", [(None, "nan"), ("1.5", 1.5), (HUGE, 1e30)])
def test_history_bars_converts_what_a_float_field_holds(source, env, redis_admin, value, expected):
    c = Case(source, env, redis_admin)
    c.bars(STOCK, close=value)
    (close,) = history(c, STOCK)["close"].tolist()
    assert ("nan" if math.isnan(close) else close) == expected


def set_daily(c):
    testing.set_price(STOCK, "1d", daily_frame(DAYS[DAYS <= pd.Timestamp(YESTERDAY)]))


ENTRY_CASES = [
    # history_bars: the count and the frequency.
    ("bar count beyond 64 bits, older part asked",
     lambda c: (c.bars(STOCK), history(c, STOCK, "5m", HUGE)), OverflowError),
    ("float bar count beyond 64 bits, older part asked",
     lambda c: (c.bars(STOCK), history(c, STOCK, "5m", FLOAT_HUGE)), OverflowError),
    ("minutes beyond 64 bits",
     lambda c: (c.bars(STOCK), history(c, STOCK, "99999999999999999999m")), OverflowError),
    ("minutes with a lone surrogate", lambda c: history(c, STOCK, "\ud800m"), ValueError),
    ("frequency None", lambda c: history(c, STOCK, None), TypeError),
    ("frequency a number", lambda c: history(c, STOCK, 5), TypeError),
    ("dt None", lambda c: c.source.history_bars(c.ins(STOCK), 1, "1m", "close", None),
     AttributeError),
    # the limit path: a limit beyond the double range is float()'s OverflowError.
    ("snapshot limit beyond a double",
     lambda c: (c.bars(STOCK), set_daily(c),
                set_snapshot(c.redis, STOCK, limit_up=BEYOND_DOUBLE, limit_down=9.0),
                c.source.history_bars(c.ins(STOCK), 1, "1m", SIX + ["limit_up"], NOW)),
     OverflowError),
    # today's row of a daily history: int() of the datetime's first 14 characters.
    ("snapshot datetime of a daily row",
     lambda c: (set_daily(c), set_snapshot(c.redis, STOCK, last=1.0, datetime=FLOAT_HUGE),
                c.source.history_bars(c.ins(STOCK), 2, "1d", ["datetime", "close"], NOW,
                                      include_now=True)),
     ValueError),
    # get_bar: the engine's converter of the bar's datetime.
    ("current bar datetime beyond 64 bits (float)",
     lambda c: (c.bars(STOCK, datetime=FLOAT_HUGE), c.source.get_bar(c.ins(STOCK), NOW, "1m")),
     OverflowError),
    ("current bar datetime None",
     lambda c: (c.bars(STOCK, datetime=None), c.source.get_bar(c.ins(STOCK), NOW, "1m")),
     TypeError),
    # The quote store's keys are UTF-8: a lone surrogate cannot be sent.
    ("current bar of an id with a lone surrogate",
     lambda c: c.source.get_bar(Unnamed(), NOW, "1m"), UnicodeEncodeError),
    ("snapshot of an id with a lone surrogate",
     lambda c: c.source.current_snapshot(Unnamed(), "1m", NOW), UnicodeEncodeError),
    ("settlement price of an id with a lone surrogate",
     lambda c: c.source.get_settle_price(Unnamed(), TODAY), UnicodeEncodeError),
    ("ticks of an id with a lone surrogate",
     lambda c: c.source.history_ticks(Unnamed(), 1, NOW), UnicodeEncodeError),
    ("settlement price that is no number",
     lambda c: (c.redis.hset("settlement", STOCK, "n/a"),
                c.source.get_settle_price(c.ins(STOCK), TODAY)), ValueError),
    # history_ticks: the tick's date-time is built by the host.
    ("tick date beyond 64 bits",
     lambda c: (c.ticks(STOCK, {"date": HUGE, "time": 93000000}),
                c.source.history_ticks(c.ins(STOCK), 1, NOW)), OverflowError),
    ("tick date a float beyond 64 bits",
     lambda c: (c.ticks(STOCK, {"date": FLOAT_HUGE, "time": 93000000}),
                c.source.history_ticks(c.ins(STOCK), 1, NOW)), TypeError),
    ("tick time beyond 64 bits",
     lambda c: (c.ticks(STOCK, {"date": 20241217, "time": HUGE}),
                c.source.history_ticks(c.ins(STOCK), 1, NOW)), OverflowError),
    ("tick millisecond datetime a float beyond 64 bits",
     lambda c: (c.ticks(STOCK, {"datetime": FLOAT_HUGE}),
                c.source.history_ticks(c.ins(STOCK), 1, NOW)), OverflowError),
    ("tick millisecond datetime None",
     lambda c: (c.ticks(STOCK, {"datetime": None}),
                c.source.history_ticks(c.ins(STOCK), 1, NOW)), TypeError),
    ("tick date that is no number",
     lambda c: (c.ticks(STOCK, {"date": "n/a", "time": 1}),
                c.source.history_ticks(c.ins(STOCK), 1, NOW)), ValueError),
    ("future tick trading date beyond 64 bits",
     lambda c: (c.ticks(FUTURE, {"date": HUGE, "time": 1, "trading_date": 20241217}),
                c.source.history_ticks(c.ins(FUTURE), 1, NOW)), OverflowError),
    # the static helpers
    ("tick datetime of a date beyond 64 bits",
     lambda c: LiveSimSource._convert_tick_datetime(HUGE, 93000000), OverflowError),
    ("tick datetime of a float date",
     lambda c: LiveSimSource._convert_tick_datetime(FLOAT_HUGE, 93000000), TypeError),
    ("snapshot item datetime that is no number",
     lambda c: LiveSimSource._get_item({"datetime": "n/a"}, "datetime", math.nan), ValueError),
    # the today filter
    ("today filter of a stock record whose datetime is text",
     lambda c: c.source._filter_out(c.ins(STOCK), NOW, [{"datetime": "n/a"}]), TypeError),
]


@pytest.mark.parametrize("call, error", [pytest.param(call, error, id=name)
                                         for name, call, error in ENTRY_CASES])
def test_entry_points_raise_the_conversions_own_error(source, env, redis_admin, call, error):
    assert_raises_python_error(error, lambda: call(Case(source, env, redis_admin)))

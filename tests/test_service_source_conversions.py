"""ServiceSource with values that cannot be converted, from a caller or in a data-service
answer: every entry point answers with the error Python itself raises for the conversion, or
with the value's own error (a truth test that raises), never a converter's own message; counts
at the 64-bit limits stay within the calendar's rules."""

import datetime

import pandas as pd
import pytest
import vantor.utils.datetime_func
from lumeqc import testing

from python_errors import assert_raises_python_error
from test_service_source_support import (DAYS, FUTURE, LAST, STOCK, at, daily_bars,  # noqa: F401
                                         env, instrument, source, stock_minutes)

HUGE = 10 ** 30
FLOAT_HUGE = 1e25
INT64_MAX = 2 ** 63 - 1
INT64_MIN = -2 ** 63


class Unanswerable(Exception):
    pass


class Undecided:
    """A value whose truth test fails with its own error."""

    def __bool__(self):
        raise Unanswerable("no truth value")


class UndecidedFrame:
    """A service answer whose `empty` cannot be tested."""
    empty = Undecided()


class Unnamed:
    """A stock the engine does not know, with a lone surrogate for an id."""
    type = "CS"
    order_book_id = "\ud800"
    listed_date = datetime.datetime(2000, 1, 4)


def fill(env):
    testing.set_price(STOCK, "1d", daily_bars(DAYS))
    testing.set_price(STOCK, "1m", pd.concat([stock_minutes(d) for d in DAYS[-3:]]))


DT = at(LAST)

CALLER_CASES = [
    # counts and minutes: int() semantics, OverflowError beyond 64 bits
    *[(f"bar count {count!r} {frequency}",
       lambda s, e, count=count, frequency=frequency:
           s.history_bars(instrument(e, STOCK), count, frequency, "close", DT), error)
      for frequency in ("1d", "1m", "5m")
      for count, error in [(HUGE, OverflowError), (-HUGE, OverflowError),
                           (FLOAT_HUGE, OverflowError), (None, TypeError),
                           (float("nan"), ValueError)]],
    ("minutes beyond 64 bits",
     lambda s, e: s.history_bars(instrument(e, STOCK), 3, "99999999999999999999m", "close", DT),
     OverflowError),
    ("minutes with a lone surrogate",
     lambda s, e: s.history_bars(instrument(e, STOCK), 3, "\ud800m", "close", DT), ValueError),
    ("frequency None", lambda s, e: s.history_bars(instrument(e, STOCK), 3, None, "close", DT),
     TypeError),
    ("count of days before, beyond 64 bits",
     lambda s, e: s._n_trading_days_before(DT, HUGE), OverflowError),
    ("count of day bars, beyond 64 bits",
     lambda s, e: s._get_day_bars(instrument(e, STOCK), HUGE, DT, "pre"), OverflowError),
    ("count of fetched day bars, beyond 64 bits",
     lambda s, e: s._ServiceSource__get_day_bars(STOCK, -HUGE, DT, "pre"), OverflowError),
    # the truth of skip_suspended is the value's own
    *[(f"skip_suspended without a truth value {frequency}",
       lambda s, e, frequency=frequency:
           s.history_bars(instrument(e, STOCK), 3, frequency, "close", DT,
                          skip_suspended=Undecided()), Unanswerable)
      for frequency in ("1d", "5m")],
]


@pytest.mark.parametrize("call, error", [pytest.param(c, err, id=name)
                                         for name, c, err in CALLER_CASES])
def test_caller_values_raise_the_conversions_own_error(source, env, call, error):
    fill(env)
    assert_raises_python_error(error, lambda: call(source, env))


ANSWER_CASES = [
    ("daily bars", "get_price",
     lambda s, e: s.history_bars(instrument(e, STOCK), 3, "1d", "close", DT, skip_suspended=False)),
    ("minute bars of a day", "get_price",
     lambda s, e: s._get_minute_bars_of_day(STOCK, pd.Timestamp(DAYS[-10]), "pre")),
    ("minute bars in bulk", "get_price",
     lambda s, e: s._prepare_for(instrument(e, STOCK), list(DAYS[-5:]), "pre")),
    ("suspension flags", "is_suspended", lambda s, e: s.is_suspended(STOCK, [DT, DT])),
    ("ST flags", "is_st_stock", lambda s, e: s.is_st_stock(STOCK, [DT, DT])),
    ("dividends", "get_dividend", lambda s, e: s.get_dividend(instrument(e, STOCK))),
    ("splits", "get_split", lambda s, e: s.get_split(instrument(e, STOCK))),
    ("share transformation", "get_share_transformation",
     lambda s, e: s.get_share_transformation(STOCK)),
    ("commission", "future_commission_margin",
     lambda s, e: s.get_commission_info(instrument(e, FUTURE))),
    ("data range", "get_price", lambda s, e: s.available_data_range("1d")),
]


@pytest.mark.parametrize("client_call, call", [pytest.param(name, c, id=case)
                                               for case, name, c in ANSWER_CASES])
def test_an_answer_whose_emptiness_cannot_be_tested_passes_its_own_error(source, env,
                                                                         client_call, call):
    testing.set_handler(client_call, lambda *a, **k: UndecidedFrame())
    with pytest.raises(Unanswerable, match="^no truth value$"):
        call(source, env)


@pytest.mark.parametrize("entry, error", [(float("nan"), ValueError), (None, TypeError),
                                          (2 ** 64, OverflowError), (-1, OverflowError),
                                          ("n/a", ValueError)])
def test_a_datetime_number_that_does_not_fit_the_bar_array(source, monkeypatch, entry, error):
    # An index that is not of datetimes goes through the engine's converter entry by entry.
    monkeypatch.setattr(vantor.utils.datetime_func, "convert_dt_to_int", lambda value: entry)
    frame = pd.DataFrame({"close": [1.0]}, index=pd.Index(["first"], dtype=object))
    assert_raises_python_error(error, lambda: source._ndarray_from_df(frame, None))


def test_a_dividend_round_lot_beyond_its_field(source, env):
    day = pd.Timestamp("2020-01-02")
    testing.set_handler("get_dividend", lambda *a, **k: pd.DataFrame(
        {"book_closure_date": [day], "ex_dividend_date": [day], "payable_date": [day],
         "dividend_cash_before_tax": [1.0], "round_lot": [HUGE]}, index=pd.DatetimeIndex([day])))
    assert_raises_python_error(OverflowError, lambda: source.get_dividend(instrument(env, STOCK)))


@pytest.mark.parametrize("skip_suspended", [True, False])
@pytest.mark.parametrize("frequency", ["1d", "5m"])
def test_an_id_with_a_lone_surrogate_is_asked_of_the_service(source, skip_suspended, frequency):
    answer = source.history_bars(Unnamed(), 3, frequency, "close", DT,
                                 skip_suspended=skip_suspended)
    assert answer is None
    assert "\ud800" in [c.args[0] for c in testing.calls_of("get_price")]


@pytest.mark.parametrize("dt", [datetime.datetime(3000, 1, 1), datetime.date(3000, 1, 1),
                                datetime.datetime(1600, 1, 1, 9, 30)])
@pytest.mark.parametrize("call", [
    lambda s, e, dt: s.history_bars(instrument(e, STOCK), 3, "1d", "close", dt),
    lambda s, e, dt: s.history_bars(instrument(e, STOCK), 3, "1d", "close", dt,
                                    skip_suspended=False),
    lambda s, e, dt: s.history_bars(instrument(e, STOCK), 3, "5m", "close", dt),
    lambda s, e, dt: s.history_bars(instrument(e, FUTURE), 3, "5m", "close", dt),
    lambda s, e, dt: s._n_trading_days_before(dt, 1),
    lambda s, e, dt: s._get_minute_bars_of_day(STOCK, dt, "pre"),
])
def test_a_date_beyond_the_nanosecond_span_is_pandas_overflow(source, env, dt, call):
    # pandas holds times as 64-bit nanosecond counts, from 1677 to 2262.
    fill(env)
    assert_raises_python_error(OverflowError, lambda: call(source, env, dt))


def test_counts_at_the_64_bit_limits(source, env):
    fill(env)
    first = DAYS[0]
    # Back by the largest count: the first trading date; forward by the smallest: past the end.
    assert source._n_trading_days_before(DT, INT64_MAX) == first
    with pytest.raises(IndexError):
        source._n_trading_days_before(DT, INT64_MIN)
    # One day more than the largest count still starts at the first trading date.
    testing.clear_calls()
    frame = source._ServiceSource__get_day_bars(STOCK, INT64_MAX, DT, "pre")
    assert [c.args[1] for c in testing.calls_of("get_price")] == [first]
    assert len(frame) == len(DAYS)
    # The prefetch of the largest count spans every candidate day without overflowing.
    closes = source.history_bars(instrument(env, STOCK), INT64_MAX, "5m", "close", DT,
                                 skip_suspended=False)
    assert len(closes) == 3 * 48 and closes[-1] == 239.5

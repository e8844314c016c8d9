"""Shared set-up of the ServiceSource tests: a stand-in engine environment, a filled stand-in
client and frames of minute and daily bars whose values tell where each bar came from."""

import numpy as np
import pandas as pd
import pytest
from lumeqc import testing
from vantor.core.events import EVENT, Event
from vantor.environment import Environment

from vantor_mod_orbisto_data.data_sources import service_source

STOCK = "000001.XSHE"
STOCK2 = "600000.XSHG"
FUTURE = "A2409"
FIN_FUTURE = "IF2409"

# Weekdays of 2023 and the first half of 2024: more than the 365-day window of a history.
DAYS = pd.bdate_range("2023-01-02", "2024-06-28")
LAST = DAYS[-1]

INSTRUMENTS = [
    {"order_book_id": STOCK, "symbol": "PingAn", "type": "CS", "exchange": "XSHE",
     "listed_date": "1991-04-03", "tick_size": 0.01},
    {"order_book_id": STOCK2, "symbol": "PuFa", "type": "CS", "exchange": "XSHG",
     "listed_date": "1999-11-10"},
    {"order_book_id": FUTURE, "symbol": "A", "type": "Future", "exchange": "DCE",
     "listed_date": "2023-09-15", "underlying_symbol": "A", "tick_size": 1.0},
    {"order_book_id": FIN_FUTURE, "symbol": "IF", "type": "Future", "exchange": "CFFEX",
     "listed_date": "2023-01-20", "underlying_symbol": "IF"},
]


def clear_memos():
    service_source._is_suspended.cache_clear()
    service_source._get_tick_size.cache_clear()
    service_source.ServiceSource._get_future_info.cache_clear()


@pytest.fixture
def env():
    testing.reset()
    clear_memos()
    Environment.reset_instance()
    environment = Environment({})
    testing.set_instruments(INSTRUMENTS)
    testing.set_trading_dates(DAYS)
    yield environment
    Environment.reset_instance()
    testing.reset()
    clear_memos()


@pytest.fixture
def source(env):
    """A ServiceSource installed as the run's data source; the calls of its construction are
    forgotten."""
    src = service_source.ServiceSource()
    env.set_data_source(src)
    testing.clear_calls()
    return src


def instrument(env, order_book_id):
    return env.get_instrument(order_book_id)


def stock_minutes(day, count=240, base=0.0):
    """One day of a stock's minute bars from 09:31; `open` is the bar's number in the day
    plus `base`, `volume` the day number YYYYMMDD."""
    day = pd.Timestamp(day)
    times = pd.date_range(day + pd.Timedelta(hours=9, minutes=31), periods=count, freq="min")
    n = np.arange(count, dtype=float) + base
    return pd.DataFrame({"open": n, "high": n + 1, "low": n - 1, "close": n + 0.5,
                         "volume": np.full(count, float(day.strftime("%Y%m%d"))),
                         "total_turnover": np.ones(count)}, index=times)


def future_minutes(trading_day, previous_day):
    """A future's trading day: night bars 21:01-21:10 stamped on the previous weekday, then
    day bars 09:01-09:10, all with `trading_date` of the trading day."""
    trading_day, previous_day = pd.Timestamp(trading_day), pd.Timestamp(previous_day)
    night = pd.date_range(previous_day + pd.Timedelta(hours=21, minutes=1), periods=10, freq="min")
    morning = pd.date_range(trading_day + pd.Timedelta(hours=9, minutes=1), periods=10, freq="min")
    times = night.append(morning)
    n = np.arange(20, dtype=float)
    return pd.DataFrame({"open": n, "high": n, "low": n, "close": n, "volume": n,
                         "open_interest": n, "trading_date": [trading_day] * 20}, index=times)


def daily_bars(days):
    """Daily rows: `close` is the day number YYYYMMDD as a float, `volume` an int64."""
    days = pd.DatetimeIndex(days)
    numbers = np.array([int(d.strftime("%Y%m%d")) for d in days])
    return pd.DataFrame({"open": numbers.astype(float), "close": numbers.astype(float),
                         "volume": numbers.astype(np.int64)}, index=days)


def price_calls(frequency=None):
    calls = testing.calls_of("get_price")
    if frequency is not None:
        calls = [c for c in calls if c.kwargs.get("frequency") == frequency]
    return [(c.args, c.kwargs) for c in calls]


def start_trading_day(env, day):
    """What the engine does at the start of a trading day: its clock moves, then it
    publishes PRE_BEFORE_TRADING."""
    day = pd.Timestamp(day).to_pydatetime()
    env.trading_dt = env.calendar_dt = day.replace(hour=8, minute=30)
    env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING, calendar_dt=env.calendar_dt,
                                      trading_dt=env.trading_dt))


def at(day, hour=15, minute=0):
    return pd.Timestamp(day).to_pydatetime().replace(hour=hour, minute=minute)


def date_number(day):
    return int(pd.Timestamp(day).strftime("%Y%m%d"))

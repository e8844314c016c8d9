"""Shared set-up of the LiveSimSource tests: a stand-in engine and client, a real Redis quote
store, and records whose values tell where each bar came from."""

import datetime
import json

import numpy as np
import pandas as pd
import pytest
from lumeqc import testing
from test_service_source_support import clear_memos as clear_service_memos
from vantor.environment import Environment

from vantor_mod_orbisto_data.data_sources import live_sim_source
from vantor_mod_orbisto_data.redis_quotes import RedisQuotes

STOCK = "000001.XSHE"
STOCK88 = "600088.XSHG"   # a stock whose id ends with 88: never an alias
FUTURE = "RB2501"
FUTURE2 = "RB2505"
ALIAS = "RB88"
FUTURE_INFO = {"RB": {"close_commission_ratio": 0.0001}, FUTURE: {"close_commission_ratio": 9.0}}

# Weekdays from November to the year's end; today is Tuesday 17 December 2024.
DAYS = pd.bdate_range("2024-11-01", "2024-12-31")
TODAY = datetime.date(2024, 12, 17)
YESTERDAY = datetime.date(2024, 12, 16)
NOW = datetime.datetime(2024, 12, 17, 13, 0)

INSTRUMENTS = [
    {"order_book_id": STOCK, "symbol": "PingAn", "type": "CS", "exchange": "XSHE",
     "listed_date": "1991-04-03"},
    {"order_book_id": STOCK88, "symbol": "Eighty-eight", "type": "CS", "exchange": "XSHG",
     "listed_date": "2001-01-02"},
    {"order_book_id": FUTURE, "symbol": "RB2501", "type": "Future", "exchange": "SHFE",
     "underlying_symbol": "RB", "listed_date": "2024-01-16"},
    {"order_book_id": FUTURE2, "symbol": "RB2505", "type": "Future", "exchange": "SHFE",
     "underlying_symbol": "RB", "listed_date": "2024-05-16"},
    {"order_book_id": ALIAS, "symbol": "RB main", "type": "Future", "exchange": "SHFE",
     "underlying_symbol": "RB", "listed_date": "2009-03-27"},
]


def clear_memos():
    clear_service_memos()
    live_sim_source.LiveSimSource._dominant_future.cache_clear()


@pytest.fixture
def env():
    testing.reset()
    clear_memos()
    Environment.reset_instance()
    environment = Environment({"base": {"frequency": "1m", "future_info": FUTURE_INFO}})
    testing.set_instruments(INSTRUMENTS)
    testing.set_trading_dates(DAYS)
    testing.set_dominant("RB", pd.Series([FUTURE] * len(DAYS), index=DAYS))
    environment.trading_dt = environment.calendar_dt = NOW
    yield environment
    Environment.reset_instance()
    testing.reset()
    clear_memos()


@pytest.fixture
def source(env, redis_url):
    """A LiveSimSource over a real Redis, installed as the run's data source; the calls of
    its construction are forgotten."""
    src = live_sim_source.LiveSimSource(RedisQuotes(redis_url), FUTURE_INFO)
    env.set_data_source(src)
    testing.clear_calls()
    return src


@pytest.fixture
def paper_env(make_env, service, redis_url):
    """make(frequency): a paper-trading environment whose data source is a LiveSimSource over
    a real Redis, at NOW; the service calls of its construction are forgotten."""
    def make(frequency):
        clear_memos()
        service.set_instruments(INSTRUMENTS)
        service.set_trading_dates(DAYS)
        service.set_dominant("RB", pd.Series([FUTURE] * len(DAYS), index=DAYS))
        environment = make_env({"base": {"frequency": frequency, "run_type": None,
                                         "future_info": {}}})
        environment.set_data_source(live_sim_source.LiveSimSource(RedisQuotes(redis_url), {}))
        environment.calendar_dt = environment.trading_dt = NOW
        service.clear_calls()
        return environment

    yield make
    clear_memos()


def instrument(env, order_book_id):
    return env.get_instrument(order_book_id)


def number(dt):
    """Datetime number of a datetime, date number of a date."""
    if isinstance(dt, datetime.datetime):
        return int(dt.strftime("%Y%m%d%H%M%S"))
    return int(dt.strftime("%Y%m%d"))


def bar(dt, trading_date=None, n=0.0, **members):
    """A bar JSON record; prices tell the bar's number `n`."""
    record = {"datetime": number(dt), "trading_date": number(trading_date or dt.date()),
              "open": n, "high": n + 1, "low": n - 1, "close": n + 0.5, "volume": 100.0 + n,
              "total_turnover": 1000.0 + n}
    record.update(members)
    return record


def minute_bars(start, count, trading_date=None, base=0.0, step=1):
    """`count` one-minute bars from `start`, numbered from `base`."""
    return [bar(start + datetime.timedelta(minutes=i * step), trading_date, base + i)
            for i in range(count)]


def push(redis_admin, key, records):
    if records:
        redis_admin.rpush(key, *[json.dumps(r) for r in records])


def set_snapshot(redis_admin, order_book_id, **members):
    redis_admin.set("snapshot:" + order_book_id, json.dumps(members))


def reset_command_counts(redis_admin):
    redis_admin.config_resetstat()


def reads(redis_admin):
    """How many read commands of the quote store reached the server since the last reset."""
    stats = redis_admin.info("commandstats")
    return {cmd: stats.get("cmdstat_" + cmd, {}).get("calls", 0)
            for cmd in ("lrange", "lindex", "get", "hget")}


def no_reads(redis_admin):
    return not any(reads(redis_admin).values())


def daily_frame(days, **columns):
    """Daily rows: `close` and `limit_up` tell the day (YYYYMMDD), `limit_down` its negation."""
    days = pd.DatetimeIndex(days)
    numbers = np.array([float(d.strftime("%Y%m%d")) for d in days])
    frame = pd.DataFrame({"open": numbers, "high": numbers, "low": numbers, "close": numbers,
                          "volume": numbers, "limit_up": numbers, "limit_down": -numbers},
                         index=days)
    for name, values in columns.items():
        frame[name] = values
    return frame


def price_calls(frequency=None):
    calls = testing.calls_of("get_price")
    if frequency is not None:
        calls = [c for c in calls if c.kwargs.get("frequency") == frequency]
    return [(c.args, c.kwargs) for c in calls]

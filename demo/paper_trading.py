"""Starts the plug-in in the stand-in engine as a paper-trading run against a local Redis and
shows what it installed, what it reads from the live quote cache and from the data service,
today's bars resampled, the price boards and order gate of the minute and tick runs, and the
events their feeds turn the quote feeder's messages into.

Run through `make demo`, which builds and installs everything first."""

import json
import os
import sys
import tempfile
from datetime import date, datetime

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
from script_help import answer_help  # noqa: E402

answer_help(__doc__)  # before the imports that need the built package

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import lumeqc.testing as service  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import vantor.api  # noqa: E402
from local_redis import start_redis  # noqa: E402
from vantor.const import RUN_TYPE  # noqa: E402
from vantor.environment import Environment  # noqa: E402
from vantor.mod import load_mod  # noqa: E402

PACKAGE = "vantor_mod_orbisto_data"
STOCK = "000001.XSHE"
TODAY = date(2026, 12, 17)


def fill_data_service():
    """What the maker's data service would answer: instruments and the calendar."""
    service.reset()
    service.set_instruments([
        {"order_book_id": STOCK, "symbol": "PING AN BANK", "type": "CS", "exchange": "XSHE",
         "listed_date": "1991-04-03", "de_listed_date": "0000-00-00", "round_lot": 100,
         "tick_size": 0.01},
        {"order_book_id": "RB2605", "symbol": "RB2605", "type": "Future", "exchange": "SHFE",
         "underlying_symbol": "RB", "listed_date": "2025-05-16", "de_listed_date": "2026-05-15",
         "contract_multiplier": 10, "round_lot": 1, "tick_size": 1.0},
    ])
    days = pd.bdate_range("2026-11-02", "2026-12-31")
    service.set_trading_dates(days)
    closes = 10.0 + np.arange(len(days)) / 100
    service.set_price(STOCK, "1d", pd.DataFrame(
        {"open": closes - 0.02, "high": closes + 0.05, "low": closes - 0.05, "close": closes,
         "volume": np.full(len(days), 5.0e7), "total_turnover": closes * 5.0e7}, index=days))


def fill_quote_cache(client):
    """What the outside quote feeder would have written into Redis this morning."""
    for minute in range(31, 36):
        bar = {"datetime": 20261217090000 + minute * 100,
               "trading_date": 20261217, "open": 11.0, "high": 11.05, "low": 10.98,
               "close": 11.0 + minute / 1000, "volume": 1200.0 + minute,
               "total_turnover": 13200.0, "limit_up": 12.1, "limit_down": 9.9}
        client.rpush(STOCK, json.dumps(bar))
    client.set("snapshot:" + STOCK, json.dumps({
        "datetime": 20261217093500000, "last": 11.03, "limit_up": 12.1, "limit_down": 9.9,
        "open": 11.0, "high": 11.05, "low": 10.98, "volume": 6200.0,
        "ask": [11.04, 11.05], "bid": [11.03, 11.02], "ask_vol": [300, 800], "bid_vol": [500, 900]}))
    client.hset("settlement", "RB2605", "3512.0")


def fill_live_sim_data(client):
    """More of the morning for the paper-trading data source: the dominant contract of "RB",
    earlier minute bars and daily price limits in the data service, today's ticks of RB2605."""
    service.set_instruments([
        {"order_book_id": "RB88", "symbol": "RB main", "type": "Future", "exchange": "SHFE",
         "underlying_symbol": "RB", "listed_date": "2009-03-27", "tick_size": 1.0}])
    days = pd.bdate_range("2026-11-02", "2026-12-31")
    service.set_dominant("RB", pd.Series(["RB2605"] * len(days), index=days))
    closes = 10.0 + np.arange(len(days)) / 100
    service.set_price(STOCK, "1d", pd.DataFrame(
        {"open": closes - 0.02, "high": closes + 0.05, "low": closes - 0.05, "close": closes,
         "volume": np.full(len(days), 5.0e7), "total_turnover": closes * 5.0e7,
         "limit_up": np.round(closes * 1.1, 2), "limit_down": np.round(closes * 0.9, 2)},
        index=days))
    yesterday = pd.Timestamp("2026-12-16")
    times = pd.date_range(yesterday + pd.Timedelta("14:57:00"), periods=4, freq="min")
    service.set_price(STOCK, "1m", pd.DataFrame(
        {"open": 10.3, "high": 10.33, "low": 10.29, "close": [10.30, 10.31, 10.32, 10.32],
         "volume": 900.0, "total_turnover": 9270.0}, index=times))
    for second in range(0, 12, 3):
        client.rpush("tick_RB2605", json.dumps({
            "date": 20261217, "time": 93500000 + second * 1000, "trading_date": 20261217,
            "last": 3500.0 + second, "volume": 100.0 + second,
            "ask": [3501.0 + second], "bid": [3499.0 + second], "ask_vol": [5], "bid_vol": [7]}))


def show_live_sim_source(env):
    """A paper-trading run's questions to LiveSimSource: today from Redis, older days from
    the data service, the continuous future read under its dominant contract."""
    source = env.data_source
    now = env.calendar_dt
    stock, alias = env.get_instrument(STOCK), env.get_instrument("RB88")
    print(f"paper-trading data source, {type(source).__name__}, asked at {now}:")
    bars = source.history_bars(stock, 8, "1m", ["datetime", "open", "high", "low", "close",
                                                "volume", "limit_up"], now)
    print(f"  8 x 1m of {STOCK}: 3 from the data service (limits from yesterday's daily bar), "
          "5 of today from Redis (limits from the snapshot)")
    for bar in bars:
        print(f"    {bar['datetime']}  close {bar['close']}  volume {bar['volume']}  "
              f"limits {bar['limit_up']}/{bar['limit_down']}")
    today = source.history_bars(stock, 1, "1d", ["datetime", "close", "volume"], now,
                                include_now=True)[0]
    print(f"  today's 1d bar so far (include_now, from the snapshot): {today['datetime']}  "
          f"close {today['close']}  volume {today['volume']}")
    print(f"  last 3 ticks of RB88, read under its dominant contract "
          f"{source._dominant_future('RB', now)}:")
    for tick in source.history_ticks(alias, 3, now):
        print(f"    {tick.order_book_id} {tick.datetime}  last {tick.last}  asks {tick.asks}  "
              f"bids {tick.bids}")
    print("  settlement of RB88:", source.get_settle_price(alias, now.date()))


def describe(obj):
    return "none" if obj is None else f"{type(obj).__module__}.{type(obj).__name__}"


def main():
    with tempfile.TemporaryDirectory() as folder:
        server = start_redis(folder)
        try:
            import redis

            fill_quote_cache(redis.Redis.from_url(server.url))
            fill_data_service()
            fill_live_sim_data(redis.Redis.from_url(server.url))
            bundle = os.path.join(folder, "bundle")
            os.makedirs(os.path.join(bundle, "h5", "ticks"))  # a bundle of the old layout
            env = Environment({"base": {
                "data_bundle_path": bundle, "run_type": RUN_TYPE.PAPER_TRADING,
                "frequency": "1m", "future_info": {}, "start_date": TODAY, "end_date": TODAY}})
            env.calendar_dt = env.trading_dt = datetime(2026, 12, 17, 9, 35)
            loaded = load_mod(PACKAGE, env, {"redis_url": server.url})
            print(f"minute paper trading at {env.calendar_dt:%Y-%m-%d %H:%M} against Redis at "
                  f"{server.url}, over the data bundle at {bundle}")
            print("start-up installed:")
            print("  data source    ", describe(env.data_source))
            print("  price board    ", describe(env.price_board))
            print("  event source   ", describe(env.event_source))
            print("  validators     ", [describe(v) for v in env.frontend_validators])
            print("  strategy API   ", [name for name, _ in vantor.api.registered()])
            moved = os.path.isdir(os.path.join(bundle, "ticks"))
            print("  tick folder    ", "h5/ticks moved to the bundle root" if moved else "not moved")

            quotes = env.data_source._redis_quotes
            print(f"live quote cache, through the data source's {type(quotes).__name__}:")
            print("  current bar    ", quotes.get_current_bar(STOCK))
            snapshot = quotes.get_snapshot(STOCK)
            print("  snapshot       ", {k: snapshot[k] for k in ("last", "asks", "bids")})

            service_source = env.data_source._lumeq_source
            stock = env.get_instrument(STOCK)
            daily = service_source.history_bars(stock, 3, "1d", ["datetime", "close"],
                                                datetime(2026, 12, 16, 15, 0))
            print(f"data service, through the data source's {type(service_source).__name__}:")
            print("  instruments    ",
                  sorted(i.order_book_id for i in service_source.get_instruments(None)))
            print("  last 3 closes  ",
                  ", ".join(f"{d['datetime'] // 1000000}: {d['close']}" for d in daily))

            from vantor_mod_orbisto_data.data_sources.bar_resampler import resample_bars

            fields = ["datetime", "open", "high", "low", "close", "volume"]
            bars = np.array([tuple(b[f] for f in fields) for b in quotes.history(STOCK, 0)],
                            dtype=[("datetime", "<u8")] + [(f, "<f8") for f in fields[1:]])
            print("today's Redis bars resampled to 5 minutes with resample_bars:")
            for bar in resample_bars(stock, bars, None, 5):
                print("  " + ", ".join(f"{f} {bar[f]}" for f in fields))
            show_live_sim_source(env)

            from price_boards import show_price_boards

            show_price_boards(env, server.url, STOCK, "RB2605", redis.Redis.from_url(server.url))

            from event_feeds import show as show_event_feeds

            show_event_feeds(server.url, bundle, STOCK, "RB2605", service)
            loaded.tear_down(True)
        finally:
            server.stop()


if __name__ == "__main__":
    main()

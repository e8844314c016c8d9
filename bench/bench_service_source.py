"""Warm-cache bar history of ServiceSource against the resampling it needs.

For one stock with every cache warm, one history_bars call of "5m" (48 and 480 bars) and
"1d" (250 bars) is timed and set against the baseline measured in the same run: for "5m",
resample_bars alone over the same days' one-minute bars (one call per day, as the history
makes them); for "1d", resample_bars alone over the same 250 daily rows (by 5), since a daily
history resamples nothing. The goal: each ratio at most 2.

Run: PYTHONPATH=build/stage/pkg .venv/bin/python bench/bench_service_source.py
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
from script_help import answer_help  # noqa: E402

answer_help(__doc__)  # before the imports that need the built package

import datetime  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from lumeqc import testing  # noqa: E402
from vantor.environment import Environment  # noqa: E402

from vantor_mod_orbisto_data.data_sources.bar_resampler import resample_bars  # noqa: E402
from vantor_mod_orbisto_data.data_sources.service_source import ServiceSource  # noqa: E402

STOCK = "000001.XSHE"
DAYS = pd.bdate_range("2023-01-02", "2024-06-28")
MINUTE_DAYS = DAYS[-12:]
DT = datetime.datetime.combine(DAYS[-1].date(), datetime.time(15, 0))


def minute_frame(day):
    times = pd.date_range(day + pd.Timedelta(hours=9, minutes=31), periods=240, freq="min")
    rng = np.random.default_rng(int(day.strftime("%Y%m%d")))
    close = 10 + rng.standard_normal(240).cumsum() * 0.01
    return pd.DataFrame({"open": close - 0.01, "high": close + 0.02, "low": close - 0.02,
                         "close": close, "volume": rng.integers(100, 10000, 240).astype(float),
                         "total_turnover": close * 1000.0}, index=times)


def daily_frame():
    close = 10 + np.arange(len(DAYS)) * 0.01
    return pd.DataFrame({"open": close, "high": close + 0.1, "low": close - 0.1, "close": close,
                         "volume": np.full(len(DAYS), 1e6), "total_turnover": close * 1e6,
                         "limit_up": close * 1.1,
                         "limit_down": close * 0.9}, index=DAYS)


def per_call(func, budget=1.5):
    """Seconds per call: the best of several timed batches within about `budget` seconds."""
    func()
    start = time.perf_counter()
    calls = 0
    while time.perf_counter() - start < 0.1:
        func()
        calls += 1
    batch = max(1, calls)
    best = float("inf")
    deadline = time.perf_counter() + budget
    while time.perf_counter() < deadline:
        t0 = time.perf_counter()
        for _ in range(batch):
            func()
        best = min(best, (time.perf_counter() - t0) / batch)
    return best


def main():
    testing.reset()
    env = Environment({})
    testing.set_instruments([{"order_book_id": STOCK, "symbol": "PingAn", "type": "CS",
                              "exchange": "XSHE", "listed_date": "1991-04-03"}])
    testing.set_trading_dates(DAYS)
    testing.set_price(STOCK, "1m", pd.concat([minute_frame(d) for d in MINUTE_DAYS]))
    testing.set_price(STOCK, "1d", daily_frame())
    source = ServiceSource()
    env.set_data_source(source)
    ins = env.get_instrument(STOCK)

    # Warm every cache: the suspension series, the minute days, the day-bar frame.
    for count, frequency in ((480, "5m"), (48, "5m"), (250, "1d")):
        source.history_bars(ins, count, frequency, None, DT)

    print("ServiceSource.history_bars, warm caches, one stock "
          "(per call; ratio = history time / resampling time)")
    print("{:<12}{:>14}{:>16}{:>10}".format("request", "history", "baseline", "ratio"))
    worst = 0.0
    for count, frequency in ((48, "5m"), (480, "5m"), (250, "1d")):
        history = per_call(lambda: source.history_bars(ins, count, frequency, None, DT))
        if frequency == "1d":
            rows = source.history_bars(ins, count, frequency, None, DT)
            baseline = per_call(lambda: resample_bars(ins, rows, None, 5))
        else:
            days = count * 5 // 240
            arrays = [source._minute_bar_cache[(STOCK, d, "pre")] for d in MINUTE_DAYS[-days:]]
            baseline = per_call(lambda: [resample_bars(ins, a, None, 5) for a in arrays])
        ratio = history / baseline
        worst = max(worst, ratio)
        print("{:<12}{:>11.1f} us{:>13.1f} us{:>10.2f}".format(
            "{} x {}".format(count, frequency), history * 1e6, baseline * 1e6, ratio))
    print("worst ratio {:.2f} (goal: at most 2)".format(worst))


if __name__ == "__main__":
    main()

"""Speed of resample_bars against two baselines measured in the same run: the same algorithm
written the plain way in Python with numpy (searchsorted, reduceat, slicing), and pandas
(DataFrame.resample(...).agg(...) on a time index, clock path only).

Inputs: a stock day (240 one-minute bars, count path, N = 5 and 30), a futures day with a night
session (555 bars, clock path, N = 5 and 60), and 1,000,000 bars (count path). Each case runs
with all fields (fields=None) and with a field list, as the data sources call it.

Goals: at least 5x the plain numpy version on day-sized inputs, at least 1.5x on the
1,000,000-bar input, and far ahead of pandas.

    .venv/bin/python bench/bench_resample.py        (with PYTHONPATH at a built package)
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

from vantor.model.instrument import Instrument  # noqa: E402
from vantor_mod_orbisto_data.data_sources.bar_resampler import FIELD_AGG_FUNCTIONS, resample_bars  # noqa: E402
from vantor_mod_orbisto_data.data_sources.fast_kernels import to_minutes, unique_sorted  # noqa: E402

STOCK = Instrument({"order_book_id": "600000.XSHG", "type": "CS", "exchange": "XSHG"})
FUTURE = Instrument({"order_book_id": "AU2406", "type": "Future", "exchange": "SHFE"})

STOCK_BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"),
                      ("close", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8")])
FUTURE_BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"),
                       ("close", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8"),
                       ("open_interest", "<f8"), ("settlement", "<f8"), ("trading_date", "<i4")])
FIELD_LIST = ["datetime", "open", "high", "low", "close", "volume"]


# ---- baseline 1: the algorithm written plainly in Python with numpy ----

def _plain_dtype(bars, fields):
    if fields is None:
        return bars.dtype
    if isinstance(fields, str):
        fields = [fields]
    return np.dtype([(f, bars.dtype[f]) for f in fields])


def _plain_fill(bars, result, first_rows, last_rows, starts):
    for f in result.dtype.names:
        rule = FIELD_AGG_FUNCTIONS[f]
        column = bars[f]
        if rule == "last":
            result[f][:-1] = column[last_rows]
            result[f][-1] = column[-1]
        elif rule == "first":
            result[f] = column[first_rows]
        else:
            result[f] = rule.reduceat(column, starts)


def plain_simple(bars, fields, r, include_last=True):
    n = len(bars)
    if include_last:
        g = (n + r - 1) // r
    else:
        g = n // r
        bars = bars[:g * r]
    result = np.empty(g, dtype=_plain_dtype(bars, fields))
    if g == 0:
        return result
    _plain_fill(bars, result, slice(0, None, r), slice(r - 1, -1, r), np.arange(0, len(bars), r))
    return result[fields] if isinstance(fields, str) else result


def plain_future(bars, fields, r, include_last=True):
    if len(bars) == 0:
        return np.empty(0, dtype=_plain_dtype(bars, fields))
    minutes = to_minutes(bars["datetime"])
    buckets = np.arange(0, minutes[-1] + 1, r)
    dtype = _plain_dtype(bars, fields)
    positions = np.searchsorted(minutes, buckets)
    if len(positions) == 0:
        if not include_last:
            return np.empty(0, dtype=dtype)
        starts = np.array([0])
    else:
        starts = unique_sorted(positions)
        if not include_last and (minutes[-1] + 1) % r != 0:
            bars = bars[:starts[-1]]
            starts = starts[:-1]
    result = np.empty(len(starts), dtype=dtype)
    if len(starts) == 0:
        return result
    _plain_fill(bars, result, starts, starts[1:] - 1, starts)
    return result[fields] if isinstance(fields, str) else result


def plain_resample_bars(instrument, bars, fields, r, include_last=True):
    if instrument.type == "Future" and instrument.exchange not in ("CFFEX", "CCFX"):
        return plain_future(bars, fields, r, include_last)
    return plain_simple(bars, fields, r, include_last)


# ---- baseline 2: pandas on a time index (clock path) ----

PANDAS_RULES = {"datetime": "last", "open": "first", "close": "last", "high": "max", "low": "min",
                "volume": "sum", "total_turnover": "sum", "open_interest": "last",
                "settlement": "last", "trading_date": "last"}


def pandas_frame(bars):
    index = pd.to_datetime(bars["datetime"].astype(str), format="%Y%m%d%H%M%S")
    return pd.DataFrame({name: bars[name] for name in bars.dtype.names}, index=index)


def pandas_resample(frame, fields, r):
    names = list(frame.columns) if fields is None else fields
    rules = {name: PANDAS_RULES[name] for name in names}
    # buckets from the first bar's minute, as the clock path counts them; empty ones dropped
    out = frame[names].resample(f"{r}min", origin=frame.index[0], closed="left",
                                label="left").agg(rules)
    return out.dropna(subset=["datetime"]) if "datetime" in names else out.dropna(how="all")


# ---- inputs ----

def session_minutes(day, first, last):
    start = datetime.datetime.strptime(f"{day} {first}", "%Y-%m-%d %H:%M")
    end = datetime.datetime.strptime(f"{day} {last}", "%Y-%m-%d %H:%M")
    count = int((end - start).total_seconds() // 60) + 1
    return [start + datetime.timedelta(minutes=i) for i in range(count)]


def make_bars(times, dtype, rng):
    bars = np.zeros(len(times), dtype=dtype)
    bars["datetime"] = [int(t.strftime("%Y%m%d%H%M%S")) for t in times]
    close = 100 + np.cumsum(rng.normal(0, 0.1, len(times)))
    bars["open"] = close + rng.normal(0, 0.05, len(times))
    bars["close"] = close
    bars["high"] = np.maximum(bars["open"], close) + rng.random(len(times)) * 0.1
    bars["low"] = np.minimum(bars["open"], close) - rng.random(len(times)) * 0.1
    bars["volume"] = rng.integers(0, 10000, len(times))
    bars["total_turnover"] = bars["volume"] * close
    for name in ("open_interest", "settlement"):
        if name in dtype.names:
            bars[name] = rng.random(len(times))
    if "trading_date" in dtype.names:
        bars["trading_date"] = 20240105
    return bars


def stock_day(rng):
    times = session_minutes("2024-01-05", "09:31", "11:30") + session_minutes("2024-01-05", "13:01", "15:00")
    return make_bars(times, STOCK_BAR, rng)


def futures_day(rng):
    # gold: night 21:01 to 02:30, then the day session 09:01-10:15, 10:31-11:30, 13:31-15:00
    times = (session_minutes("2024-01-04", "21:01", "23:59") + session_minutes("2024-01-05", "00:00", "02:30")
             + session_minutes("2024-01-05", "09:01", "10:15") + session_minutes("2024-01-05", "10:31", "11:30")
             + session_minutes("2024-01-05", "13:31", "15:00"))
    return make_bars(times, FUTURE_BAR, rng)


def million_bars(rng):
    n = 1_000_000
    bars = np.zeros(n, dtype=STOCK_BAR)
    bars["datetime"] = 20240105093100 + np.arange(n, dtype=np.uint64) % 60 * 100
    for name in STOCK_BAR.names[1:]:
        bars[name] = rng.random(n) * 100
    return bars


# ---- timing ----

def best_time(fn, budget):
    """The best per-call time of several rounds, each sized to take about budget/5 seconds."""
    fn()
    start = time.perf_counter()
    fn()
    once = max(time.perf_counter() - start, 1e-7)
    loops = max(1, int(budget / 5 / once))
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        best = min(best, (time.perf_counter() - start) / loops)
    return best


def fmt(seconds):
    return f"{seconds * 1e6:10.1f} us" if seconds < 1e-3 else f"{seconds * 1e3:10.2f} ms"


def check_same(ours, theirs):
    assert ours.dtype == theirs.dtype and ours.shape == theirs.shape
    for name in ours.dtype.names or ():
        np.testing.assert_array_equal(ours[name], theirs[name])


def main():
    rng = np.random.default_rng(20240105)
    stock, future, big = stock_day(rng), futures_day(rng), million_bars(rng)
    frame = pandas_frame(future)
    assert len(stock) == 240 and len(future) == 555
    cases = [
        ("stock day, 240 bars, count", STOCK, stock, 5, False, 0.6),
        ("stock day, 240 bars, count", STOCK, stock, 30, False, 0.6),
        ("futures day, 555 bars, clock", FUTURE, future, 5, True, 0.6),
        ("futures day, 555 bars, clock", FUTURE, future, 60, True, 0.6),
        ("1,000,000 bars, count", STOCK, big, 5, False, 3.0),
    ]
    print(f"{'input':30} {'N':>3} {'fields':6} {'resample_bars':>14} {'plain numpy':>14} "
          f"{'ratio':>7} {'pandas':>14} {'ratio':>7}")
    worst = {"day": float("inf"), "big": float("inf")}
    for label, instrument, bars, r, clock, budget in cases:
        for fields in (None, FIELD_LIST):
            ours_result = resample_bars(instrument, bars, fields, r)
            check_same(ours_result, plain_resample_bars(instrument, bars, fields, r))
            ours = best_time(lambda: resample_bars(instrument, bars, fields, r), budget)
            plain = best_time(lambda: plain_resample_bars(instrument, bars, fields, r), budget)
            line = (f"{label:30} {r:3} {'all' if fields is None else 'list':6} {fmt(ours):>14} "
                    f"{fmt(plain):>14} {plain / ours:6.1f}x")
            if clock:
                assert len(pandas_resample(frame, fields, r)) == len(ours_result)
                pandas_time = best_time(lambda: pandas_resample(frame, fields, r), budget)
                line += f" {fmt(pandas_time):>14} {pandas_time / ours:6.0f}x"
            print(line)
            key = "big" if len(bars) > 100_000 else "day"
            worst[key] = min(worst[key], plain / ours)
    print(f"\nslowest ratio against plain numpy: day-sized inputs {worst['day']:.1f}x (goal 5x), "
          f"1,000,000 bars {worst['big']:.1f}x (goal 1.5x)")


if __name__ == "__main__":
    main()

"""Minute-bar files for the algorithmic-order cache tests: real HDF5 files in the bundle's
layout (datasets `index` and `data`), built from per-day bars."""

import h5py
import numpy as np

BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"),
                ("close", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8")])
INDEX = np.dtype([("date", "<u4"), ("line_no", "<u8")])


def stock_clock():
    """HHMMSS of a stock day's 240 one-minute bars (09:31-11:30, 13:01-15:00)."""
    morning = [h * 10000 + m * 100 for h in (9, 10, 11) for m in range(60)
               if 931 <= h * 100 + m <= 1130]
    afternoon = [h * 10000 + m * 100 for h in (13, 14, 15) for m in range(60)
                 if 1301 <= h * 100 + m <= 1500]
    return np.array(morning + afternoon, dtype=np.uint64)


def day_bars(day, clock=None, seed=None, calendar_day=None):
    """One day's bars at the given HHMMSS (a stock day by default), stamped on `calendar_day`
    (the day itself by default); prices and volumes drawn from `seed` (the day by default)."""
    clock = stock_clock() if clock is None else np.asarray(clock, dtype=np.uint64)
    rng = np.random.default_rng(day if seed is None else seed)
    bars = np.zeros(len(clock), dtype=BAR)
    bars["datetime"] = np.uint64(calendar_day or day) * np.uint64(1000000) + clock
    close = 10 + rng.random(len(clock))
    bars["close"] = close
    bars["open"] = close - 0.01
    bars["high"] = close + 0.05
    bars["low"] = close - 0.05
    bars["volume"] = rng.integers(100, 10000, len(clock)).astype(float)
    bars["total_turnover"] = bars["volume"] * close
    return bars


def write_minute_file(path, days):
    """Writes a minute-bar file from {date number: bars}, days ascending."""
    dates = sorted(days)
    index = np.zeros(len(dates), dtype=INDEX)
    index["date"] = dates
    lengths = [len(days[d]) for d in dates]
    index["line_no"] = np.concatenate([[0], np.cumsum(lengths)[:-1]]) if dates else []
    data = np.concatenate([days[d] for d in dates]) if dates else np.zeros(0, dtype=BAR)
    path.parent.mkdir(parents=True, exist_ok=True)
    with h5py.File(path, "w") as f:
        f.create_dataset("index", data=index)
        f.create_dataset("data", data=data)
    return path


def trading_days(count, first=20240102):
    """`count` weekday date numbers from `first` on."""
    import pandas as pd

    return [int(d.strftime("%Y%m%d")) for d in pd.bdate_range(str(first), periods=count)]

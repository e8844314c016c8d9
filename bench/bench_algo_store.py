"""Speed of AlgoStore.get_bars against plain h5py and numpy, measured in the same run.

Input: one instrument with 1,200 days of 240 one-minute bars (288,000 rows), window 931-1000.

- Cold: a fresh cache (new cache folder, memo cleared): the store reads the minute file,
  computes every day's VWAP, TWAP and volume, writes the cache file under its lock and reads it
  back. Baseline: a plain h5py read of the index and the six fields plus a vectorised numpy
  computation of the same per-day values. Goal: at most 1.5.
- Warm: the cache is current, memo cleared before each call: the store checks the minute index
  against the cache under its lock and reads the cached dataset. Baseline: a plain h5py read of
  the minute index and the cached dataset. Goal: at most 1.3.

    .venv/bin/python bench/bench_algo_store.py        (with PYTHONPATH at a built package)
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
from script_help import answer_help  # noqa: E402

answer_help(__doc__)

import logging  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import h5py  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vantor.model.instrument import Instrument  # noqa: E402
from vantor_mod_orbisto_data.data_sources.local_stores import AlgoStore  # noqa: E402


DAYS = 1200
START, END = 931, 1000
SIX = ["datetime", "close", "volume", "total_turnover", "high", "low"]
BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"),
                ("close", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8")])
STOCK = Instrument({"order_book_id": "600000.XSHG", "type": "CS"})


def stock_clock():
    return np.array([h * 10000 + m * 100 for h in (9, 10, 11, 13, 14, 15) for m in range(60)
                     if 931 <= h * 100 + m <= 1130 or 1301 <= h * 100 + m <= 1500], dtype=np.uint64)


def write_minute_file(path):
    dates = np.array([int(d.strftime("%Y%m%d")) for d in pd.bdate_range("2019-01-02", periods=DAYS)],
                     dtype=np.uint64)
    clock = stock_clock()
    n = len(clock)
    rng = np.random.default_rng(1)
    data = np.zeros(DAYS * n, dtype=BAR)
    data["datetime"] = (dates[:, None] * 1000000 + clock[None, :]).ravel()
    close = 10 + np.cumsum(rng.normal(0, 0.01, len(data)))
    data["close"] = close
    data["open"] = close
    data["high"] = close + 0.02
    data["low"] = close - 0.02
    data["volume"] = rng.integers(100, 100000, len(data))
    data["total_turnover"] = data["volume"] * close
    index = np.zeros(DAYS, dtype=[("date", "<u4"), ("line_no", "<u8")])
    index["date"] = dates
    index["line_no"] = np.arange(DAYS) * n
    with h5py.File(path, "w") as f:
        f.create_dataset("index", data=index)
        f.create_dataset("data", data=data)


def baseline_cold(path):
    """The same per-day values, read and computed the plain vectorised way."""
    with h5py.File(path, "r") as f:
        index = f["index"][()]
        data = f["data"].fields(SIX)[:]
    line_no = index["line_no"].astype(np.int64)
    day = np.repeat(np.arange(len(index)), np.diff(np.append(line_no, len(data))))
    clock = data["datetime"] % 1000000
    mask = (clock >= START * 100) & (clock <= END * 100)
    w = data[mask]
    d = day[mask]
    n = len(index)
    volume = np.bincount(d, np.nan_to_num(w["volume"]), n)
    turnover = np.bincount(d, np.nan_to_num(w["total_turnover"]), n)
    closes = np.bincount(d, np.nan_to_num(w["close"]), n)
    counted = np.bincount(d, ~np.isnan(w["close"]), n)
    rows = np.bincount(d, minlength=n)
    moving = np.bincount(d, w["high"] != w["low"], n)
    starts = np.flatnonzero(np.r_[True, d[1:] != d[:-1]]) if len(d) else np.zeros(0, int)
    hi_max = np.full(n, np.nan)
    hi_min = np.full(n, np.nan)
    first_high = np.full(n, np.nan)
    if len(d):
        hi_max[d[starts]] = np.maximum.reduceat(w["high"], starts)
        hi_min[d[starts]] = np.minimum.reduceat(w["high"], starts)
        first_high[d[starts]] = w["high"][starts]
    flat = (rows > 0) & (moving == 0) & (hi_max == hi_min)
    with np.errstate(invalid="ignore", divide="ignore"):
        vwap = np.where(volume != 0, turnover / volume, 0.0)
        twap = closes / counted
    vwap = np.where(flat, first_high, vwap)
    out = np.zeros(n, dtype=np.dtype(list(AlgoStore.DTYPES.items())))
    out["date"] = index["date"]
    out["VWAP"] = np.where(rows > 0, vwap, np.nan)
    out["TWAP"] = np.where(rows > 0, twap, np.nan)
    out["volume"] = volume
    return out


def baseline_warm(minute_path, cache_path):
    with h5py.File(minute_path, "r") as f:
        f["index"][()]
    with h5py.File(cache_path, "r") as f:
        return f[STOCK.order_book_id][()]


def timed(func, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        func()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    logging.getLogger("vantor").setLevel(logging.WARNING)
    root = tempfile.mkdtemp()
    try:
        minute_dir = os.path.join(root, "minbar")
        os.makedirs(minute_dir)
        minute_path = os.path.join(minute_dir, STOCK.order_book_id + ".h5")
        write_minute_file(minute_path)
        counter = iter(range(10 ** 6))

        def cold():
            store = AlgoStore(os.path.join(root, "cold", str(next(counter))), minute_dir)
            AlgoStore.get_bars.cache_clear()
            t0 = time.perf_counter()
            result = store.get_bars(STOCK, START, END)
            return time.perf_counter() - t0, result

        # Store and baseline alternate, so a load that comes and goes on the machine hits both.
        cold()  # warms the page cache and the libraries
        cold_times, base_cold_times = [], []
        for _ in range(15):
            elapsed, result = cold()
            cold_times.append(elapsed)
            base_cold_times.append(timed(lambda: baseline_cold(minute_path), 1))
        store_cold = statistics.median(cold_times)
        base_cold = statistics.median(base_cold_times)
        expected = baseline_cold(minute_path)
        np.testing.assert_array_equal(result["date"], expected["date"])
        np.testing.assert_array_equal(result["volume"], expected["volume"])
        np.testing.assert_allclose(result["VWAP"], expected["VWAP"], rtol=1e-12, equal_nan=True)
        np.testing.assert_allclose(result["TWAP"], expected["TWAP"], rtol=1e-12, equal_nan=True)

        warm_store = AlgoStore(os.path.join(root, "warm"), minute_dir)
        warm_store.get_bars(STOCK, START, END)
        cache_path = warm_store._get_algo_file_path(START, END)

        def warm():
            AlgoStore.get_bars.cache_clear()
            warm_store.get_bars(STOCK, START, END)

        warm()
        warm_times, base_warm_times = [], []
        for _ in range(500):
            warm_times.append(timed(warm, 1))
            base_warm_times.append(timed(lambda: baseline_warm(minute_path, cache_path), 1))
        store_warm = statistics.median(warm_times)
        base_warm = statistics.median(base_warm_times)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print(f"{DAYS} days x {len(stock_clock())} one-minute bars, window {START}-{END}")
    print(f"cold: AlgoStore {store_cold * 1e3:8.2f} ms   h5py + numpy {base_cold * 1e3:8.2f} ms"
          f"   ratio {store_cold / base_cold:.2f} (goal <= 1.5)")
    print(f"warm: AlgoStore {store_warm * 1e3:8.3f} ms   h5py reads   {base_warm * 1e3:8.3f} ms"
          f"   ratio {store_warm / base_warm:.2f} (goal <= 1.3)")


if __name__ == "__main__":
    main()

"""Speed of the local HDF5 stores against plain baselines measured in the same run.

1. H5MinBarStore.get_minute_bar of one day (240 rows, six fields) from a file of 1,200 days,
   the index already read: per call against a plain h5py read of the same rows and fields
   (open the file, slice `data`, pick the fields). Goal: at most 1.2.
2. H5TicksLoader.get_ticks_by_date of a 30,000-tick day, memo cleared before each call: against
   a plain h5py read of the dataset plus the same per-field scaling in numpy. Goal: at most 1.2.
3. LumeqTicksLoader's slow path over a 30,000-row frame, its times in nanoseconds and in
   microseconds (pandas' own choice varies with its version): against the same path converting
   each row's date and time through the memoised encoders one by one (memos emptied first) and
   copying the other columns column by column. Goal: at least 15 times faster, with identical
   numbers.

    .venv/bin/python bench/bench_local_stores.py        (with PYTHONPATH at a built package)
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
from script_help import answer_help  # noqa: E402

answer_help(__doc__)

import tempfile  # noqa: E402
import time  # noqa: E402

import h5py  # noqa: E402
import hdf5plugin  # noqa: E402
import lumeqc  # noqa: E402
import lumeqc.testing  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vantor_mod_orbisto_data.data_sources.local_stores import (  # noqa: E402
    H5MinBarStore, H5TicksLoader, LumeqTicksLoader, date_to_number, time_to_number)


STOCK = "600000.XSHG"
BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"),
                ("close", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8"),
                ("limit_up", "<f8"), ("limit_down", "<f8")])
FIELDS = ["datetime", "open", "high", "low", "close", "volume"]
DAYS, BARS_PER_DAY, TICKS = 1200, 240, 30000


def best(fn, repeat, rounds=5):
    """Best mean seconds per call over `rounds` rounds of `repeat` calls."""
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(repeat):
            fn()
        times.append((time.perf_counter() - start) / repeat)
    return min(times)


def best_pair(ours, plain, repeat, rounds=15):
    """Best mean seconds per call of each, their rounds interleaved so that a busy spell of the
    machine falls on both alike."""
    t_ours, t_plain = [], []
    for _ in range(rounds):
        t_ours.append(best(ours, repeat, rounds=1))
        t_plain.append(best(plain, repeat, rounds=1))
    return min(t_ours), min(t_plain)


def write_minute_file(folder):
    dates = (np.datetime64("2019-01-02") + np.arange(DAYS)).astype("M8[D]").astype(object)
    date_numbers = np.array([d.year * 10000 + d.month * 100 + d.day for d in dates], dtype="<u4")
    clocks = np.array([(93100 + 100 * (i % 60) + 10000 * (i // 60)) for i in range(BARS_PER_DAY)])
    data = np.zeros(DAYS * BARS_PER_DAY, BAR)
    data["datetime"] = (date_numbers.astype("<u8")[:, None] * 1000000 + clocks).ravel()
    rng = np.random.default_rng(1)
    for name in ("open", "high", "low", "close", "total_turnover", "limit_up", "limit_down"):
        data[name] = 10 + rng.random(len(data))
    data["volume"] = rng.integers(0, 10 ** 6, len(data))
    index = np.zeros(DAYS, [("date", "<u4"), ("line_no", "<u8")])
    index["date"] = date_numbers
    index["line_no"] = np.arange(DAYS) * BARS_PER_DAY
    path = os.path.join(folder, STOCK + ".h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("data", data=data, chunks=(4096,), **hdf5plugin.LZ4())
        f.create_dataset("index", data=index)
    return path, int(date_numbers[DAYS // 2]), DAYS // 2 * BARS_PER_DAY


def bench_minute_bars(folder):
    path, date, left = write_minute_file(folder)
    store = H5MinBarStore(folder)
    store.get_minute_bar(STOCK, date, FIELDS)  # index warm

    def plain():
        with h5py.File(path, "r") as f:
            rows = f["data"][left:left + BARS_PER_DAY]
        return rows[FIELDS]

    ours = store.get_minute_bar(STOCK, date, FIELDS)
    assert ours["close"].tolist() == plain()["close"].tolist()
    return best_pair(lambda: store.get_minute_bar(STOCK, date, FIELDS), plain, 100)


def bench_ticks(folder):
    rng = np.random.default_rng(2)
    stored = np.zeros(TICKS, [(name, "<i8") for name in H5TicksLoader.COLUMNS])
    for name in H5TicksLoader.COLUMNS:
        stored[name] = rng.integers(0, 10 ** 7, TICKS)
    stored["date"] = 20240105
    stored["time"] = np.sort(rng.integers(93000000, 150000000, TICKS))
    tick_folder = os.path.join(folder, "ticks")
    os.makedirs(tick_folder)
    path = os.path.join(tick_folder, STOCK + ".h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("20240105", data=stored, chunks=True, **hdf5plugin.LZ4())
    loader = H5TicksLoader(tick_folder)
    loader._get_h5_file_path(STOCK)

    def plain():
        with h5py.File(path, "r") as f:
            day = f["20240105"][()]
        result = np.zeros(len(day), H5TicksLoader.DTYPES)
        for name, _, scale in H5TicksLoader.FIELDS:
            result[name] = day[name] / float(scale)
        return result

    def ours():
        H5TicksLoader.get_ticks_by_date.cache_clear()
        return loader.get_ticks_by_date(STOCK, 20240105)

    assert ours().tobytes() == plain().tobytes()
    return best_pair(ours, plain, 5)


def per_row_slow_path(frame):
    """The slow path as written plainly: each row's date and time through the encoders, the
    other columns copied column by column."""
    frame = frame.reset_index()
    frame["date"] = [date_to_number(t.date()) for t in frame["datetime"]]
    frame["time"] = [time_to_number(t.time()) for t in frame["datetime"]]
    if "open_interest" not in frame.columns:
        frame["open_interest"] = 0.0
    selected = frame[LumeqTicksLoader.FIELD_NAMES]
    result = np.empty(len(selected), dtype=LumeqTicksLoader.DTYPES)
    for name in LumeqTicksLoader.FIELD_NAMES:
        result[name] = selected[name].to_numpy()
    return result


def bench_slow_path(unit):
    rng = np.random.default_rng(3)
    stamps = (pd.Timestamp("2024-01-05 09:30") + pd.to_timedelta(
        np.sort(rng.integers(0, 5 * 3600 * 10 ** 6, TICKS)), unit="us")).as_unit(unit)
    index = pd.MultiIndex.from_arrays([[STOCK] * TICKS, stamps], names=["order_book_id", "datetime"])
    columns = {n: rng.random(TICKS) * 100 for n in LumeqTicksLoader.FIELD_NAMES[2:]}
    frame = pd.DataFrame(columns, index=index)
    lumeqc.testing.reset()
    lumeqc.testing.set_handler("get_price", lambda *args, **kwargs: frame)
    loader = LumeqTicksLoader()
    ours = loader.get_ticks_by_api(STOCK, 20240105)

    def plain():
        date_to_number.cache_clear()
        time_to_number.cache_clear()
        return per_row_slow_path(frame)

    assert ours.tobytes() == plain().tobytes(), "the slow path's numbers differ"
    t_ours, t_plain = best_pair(lambda: loader.get_ticks_by_api(STOCK, 20240105), plain, 1,
                                rounds=7)
    lumeqc.testing.reset()
    return t_ours, t_plain


def main():
    with tempfile.TemporaryDirectory() as folder:
        t_ours, t_plain = bench_minute_bars(folder)
        print(f"get_minute_bar, 240 rows x 6 fields of 1,200 days: {t_ours * 1e6:8.1f} us, plain h5py "
              f"{t_plain * 1e6:8.1f} us, ratio {t_ours / t_plain:.2f} (goal <= 1.2)")
        t_ours, t_plain = bench_ticks(folder)
        print(f"get_ticks_by_date, 30,000 ticks, memo cleared: {t_ours * 1e3:8.2f} ms, plain h5py + numpy "
              f"{t_plain * 1e3:8.2f} ms, ratio {t_ours / t_plain:.2f} (goal <= 1.2)")
    for unit in ("ns", "us"):
        t_ours, t_plain = bench_slow_path(unit)
        print(f"data-service slow path, 30,000 rows, times in {unit}: {t_ours * 1e3:8.2f} ms, per-row "
              f"encoders {t_plain * 1e3:8.2f} ms, {t_plain / t_ours:.1f}x faster (goal >= 15), "
              "identical numbers")


if __name__ == "__main__":
    main()

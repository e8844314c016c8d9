"""Memory of a long backtest's reads: the resident memory a process gains over many reads once
warm, for the minute-bar store and the bundle's tick loader, beside plain h5py reading the same
data in the same process.

1. H5MinBarStore.get_minute_bar of one day (240 rows, all fields), 200,000 times over 20
   files of 50 days each, after 10,000 reads to warm up.
2. H5TicksLoader.get_ticks_by_date of one day (100 ticks), 50,000 times over 2,000 days (20
   files of 100 days), so that its memo of 1,024 days stays full and every read misses it,
   after 5,000 reads to warm up.
3. The baseline: plain h5py opening a minute file and reading one day's rows, 50,000 times.

Goal: each grows by less than 5 MB (a leak of one kilobyte a read would be 200 MB). Exits with
status 1 when one grows more.

    .venv/bin/python bench/bench_memory.py        (with PYTHONPATH at a built package)
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
from script_help import answer_help  # noqa: E402

answer_help(__doc__)

import gc  # noqa: E402
import itertools  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import h5py  # noqa: E402
import hdf5plugin  # noqa: E402
import numpy as np  # noqa: E402

from vantor_mod_orbisto_data.data_sources.local_stores import H5MinBarStore, H5TicksLoader  # noqa: E402

FILES, MINUTE_DAYS, TICK_DAYS, BARS_PER_DAY, TICKS_PER_DAY = 20, 50, 100, 240, 100
MINUTE_READS, MINUTE_WARM_UP, TICK_READS, TICK_WARM_UP, PLAIN_READS = 200_000, 10_000, 50_000, 5_000, 50_000
GOAL_MB = 5
BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"),
                ("close", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8"),
                ("limit_up", "<f8"), ("limit_down", "<f8")])


def resident_mb():
    gc.collect()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def ids():
    return [f"{600000 + k:06d}.XSHG" for k in range(FILES)]


def date_numbers(count):
    days = np.busday_offset("2020-01-02", np.arange(count), roll="forward").astype("M8[D]").astype(object)
    return [d.year * 10000 + d.month * 100 + d.day for d in days]


def write_bundle(root):
    rng = np.random.default_rng(3)
    dates = date_numbers(MINUTE_DAYS)
    clocks = np.array([93100 + (i % 60) * 100 + (i // 60) * 10000 for i in range(BARS_PER_DAY)], "<u8")
    os.makedirs(os.path.join(root, "minbar", "XSHG"))
    os.makedirs(os.path.join(root, "ticks"))
    for order_book_id in ids():
        data = np.zeros(MINUTE_DAYS * BARS_PER_DAY, BAR)
        data["datetime"] = (np.array(dates, "<u8")[:, None] * 1000000 + clocks).ravel()
        for name in BAR.names[1:]:
            data[name] = 10 + rng.random(len(data))
        index = np.zeros(MINUTE_DAYS, [("date", "<u4"), ("line_no", "<u8")])
        index["date"], index["line_no"] = dates, np.arange(MINUTE_DAYS) * BARS_PER_DAY
        with h5py.File(os.path.join(root, "minbar", "XSHG", order_book_id + ".h5"), "w") as f:
            f.create_dataset("data", data=data, chunks=True, **hdf5plugin.LZ4())
            f.create_dataset("index", data=index)
        with h5py.File(os.path.join(root, "ticks", order_book_id + ".h5"), "w") as f:
            for date in date_numbers(TICK_DAYS):
                ticks = np.zeros(TICKS_PER_DAY, [(name, "<i8") for name in H5TicksLoader.COLUMNS])
                for name in H5TicksLoader.COLUMNS:
                    ticks[name] = rng.integers(90000, 110000, TICKS_PER_DAY)
                ticks["date"], ticks["time"] = date, 93000000 + np.arange(TICKS_PER_DAY) * 3000
                f.create_dataset(str(date), data=ticks, chunks=True, **hdf5plugin.LZ4())


def growth(read, keys, warm_up, reads):
    """MB of resident memory gained over `reads` calls of `read(*key)` after `warm_up` calls,
    the keys taken in turn; and the seconds it took."""
    cycle = itertools.cycle(keys)
    for key in itertools.islice(cycle, warm_up):
        read(*key)
    before, start = resident_mb(), time.perf_counter()
    for key in itertools.islice(cycle, reads):
        read(*key)
    return resident_mb() - before, time.perf_counter() - start


def main():
    with tempfile.TemporaryDirectory() as root:
        write_bundle(root)
        minute_keys = [(i, d) for d in date_numbers(MINUTE_DAYS) for i in ids()]
        tick_keys = [(i, d) for d in date_numbers(TICK_DAYS) for i in ids()]
        store = H5MinBarStore(os.path.join(root, "minbar"))
        loader = H5TicksLoader(os.path.join(root, "ticks"))

        lines = {d: k * BARS_PER_DAY for k, d in enumerate(date_numbers(MINUTE_DAYS))}

        def plain_read(order_book_id, date):
            with h5py.File(os.path.join(root, "minbar", "XSHG", order_book_id + ".h5"), "r") as f:
                f["data"][lines[date]:lines[date] + BARS_PER_DAY]

        print(f"h5py {h5py.__version__} (HDF5 {h5py.version.hdf5_version}); goal: growth < {GOAL_MB} MB each")
        rows = [
            (f"minute-bar store, {MINUTE_READS:,} day reads", store.get_minute_bar,
             [(i, d, None) for i, d in minute_keys], MINUTE_WARM_UP, MINUTE_READS),
            (f"tick loader, memo full, {TICK_READS:,} day reads", loader.get_ticks_by_date,
             tick_keys, TICK_WARM_UP, TICK_READS),
            (f"plain h5py, {PLAIN_READS:,} day reads", plain_read, minute_keys, MINUTE_WARM_UP, PLAIN_READS),
        ]
        worst = 0.0
        for label, read, keys, warm_up, reads in rows:
            mb, seconds = growth(read, keys, warm_up, reads)
            worst = max(worst, mb)
            print(f"{label:42s} grew {mb:6.1f} MB ({mb * 2 ** 20 / reads:7.1f} bytes a read) "
                  f"in {seconds:5.1f} s")
        print(f"worst growth {worst:.1f} MB (goal < {GOAL_MB} MB)")
        return 0 if worst < GOAL_MB else 1


if __name__ == "__main__":
    sys.exit(main())

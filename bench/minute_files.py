"""Minute-bar files of the layout the minute-bar store reads, for the benchmarks of the backtest
source: one row a minute, an index of each date's first row."""

import h5py
import hdf5plugin
import numpy as np

BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"),
                ("close", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8"),
                ("limit_up", "<f8"), ("limit_down", "<f8")])


def minute_rows(rng, dates, clocks):
    """(rows, index) of the date numbers `dates`, each with a bar at every clock number of
    `clocks` (HHMMSS), random prices drawn from `rng`."""
    data = np.zeros(len(dates) * len(clocks), BAR)
    data["datetime"] = (np.asarray(dates, "<u8")[:, None] * 1000000 + clocks).ravel()
    data["close"] = 10 + rng.random(len(data))
    data["open"], data["high"], data["low"] = data["close"] - 0.01, data["close"] + 0.02, data["close"] - 0.02
    data["volume"] = rng.integers(100, 10 ** 5, len(data))
    data["total_turnover"] = data["volume"] * data["close"]
    data["limit_up"], data["limit_down"] = 11.5, 8.5
    index = np.zeros(len(dates), [("date", "<u4"), ("line_no", "<u8")])
    index["date"], index["line_no"] = dates, np.arange(len(dates)) * len(clocks)
    return data, index


def write_file(path, data, index):
    with h5py.File(path, "w") as f:
        f.create_dataset("data", data=data, chunks=True, **hdf5plugin.LZ4())
        f.create_dataset("index", data=index)

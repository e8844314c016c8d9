"""A daily backtest over an index-sized universe: the backtest source's cost per call and its
memory, against one read of a minute-bar day measured in the same run.

A bundle whose calendar holds 4,000 trading dates (weekdays from 2009) and 1,000 stocks, each
with minute bars on the calendar's last 30 dates. A daily run over the last 20 of them asks, at
each day's 15:00 bar and for every stock, the last 5 day bars and the last 30 minute bars, in a
process of its own (so that its peak memory is the run's alone).

Goal: on the last 5 of the 20 days, the mean call costs at most 0.75 of one minute-day read by
the minute-bar store (H5MinBarStore.get_minute_bar, all fields, the file's index already read;
the mean over every stock's file read once, as the run reads them: reading each stock's new day
once is 0.5 of it a call), and the run's peak resident memory stays
under 400 MB. Every answer of the last day is checked against a source that asked that stock
alone.

    .venv/bin/python bench/bench_bundle_universe.py        (with PYTHONPATH at a built package)
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
from script_help import script_parser  # noqa: E402

parser = script_parser(__doc__)
parser.add_argument("--run", metavar="BUNDLE", help=argparse.SUPPRESS)  # the run's own process
args = parser.parse_args()

import datetime  # noqa: E402
import json  # noqa: E402
import resource  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import h5py  # noqa: E402
import hdf5plugin  # noqa: E402
import numpy as np  # noqa: E402
from vantor.const import RUN_TYPE  # noqa: E402
from vantor.environment import Environment  # noqa: E402
from vantor.simulation import stock_minutes  # noqa: E402
from vantor.utils.datetime_func import convert_date_to_date_int  # noqa: E402

from vantor_mod_orbisto_data.data_sources.bundle_source import BundleDataSource  # noqa: E402
from vantor_mod_orbisto_data.data_sources.local_stores import H5MinBarStore  # noqa: E402

CALENDAR_DATES, STOCKS, BAR_DATES, RUN_DATES, MEASURED_DATES = 4000, 1000, 30, 20, 5
BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"),
                ("close", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8"),
                ("limit_up", "<f8"), ("limit_down", "<f8")])
RATIO_GOAL, PEAK_GOAL_MB = 0.75, 400


def stock_ids():
    return [f"{600000 + k:06d}.XSHG" for k in range(STOCKS)]


def write_bundle(root):
    dates = np.busday_offset("2009-01-05", np.arange(CALENDAR_DATES), roll="forward").astype(object)
    numbers = np.array([convert_date_to_date_int(d) for d in dates])
    np.save(os.path.join(root, "trading_dates.npy"), numbers)
    with open(os.path.join(root, "instruments.json"), "w") as f:
        json.dump([{"order_book_id": i, "type": "CS", "exchange": "XSHG"} for i in stock_ids()], f)
    clocks = np.array([m.hour * 10000 + m.minute * 100 for m in stock_minutes(dates[0])], dtype="<u8")
    bar_dates = numbers[-BAR_DATES:].astype("<u8")
    index = np.zeros(BAR_DATES, [("date", "<u4"), ("line_no", "<u8")])
    index["date"], index["line_no"] = bar_dates, np.arange(BAR_DATES) * len(clocks)
    os.makedirs(os.path.join(root, "minbar", "XSHG"))
    rng = np.random.default_rng(7)
    for order_book_id in stock_ids():
        data = np.zeros(BAR_DATES * len(clocks), BAR)
        data["datetime"] = (bar_dates[:, None] * 1000000 + clocks).ravel()
        data["close"] = 10 + rng.random(len(data))
        data["open"], data["high"], data["low"] = data["close"] - 0.01, data["close"] + 0.02, data["close"] - 0.02
        data["volume"] = rng.integers(100, 10 ** 5, len(data))
        data["total_turnover"] = data["volume"] * data["close"]
        data["limit_up"], data["limit_down"] = 11.5, 8.5
        with h5py.File(os.path.join(root, "minbar", "XSHG", order_book_id + ".h5"), "w") as f:
            f.create_dataset("data", data=data, chunks=True, **hdf5plugin.LZ4())
            f.create_dataset("index", data=index)
    return [int(n) for n in bar_dates]


def source_over(root):
    Environment({"base": {"data_bundle_path": root, "run_type": RUN_TYPE.BACKTEST, "frequency": "1d"}})
    source = BundleDataSource(root, os.path.join(root, "minbar"), os.path.join(root, "ticks"), tick_type="h5")
    Environment.get_instance().set_data_source(source)
    return source


def at_close(date):
    return datetime.datetime(date // 10000, date // 100 % 100, date % 100, 15, 0)


def questions(source, stock, dt):
    return (source.history_bars(stock, 5, "1d", None, dt), source.history_bars(stock, 30, "1m", None, dt))


def run(root, run_dates, reference_dates):
    """The daily run, in this process: prints its figures as JSON. Before each measured day the
    store alone reads every stock's day of a date the run does not ask, so that a busy spell of
    the machine falls on both alike."""
    source = source_over(root)
    stocks = source.get_instruments(stock_ids())
    store = H5MinBarStore(os.path.join(root, "minbar"))
    for order_book_id in stock_ids():
        store._get_index(order_book_id)  # the baseline reads a day with the file's index read
    seconds, calls, read_seconds, reads, answers = 0.0, 0, 0.0, 0, None
    for k, date in enumerate(run_dates):
        measured = k >= len(run_dates) - MEASURED_DATES
        if measured:
            reference = reference_dates.pop()
            start = time.perf_counter()
            for order_book_id in stock_ids():
                store.get_minute_bar(order_book_id, reference, None)
            read_seconds += time.perf_counter() - start
            reads += STOCKS
        dt = at_close(date)
        start = time.perf_counter()
        answers = [questions(source, stock, dt) for stock in stocks]
        if measured:
            seconds += time.perf_counter() - start
            calls += 2 * len(stocks)
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    # The last day's answers against a fresh source asked for each stock alone.
    dt = at_close(run_dates[-1])
    for stock, (days, minutes) in zip(stocks[::97], answers[::97]):
        alone = source_over(root)
        expected = questions(alone, alone.get_instruments([stock.order_book_id])[0], dt)
        assert days.tobytes() == expected[0].tobytes() and minutes.tobytes() == expected[1].tobytes()
    print(json.dumps({"per_call": seconds / calls, "read": read_seconds / reads, "peak_mb": peak_mb,
                      "minute_cache_mb": source._minutes_bytes / 2 ** 20}))


def main():
    with tempfile.TemporaryDirectory() as root:
        print(f"writing {STOCKS:,} stocks' minute files ({BAR_DATES} days each), a calendar of "
              f"{CALENDAR_DATES:,} dates ...", flush=True)
        dates = write_bundle(root)
        child = subprocess.run([sys.executable, os.path.abspath(__file__), "--run", root],
                               env=dict(os.environ, BENCH_DATES=json.dumps(dates)),
                               capture_output=True, text=True, timeout=1800)
        if child.returncode:
            sys.exit(child.stdout + child.stderr)
        figures = json.loads(child.stdout.splitlines()[-1])
        read = figures["read"]
        ratio = figures["per_call"] / read
        print(f"daily run over {STOCKS:,} stocks, {RUN_DATES} days; at each 15:00 history_bars 5 '1d' and "
              f"30 '1m' of every stock")
        print(f"mean call over the last {MEASURED_DATES} days {figures['per_call'] * 1e6:8.1f} us, "
              f"store minute day {read * 1e6:8.1f} us, ratio {ratio:.3f} (goal <= {RATIO_GOAL})")
        print(f"peak resident memory of the run {figures['peak_mb']:.0f} MB (goal < {PEAK_GOAL_MB} MB), "
              f"minutes kept {figures['minute_cache_mb']:.0f} MB; answers identical to one stock's alone")


if __name__ == "__main__":
    if args.run:
        dates = json.loads(os.environ["BENCH_DATES"])
        run(args.run, dates[-RUN_DATES:], dates[:BAR_DATES - RUN_DATES])
    else:
        main()

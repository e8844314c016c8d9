"""A sweep of backtests in one process: the memory it keeps per backtest once warm,
against the memory of one minute-bar store of the bundle measured in the same run.

A bundle of 3,000 minute-bar files (hard links to 10 files of distinct data, 30 dates each)
in two exchange folders. Each backtest builds a backtest source, as the engine does for a run,
and asks 10 stocks, at the 15:00 bar of each of its last 5 dates, for the minute bar, the last
5 day bars and the last 30 minute bars; then lets the source go. After 5 backtests to warm up,
25 more are measured.

Memory is counted by Python's allocation tracer (numpy's arrays included). The baseline: the
memory that one minute-bar store of the same folder holds with the indexes of those 10 stocks
read (what a backtest keeps when each source keeps a store of its own), the mean over 10 stores
built and kept.

Goal: the sweep grows per backtest by at most 0.1 of that store. Exits with status 1 when it
grows more.

    .venv/bin/python bench/bench_bundle_sweep.py        (with PYTHONPATH at a built package)
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
from script_help import answer_help  # noqa: E402

answer_help(__doc__)

import datetime  # noqa: E402
import gc  # noqa: E402
import json  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import tracemalloc  # noqa: E402

import numpy as np  # noqa: E402
from vantor.const import RUN_TYPE  # noqa: E402
from vantor.environment import Environment  # noqa: E402
from vantor.simulation import stock_minutes  # noqa: E402
from vantor.utils.datetime_func import convert_date_to_date_int  # noqa: E402

from vantor_mod_orbisto_data.data_sources.bundle_source import BundleDataSource  # noqa: E402
from vantor_mod_orbisto_data.data_sources.local_stores import H5MinBarStore  # noqa: E402

from minute_files import minute_rows, write_file  # noqa: E402

FILES, DISTINCT_FILES, DATES, ASKED, RUN_DATES = 3000, 10, 30, 10, 5
WARM_UP, MEASURED, STORES = 5, 25, 10
GOAL = 0.1


def kept_kb():
    """KB of memory allocated and not freed, as Python's allocation tracer counts it (numpy's
    arrays included): a resident-memory figure would count what the allocator has not given
    back, and reuse what it has."""
    gc.collect()
    return tracemalloc.get_traced_memory()[0] / 1024


def stock_ids():
    """Half the files in each exchange folder."""
    half = FILES // 2
    return ([f"{600000 + k:06d}.XSHG" for k in range(half)]
            + [f"{k + 1:06d}.XSHE" for k in range(FILES - half)])


def write_bundle(root):
    """The bundle; the date numbers of its calendar."""
    dates = np.busday_offset("2024-01-02", np.arange(DATES), roll="forward").astype(object)
    numbers = [convert_date_to_date_int(d) for d in dates]
    np.save(os.path.join(root, "trading_dates.npy"), np.array(numbers))
    ids = stock_ids()
    with open(os.path.join(root, "instruments.json"), "w") as f:
        json.dump([{"order_book_id": i, "type": "CS", "exchange": i[-4:]} for i in ids], f)
    clocks = np.array([m.hour * 10000 + m.minute * 100 for m in stock_minutes(dates[0])], dtype="<u8")
    rng = np.random.default_rng(11)
    distinct = []
    for k, order_book_id in enumerate(ids):
        folder = os.path.join(root, "minbar", order_book_id[-4:])
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, order_book_id + ".h5")
        if k < DISTINCT_FILES:
            write_file(path, *minute_rows(rng, numbers, clocks))
            distinct.append(path)
        else:
            os.link(distinct[k % DISTINCT_FILES], path)
    return numbers


def backtest(root, asked, run_dates):
    """One backtest's source and questions; the source is let go on return."""
    Environment({"base": {"data_bundle_path": root, "run_type": RUN_TYPE.BACKTEST, "frequency": "1m"}})
    source = BundleDataSource(root, os.path.join(root, "minbar"), os.path.join(root, "ticks"), tick_type="h5")
    Environment.get_instance().set_data_source(source)
    instruments = source.get_instruments(asked)
    for date in run_dates:
        dt = datetime.datetime(date // 10000, date // 100 % 100, date % 100, 15, 0)
        for instrument in instruments:
            assert source.get_bar(instrument, dt, "1m") is not None
            assert len(source.history_bars(instrument, 5, "1d", None, dt)) == 5
            assert len(source.history_bars(instrument, 30, "1m", None, dt)) == 30
    Environment.reset_instance()


def main():
    with tempfile.TemporaryDirectory() as root:
        print(f"writing {FILES:,} minute-bar files ({DATES} dates each) ...", flush=True)
        numbers = write_bundle(root)
        asked = stock_ids()[:ASKED // 2] + stock_ids()[-(ASKED - ASKED // 2):]
        run_dates = numbers[-RUN_DATES:]
        tracemalloc.start()

        for _ in range(WARM_UP):
            backtest(root, asked, run_dates)
        before, start = kept_kb(), time.perf_counter()
        for _ in range(MEASURED):
            backtest(root, asked, run_dates)
        per_backtest = (kept_kb() - before) / MEASURED
        seconds = (time.perf_counter() - start) / MEASURED

        stores, before = [], kept_kb()
        for _ in range(STORES):
            store = H5MinBarStore(os.path.join(root, "minbar"))
            for order_book_id in asked:
                store._get_index(order_book_id)
            stores.append(store)
        per_store = (kept_kb() - before) / STORES

    ratio = per_backtest / per_store
    print(f"sweep of {MEASURED} backtests of {ASKED} stocks ({RUN_DATES} dates each, {seconds * 1e3:.0f} ms a "
          f"backtest) over {FILES:,} minute-bar files, after {WARM_UP} to warm up:")
    print(f"  grew {per_backtest:8.1f} KB a backtest; one minute-bar store with {ASKED} indexes read "
          f"{per_store:8.1f} KB; ratio {ratio:.3f} (goal <= {GOAL})")
    return 0 if ratio <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())

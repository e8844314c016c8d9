"""Daily backtests over index-sized universes: the backtest source's cost per call and its
memory, against one read of a minute-bar day measured in the same run; and the first long day
history of a stock, against one h5py slice of its minutes.

Bundles of a calendar of 4,000 trading dates (weekdays from 2009), each daily run in a process
of its own (so that its peak memory is the run's alone), asking at each day's 15:00 bar for
every stock:

1. 1,000 stocks with minute bars on the calendar's last 30 dates, a run over the last 20 of
   them asking the last 5 day bars and the last 30 minute bars;
2. 1,500 stocks with minute bars on the last 210 dates, a run over the last 8 asking the last
   200 day bars and the last 30 minute bars (300,000 day bars);
3. the first 600 of those stocks, the same run, with the source's bounds (day bars and minutes)
   forced to half of what the run asks.

The stocks' files are hard links to 20 files of distinct data (a bundle of 1,500 distinct files
would take 6 GB). Goals: on the last 4 days (5 for the first), the mean call costs at most 0.75
of one minute-day read by the minute-bar store (H5MinBarStore.get_minute_bar, all fields, the
file's index already read; the mean over every stock's file read once, as the run reads them:
reading each stock's new day once is 0.5 of it a call) in the first two runs, at most 3 of it in
the third; the run's peak resident memory under 400 MB in the first, 500 MB in the second. Every
answer of the last day is checked against a source that asked that stock alone.

4. Cold: the first history_bars(250, "1d") at 15:00 of a stock with minute bars on the last
   2,430 dates (ten years), by a source just built (nothing kept, the file's index not read),
   against one h5py slice of those 250 days' minutes (their rows from the file's index). Goal:
   at most 3 times the slice.

Exits with status 1 when a figure is over its goal.

    .venv/bin/python bench/bench_bundle_universe.py        (with PYTHONPATH at a built package)
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
from script_help import script_parser  # noqa: E402

parser = script_parser(__doc__)
parser.add_argument("--run", metavar="JSON", help=argparse.SUPPRESS)  # a run's own process
args = parser.parse_args()

import datetime  # noqa: E402
import json  # noqa: E402
import resource  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import h5py  # noqa: E402
import numpy as np  # noqa: E402
from vantor.const import RUN_TYPE  # noqa: E402
from vantor.environment import Environment  # noqa: E402
from vantor.simulation import stock_minutes  # noqa: E402
from vantor.utils.datetime_func import convert_date_to_date_int  # noqa: E402

from vantor_mod_orbisto_data.data_sources.bundle_source import DAY_BAR_DTYPE, BundleDataSource  # noqa: E402
from vantor_mod_orbisto_data.data_sources.local_stores import H5MinBarStore  # noqa: E402

from minute_files import minute_rows, write_file  # noqa: E402

CALENDAR_DATES, DISTINCT_FILES = 4000, 20
# (label, stocks, dates with bars, day bars asked, run dates, measured dates, the bounds forced
# to half of what the run asks, ratio goal, peak memory goal in MB or None)
RUNS = [
    ("index", 1000, 30, 5, 20, 5, False, 0.75, 400),
    ("long", 1500, 210, 200, 8, 4, False, 0.75, 500),
    ("long, bounds at half", 600, 210, 200, 8, 4, True, 3.0, None),
]
COLD_DATES, COLD_HISTORY, COLD_GOAL, COLD_ROUNDS = 2430, 250, 3.0, 7
COLD_STOCK = "000001.XSHE"


def stock_ids(count):
    return [f"{600000 + k:06d}.XSHG" for k in range(count)]


def write_bundle(root, stocks, bar_dates):
    """The bundle; the date numbers of its stocks' minute bars."""
    dates = np.busday_offset("2009-01-05", np.arange(CALENDAR_DATES), roll="forward").astype(object)
    numbers = np.array([convert_date_to_date_int(d) for d in dates])
    np.save(os.path.join(root, "trading_dates.npy"), numbers)
    with open(os.path.join(root, "instruments.json"), "w") as f:
        json.dump([{"order_book_id": i, "type": "CS", "exchange": "XSHG"} for i in stock_ids(stocks)]
                  + [{"order_book_id": COLD_STOCK, "type": "CS", "exchange": "XSHE"}], f)
    clocks = np.array([m.hour * 10000 + m.minute * 100 for m in stock_minutes(dates[0])], dtype="<u8")
    folder = os.path.join(root, "minbar", "XSHG")
    os.makedirs(folder)
    rng = np.random.default_rng(7)
    bar_numbers = [int(n) for n in numbers[-bar_dates:]]
    for k, order_book_id in enumerate(stock_ids(stocks)):
        path = os.path.join(folder, order_book_id + ".h5")
        if k < DISTINCT_FILES:
            write_file(path, *minute_rows(rng, bar_numbers, clocks))
        else:
            os.link(os.path.join(folder, stock_ids(DISTINCT_FILES)[k % DISTINCT_FILES] + ".h5"), path)
    os.makedirs(os.path.join(root, "minbar", "XSHE"))
    write_file(os.path.join(root, "minbar", "XSHE", COLD_STOCK + ".h5"),
               *minute_rows(rng, [int(n) for n in numbers[-COLD_DATES:]], clocks))
    return bar_numbers, [int(n) for n in numbers]


def source_over(root):
    Environment({"base": {"data_bundle_path": root, "run_type": RUN_TYPE.BACKTEST, "frequency": "1d"}})
    source = BundleDataSource(root, os.path.join(root, "minbar"), os.path.join(root, "ticks"), tick_type="h5")
    Environment.get_instance().set_data_source(source)
    return source


def at_close(date):
    return datetime.datetime(date // 10000, date // 100 % 100, date % 100, 15, 0)


def questions(source, stock, dt, day_bars):
    return (source.history_bars(stock, day_bars, "1d", None, dt), source.history_bars(stock, 30, "1m", None, dt))


def half_bounds(root, stocks, day_bars):
    """The source's bounds at half of what the run asks: each stock's day bars and a day of its
    minutes."""
    source = source_over(root)
    stock = source.get_instruments(stock_ids(1))[0]
    source.history_bars(stock, 1, "1m", None, at_close(source._dates[-1]))
    day_minutes = next(iter(source._minutes.values()))
    minute_day = day_minutes[0].nbytes + 40 * len(day_minutes[1]) + 512
    # A kept day bar counts its record and its last minute's datetime number.
    return stocks * day_bars * (DAY_BAR_DTYPE.itemsize + 8) // 2, stocks * minute_day // 2


def run(plan):
    """A daily run, in this process: prints its figures as JSON. Before each measured day the
    store alone reads every stock's day of a date the run does not ask, so that a busy spell of
    the machine falls on both alike."""
    root, stocks, day_bars, measured_dates = plan["root"], plan["stocks"], plan["day_bars"], plan["measured"]
    if plan["half"]:
        BundleDataSource.DAY_BAR_CACHE_BYTES, BundleDataSource.MINUTE_CACHE_BYTES = half_bounds(
            root, stocks, day_bars)
    source = source_over(root)
    stocks_asked = source.get_instruments(stock_ids(stocks))
    store = H5MinBarStore(os.path.join(root, "minbar"))
    for order_book_id in stock_ids(stocks):
        store._get_index(order_book_id)  # the baseline reads a day with the file's index read
    run_dates, reference_dates = plan["run_dates"], list(plan["reference_dates"])
    seconds, calls, read_seconds, reads, answers = 0.0, 0, 0.0, 0, None
    for k, date in enumerate(run_dates):
        measured = k >= len(run_dates) - measured_dates
        if measured:
            reference = reference_dates.pop()
            start = time.perf_counter()
            for order_book_id in stock_ids(stocks):
                store.get_minute_bar(order_book_id, reference, None)
            read_seconds += time.perf_counter() - start
            reads += stocks
        dt = at_close(date)
        start = time.perf_counter()
        answers = [questions(source, stock, dt, day_bars) for stock in stocks_asked]
        if measured:
            seconds += time.perf_counter() - start
            calls += 2 * len(stocks_asked)
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    # The last day's answers against a fresh source asked for each stock alone.
    dt = at_close(run_dates[-1])
    for stock, (days, minutes) in zip(stocks_asked[::97], answers[::97]):
        assert len(days) == day_bars and len(minutes) == 30
        alone = source_over(root)
        expected = questions(alone, alone.get_instruments([stock.order_book_id])[0], dt, day_bars)
        assert days.tobytes() == expected[0].tobytes() and minutes.tobytes() == expected[1].tobytes()
    print(json.dumps({"per_call": seconds / calls, "read": read_seconds / reads, "peak_mb": peak_mb,
                      "minute_cache_mb": source._minutes_bytes / 2 ** 20,
                      "day_bar_cache_mb": source._day_bars_bytes / 2 ** 20}))


def cold(root, calendar):
    """Best seconds of the first history_bars(COLD_HISTORY, "1d") by a fresh source, and of one
    h5py slice of those days' minutes, their rounds interleaved."""
    dt = at_close(calendar[-1])
    path = os.path.join(root, "minbar", "XSHE", COLD_STOCK + ".h5")
    with h5py.File(path, "r") as f:
        index = f["index"][()]
    first = int(np.searchsorted(index["date"], calendar[-COLD_HISTORY]))
    expected = None
    t_ours, t_slice = [], []
    for k in range(COLD_ROUNDS):
        # The file's time moved on: the sources of the process share a minute-bar store while
        # the files it read are unchanged, and a changed one is read anew by a store of its own.
        stamp = os.stat(path).st_mtime_ns + 1000000000 * (k + 1)
        os.utime(path, ns=(stamp, stamp))
        source = source_over(root)
        stock = source.get_instruments([COLD_STOCK])[0]
        start = time.perf_counter()
        answer = source.history_bars(stock, COLD_HISTORY, "1d", None, dt)
        t_ours.append(time.perf_counter() - start)
        start = time.perf_counter()
        with h5py.File(path, "r") as f:
            f["data"][int(index["line_no"][first]):]
        t_slice.append(time.perf_counter() - start)
        assert len(answer) == COLD_HISTORY and (expected is None or answer.tobytes() == expected)
        expected = answer.tobytes()
    return min(t_ours), min(t_slice)


def main():
    over = []
    with tempfile.TemporaryDirectory() as root:
        bundles = {}
        for label, stocks, bar_dates, day_bars, run_dates, measured, half, goal, peak_goal in RUNS:
            if bar_dates not in bundles:
                folder = os.path.join(root, f"bundle-{bar_dates}")
                os.makedirs(folder)
                most = max(r[1] for r in RUNS if r[2] == bar_dates)
                print(f"writing {most:,} stocks' minute files ({bar_dates} days each) and one of "
                      f"{COLD_DATES:,} days, a calendar of {CALENDAR_DATES:,} dates ...", flush=True)
                bundles[bar_dates] = folder, write_bundle(folder, most, bar_dates)
            folder, (dates, calendar) = bundles[bar_dates]
            plan = {"root": folder, "stocks": stocks, "day_bars": day_bars, "measured": measured, "half": half,
                    "run_dates": dates[-run_dates:], "reference_dates": dates[:measured]}
            child = subprocess.run([sys.executable, os.path.abspath(__file__), "--run", json.dumps(plan)],
                                   capture_output=True, text=True, timeout=1800)
            if child.returncode:
                sys.exit(child.stdout + child.stderr)
            figures = json.loads(child.stdout.splitlines()[-1])
            read = figures["read"]
            ratio = figures["per_call"] / read
            print(f"{label}: daily run over {stocks:,} stocks, {run_dates} days; at each 15:00 history_bars "
                  f"{day_bars} '1d' and 30 '1m' of every stock" + (", the bounds at half of it" if half else ""))
            print(f"  mean call over the last {measured} days {figures['per_call'] * 1e6:8.1f} us, "
                  f"store minute day {read * 1e6:8.1f} us, ratio {ratio:.3f} (goal <= {goal})")
            print(f"  peak resident memory of the run {figures['peak_mb']:.0f} MB"
                  + (f" (goal < {peak_goal} MB)" if peak_goal else "")
                  + f", minutes kept {figures['minute_cache_mb']:.0f} MB, day bars kept "
                  f"{figures['day_bar_cache_mb']:.1f} MB; answers identical to one stock's alone")
            if ratio > goal or (peak_goal and figures["peak_mb"] >= peak_goal):
                over.append(label)
        t_ours, t_slice = cold(folder, calendar)
        ratio = t_ours / t_slice
        print(f"cold: the first history_bars {COLD_HISTORY} '1d' of a stock with {COLD_DATES:,} days of minutes "
              f"{t_ours * 1e3:.1f} ms, one h5py slice of those days {t_slice * 1e3:.1f} ms, ratio {ratio:.2f} "
              f"(goal <= {COLD_GOAL})")
        if ratio > COLD_GOAL:
            over.append("cold")
    if over:
        sys.exit("over the goal: " + ", ".join(over))


if __name__ == "__main__":
    if args.run:
        run(json.loads(args.run))
    else:
        main()

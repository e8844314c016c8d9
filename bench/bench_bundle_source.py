"""Warm questions of a minute backtest to the backtest data source, against reads measured in
the same run.

A bundle whose calendar holds 4,000 trading dates (weekdays from 2009), one stock with minute
bars on its last 1,000 dates and 4,800 ticks (3-second snapshots) on each of its last two. At
10:00 of the day before the last (and at 09:35 for a minute history reaching into the day
before), each question asked once to warm up, then again:

- get_bar "1m" and "1d", history_bars 20 "1m" and 5 "1d" (with and without include_now),
  history_ticks 20 and current_snapshot;
- history_bars 60 "1d" of a second stock listed 30 trading dates before: more bars than its
  data holds, so the history ends at its first date (the source's cached days of the first
  stock must still be there afterwards).

Each is timed per call against one read of a day of minute bars by the minute-bar store
(H5MinBarStore.get_minute_bar, all fields, the file's index already read); the tick questions
against one read of a tick day by plain h5py. Goal: every ratio at most 0.05. Every answer must
equal the plain algorithm's (each day read again from the store or the tick loader, dates from
the engine's calendar functions, records read field by field), whose time per call is printed
beside. Exits with status 1 when a ratio is over the goal or the first stock's days were lost.

    .venv/bin/python bench/bench_bundle_source.py        (with PYTHONPATH at a built package)
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
from script_help import answer_help  # noqa: E402

answer_help(__doc__)

import datetime  # noqa: E402
import json  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import h5py  # noqa: E402
import hdf5plugin  # noqa: E402
import numpy as np  # noqa: E402
from vantor.const import RUN_TYPE  # noqa: E402
from vantor.environment import Environment  # noqa: E402
from vantor.simulation import stock_minutes  # noqa: E402
from vantor.utils.datetime_func import (  # noqa: E402
    convert_date_to_date_int, convert_dt_to_int, convert_dt_to_ms_int)

from vantor_mod_orbisto_data.data_sources.bundle_source import BundleDataSource  # noqa: E402
from vantor_mod_orbisto_data.data_sources.local_stores import H5MinBarStore, H5TicksLoader  # noqa: E402

from minute_files import minute_rows, write_file  # noqa: E402

STOCK, LISTED = "600000.XSHG", "600001.XSHG"
LISTED_DATES = 30
CALENDAR_DATES, BAR_DATES, TICK_DATES, TICKS_PER_DAY = 4000, 1000, 2, 4800
GOAL = 0.05


def per_call(fn, repeat):
    start = time.perf_counter()
    for _ in range(repeat):
        fn()
    return (time.perf_counter() - start) / repeat


def timed_against(ours, reference, rounds=9):
    """Best seconds per call of `ours` and of `reference`, their rounds interleaved so that a
    busy spell of the machine falls on both alike."""
    repeat = max(1, int(0.02 / per_call(ours, 3)))
    t_ours, t_reference = [], []
    for _ in range(rounds):
        t_ours.append(per_call(ours, repeat))
        t_reference.append(per_call(reference, 5))
    return min(t_ours), min(t_reference)


def clock_numbers(seconds):
    """HHMMSS numbers of seconds after midnight."""
    return seconds // 3600 * 10000 + seconds // 60 % 60 * 100 + seconds % 60


def write_bundle(root):
    dates = np.busday_offset("2009-01-05", np.arange(CALENDAR_DATES), roll="forward").astype(object)
    numbers = np.array([convert_date_to_date_int(d) for d in dates])
    np.save(os.path.join(root, "trading_dates.npy"), numbers)
    with open(os.path.join(root, "instruments.json"), "w") as f:
        json.dump([{"order_book_id": i, "type": "CS", "exchange": "XSHG"} for i in (STOCK, LISTED)], f)

    clocks = np.array([m.hour * 10000 + m.minute * 100 for m in stock_minutes(dates[0])], dtype="<u8")
    rng = np.random.default_rng(5)
    data, index = minute_rows(rng, numbers[-BAR_DATES:].astype("<u8"), clocks)
    os.makedirs(os.path.join(root, "minbar", "XSHG"))
    write_file(os.path.join(root, "minbar", "XSHG", STOCK + ".h5"), data, index)
    listed = index[-LISTED_DATES:].copy()
    listed["line_no"] -= listed["line_no"][0]
    write_file(os.path.join(root, "minbar", "XSHG", LISTED + ".h5"), data[-LISTED_DATES * len(clocks):], listed)

    half = np.arange(TICKS_PER_DAY // 2) * 3  # every 3 seconds from 09:30 and from 13:00
    clock = clock_numbers(np.concatenate([9 * 3600 + 1800 + half, 13 * 3600 + half]))
    os.makedirs(os.path.join(root, "ticks"))
    tick_path = os.path.join(root, "ticks", STOCK + ".h5")
    with h5py.File(tick_path, "w") as f:
        for number in numbers[-TICK_DATES - 1:-1]:
            ticks = np.zeros(TICKS_PER_DAY, [(name, "<i8") for name in H5TicksLoader.COLUMNS])
            for name in H5TicksLoader.COLUMNS:
                ticks[name] = rng.integers(90000, 110000, TICKS_PER_DAY)
            ticks["date"], ticks["time"] = number, clock * 1000
            f.create_dataset(str(number), data=ticks, chunks=True, **hdf5plugin.LZ4())
    return int(numbers[-2]), tick_path


class Plain:
    """The straightforward answers: every day read again, dates through the engine's pandas
    calendar functions, records read field by field."""

    def __init__(self, source, store, loader, order_book_id=STOCK):
        self.source, self.store, self.loader, self.order_book_id = source, store, loader, order_book_id

    def trading_date(self, dt):
        return convert_date_to_date_int(self.source.get_future_trading_date(dt))

    def days_back(self, dt):
        calendar = self.source.get_trading_calendar()
        end = calendar.searchsorted(self.source.get_future_trading_date(dt), side="right")
        return [convert_date_to_date_int(day) for day in calendar[:end][::-1]]

    def minute_bar(self, dt):
        bars = self.store.get_minute_bar(self.order_book_id, self.trading_date(dt), None)
        found = np.flatnonzero(bars["datetime"] == convert_dt_to_int(dt))
        return bars[found[0]] if len(found) else None

    def day_bar(self, date, limit):
        """None on a date without bars."""
        bars = self.store.get_minute_bar(self.order_book_id, date, None)
        if bars is None:
            return None
        bars = bars[bars["datetime"] <= limit]
        previous = self.store.get_minute_bar(
            self.order_book_id, convert_date_to_date_int(self.source.get_previous_trading_date(str(date))),
            ["close"])
        return (date * 1000000, bars["open"][0], bars["close"][-1], bars["high"].max(), bars["low"].min(),
                bars["volume"].sum(), bars["total_turnover"].sum(), bars["limit_up"][0], bars["limit_down"][0],
                previous[-1] if previous is not None else np.nan)

    def minute_history(self, count, dt):
        limit, parts = convert_dt_to_int(dt), []
        for date in self.days_back(dt):
            day = self.store.get_minute_bar(self.order_book_id, date, None)
            parts.append(day[day["datetime"] <= limit])
            if sum(map(len, parts)) >= count:
                break
        return np.concatenate(parts[::-1])[-count:]

    def day_history(self, count, dt, include_now):
        """Before the close (the bench asks at 10:00 and 09:35) today only with include_now."""
        days = self.days_back(dt)
        rows = [self.day_bar(days[0], convert_dt_to_int(dt))] if include_now else []
        for date in days[1:]:
            if len(rows) >= count:
                break
            row = self.day_bar(date, date * 1000000 + 240000)
            if row is not None:
                rows.append(row)
        return rows[::-1]

    def ticks(self, dt):
        """The tick day of `dt` (its dicts and trading date) up to `dt`."""
        date = self.trading_date(dt)
        ticks = self.loader.get_ticks_by_date(self.order_book_id, date)
        ticks = ticks[ticks["date"].astype("<u8") * 1000000000 + ticks["time"] <= convert_dt_to_ms_int(dt)]
        return [({"datetime": int(row["date"]) * 1000000000 + int(row["time"]),
                  "last": float(row["last"]), "high": float(row["high"]), "low": float(row["low"]),
                  "volume": float(row["volume"]), "open_interest": float(row["open_interest"]),
                  "total_turnover": float(row["total_turnover"]),
                  "asks": [float(row[f"a{i}"]) for i in range(1, 6)],
                  "bids": [float(row[f"b{i}"]) for i in range(1, 6)],
                  "ask_vols": [float(row[f"a{i}_v"]) for i in range(1, 6)],
                  "bid_vols": [float(row[f"b{i}_v"]) for i in range(1, 6)]},
                 datetime.datetime.strptime(str(date), "%Y%m%d")) for row in ticks]


def plain_values(answer):
    return answer.tolist()


def tick_values(ticks):
    return [(tick._tick_dict, tick._trading_date) for tick in ticks]


def same(answer, expected):
    """Equal answers, NaN equal to NaN."""
    def text(values):
        return json.dumps(values, default=lambda o: o.item() if hasattr(o, "item") else str(o))
    return text(answer) == text(expected)


def cached_days(source, order_book_id):
    """The dates of an instrument's minute days and day bars the source keeps."""
    days = source._bar_days_of.get(order_book_id)
    return ([date for i, date in source._minutes.keys() if i == order_book_id],
            [] if days is None or days.bars is None else (days.bars["datetime"] // 1000000).tolist())


def main():
    with tempfile.TemporaryDirectory() as root:
        day, tick_path = write_bundle(root)
        Environment({"base": {"data_bundle_path": root, "run_type": RUN_TYPE.BACKTEST, "frequency": "1m"}})
        minbar, tick_folder = os.path.join(root, "minbar"), os.path.join(root, "ticks")
        source = BundleDataSource(root, minbar, tick_folder, tick_type="h5")
        Environment.get_instance().set_data_source(source)
        stock, listed = source.get_instruments([STOCK, LISTED])
        store = H5MinBarStore(minbar)
        plain = Plain(source, store, H5TicksLoader(tick_folder))
        plain_listed = Plain(source, store, H5TicksLoader(tick_folder), LISTED)
        at = datetime.datetime.combine(datetime.datetime.strptime(str(day), "%Y%m%d"), datetime.time(10, 0))
        morning = at.replace(hour=9, minute=35)

        # (label, the warm question, its answer in plain values, the plain algorithm's answer)
        questions = [
            ("get_bar '1m'", lambda: source.get_bar(stock, at, "1m"), plain_values,
             lambda: plain.minute_bar(at).tolist()),
            ("get_bar '1d'", lambda: source.get_bar(stock, at, "1d"), plain_values,
             lambda: plain.day_bar(day, convert_dt_to_int(at))),
            ("history_bars 20 '1m'", lambda: source.history_bars(stock, 20, "1m", "close", at), plain_values,
             lambda: plain.minute_history(20, at)["close"].tolist()),
            ("history_bars 20 '1m' at 09:35", lambda: source.history_bars(stock, 20, "1m", None, morning),
             plain_values, lambda: plain.minute_history(20, morning).tolist()),
            ("history_bars 5 '1d'", lambda: source.history_bars(stock, 5, "1d", None, at), plain_values,
             lambda: plain.day_history(5, at, False)),
            ("history_bars 5 '1d' include_now",
             lambda: source.history_bars(stock, 5, "1d", None, at, include_now=True), plain_values,
             lambda: plain.day_history(5, at, True)),
            ("history_ticks 20", lambda: source.history_ticks(stock, 20, at), tick_values,
             lambda: plain.ticks(at)[-20:]),
            ("current_snapshot", lambda: source.current_snapshot(stock, "tick", at),
             lambda tick: tick_values([tick]), lambda: plain.ticks(at)[-1:]),
            (f"history_bars 60 '1d', {LISTED_DATES} days listed",
             lambda: source.history_bars(listed, 60, "1d", None, at), plain_values,
             lambda: plain_listed.day_history(60, at, False)),
        ]

        def read_minute_day():
            store.get_minute_bar(STOCK, day, None)

        def read_tick_day():
            with h5py.File(tick_path, "r") as f:
                f[str(day)][()]

        store.get_minute_bar(STOCK, day, None)  # the store's index read
        print(f"calendar of {CALENDAR_DATES:,} trading dates, minute bars on {BAR_DATES:,}, "
              f"{TICKS_PER_DAY:,} ticks a day; goal: every ratio <= {GOAL}")
        worst = 0.0
        stock_days = None
        for label, ours, values, straight in questions:
            if "listed" in label:
                stock_days = cached_days(source, STOCK)
            answer = values(ours())  # warms the source's caches
            assert same(answer, straight()), f"{label}: the answers differ"
            reference, what = (read_tick_day, "h5py tick day") if "tick" in label or "snapshot" in label \
                else (read_minute_day, "store minute day")
            t_ours, t_reference = timed_against(ours, reference)
            t_plain = per_call(straight, 5)
            worst = max(worst, t_ours / t_reference)
            print(f"{label:34s} {t_ours * 1e6:8.1f} us, {what} {t_reference * 1e6:8.1f} us, "
                  f"ratio {t_ours / t_reference:.4f}; plain {t_plain * 1e6:9.1f} us; identical answers")
        kept = cached_days(source, STOCK) == stock_days
        print(f"the first stock's {len(stock_days[0])} cached minute days and {len(stock_days[1])} day bars "
              f"{'kept' if kept else 'LOST'} after the listed stock's history")
        print(f"worst ratio {worst:.4f} (goal <= {GOAL})")
        return 0 if worst <= GOAL and kept else 1


if __name__ == "__main__":
    sys.exit(main())

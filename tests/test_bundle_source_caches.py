"""What the backtest source keeps between questions: a history that asks for more than the data
holds walks back no further than the instrument's first date with data and leaves other
instruments' cached days in place; a universe larger than every cache bound is answered as one
instrument alone. What sources built one after another share: one minute-bar store per folder,
while the folder is as it was. The bounds a source takes."""

import datetime
import gc
import json
import os
import shutil
import threading
import weakref

import h5py
import numpy as np
import pytest
from test_bundle_source import (DAYS, FUTURE, HALTED, OTHER, STOCK, at, bundle, future_minutes, ins,  # noqa: F401
                                installed_source, minute_file, number, plain, tick_file, wide_bundle)
from vantor.simulation import stock_minutes

from vantor_mod_orbisto_data.data_sources import bundle_source
from vantor_mod_orbisto_data.data_sources.bundle_source import DAY_BAR_DTYPE, BundleDataSource
from vantor_mod_orbisto_data.data_sources.local_stores import H5MinBarStore

LISTED = "000003.XSHE"  # listed on DAYS[1]
# A calendar of 1,500 weekdays ending with DAYS: longer than any count-bounded table.
CALENDAR = np.busday_offset(DAYS[-1], np.arange(-1499, 1), roll="backward").astype(object)


class Counting:
    """A store or loader whose calls of some methods are recorded, the rest passed on."""

    def __init__(self, target, *methods):
        self._target, self._methods, self.calls = target, methods, []

    def __getattr__(self, name):
        attribute = getattr(self._target, name)
        if name not in self._methods:
            return attribute

        def counted(*args):
            self.calls.append(args)
            return attribute(*args)
        return counted


@pytest.fixture
def long_bundle(tmp_path):
    with open(tmp_path / "instruments.json", "w") as f:
        json.dump([{"order_book_id": i, "type": "CS", "exchange": "XSHE"} for i in (STOCK, LISTED)], f)
    np.save(tmp_path / "trading_dates.npy", np.array([number(d) for d in CALENDAR]))
    os.makedirs(tmp_path / "minbar" / "XSHE")
    minute_file(tmp_path / "minbar" / "XSHE" / f"{STOCK}.h5", DAYS)
    minute_file(tmp_path / "minbar" / "XSHE" / f"{LISTED}.h5", DAYS[1:], base=30)
    os.makedirs(tmp_path / "ticks")
    tick_file(tmp_path / "ticks" / f"{STOCK}.h5", DAYS[1], [93000000, 93003000, 93006500], 101000)
    return tmp_path


def comparable(answer):
    """An answer in plain values whose NaNs compare equal."""
    def same(value):
        if isinstance(value, (list, tuple)):
            return [same(v) for v in value]
        return "NaN" if isinstance(value, float) and value != value else value
    return same(plain(answer))


WARM = [
    lambda s, i: s.get_bar(i, at(DAYS[2], 9, 32), "1m"),
    lambda s, i: s.history_bars(i, 3, "1d", None, at(DAYS[2], 15, 0)),
    lambda s, i: s.history_bars(i, 300, "1m", None, at(DAYS[2], 10, 0)),
    lambda s, i: s.history_ticks(i, 2, at(DAYS[1], 9, 30, 5)),
]


def test_a_history_walks_back_no_further_than_the_instrument_s_data(long_bundle, make_env):
    source = installed_source(long_bundle, make_env)
    store = source._min_bar_store = Counting(source._min_bar_store, "get_minute_bar", "get_minute_bars")
    tick_days = []
    read_tick_day = source._ticks_of_day
    source._ticks_of_day = lambda order_book_id, date: tick_days.append(date) or read_tick_day(order_book_id, date)
    stock, listed = ins(source, STOCK), ins(source, LISTED)
    warm = [comparable(ask(source, stock)) for ask in WARM]

    store.calls.clear()
    day_history = source.history_bars(listed, 60, "1d", "close", at(DAYS[2], 15, 0))
    minute_history = source.history_bars(listed, 5000, "1m", "close", at(DAYS[2], 15, 0))
    assert day_history.tolist() == pytest.approx([30.239, 31.239])
    assert len(minute_history) == 2 * 240
    # Its two days only (a day, or a range of days): before its first day it has no previous
    # close to look for.
    assert sorted({date for _, *dates, _ in store.calls for date in dates}) == [number(d) for d in DAYS[1:]]
    tick_days.clear()
    assert len(source.history_ticks(stock, 50, at(DAYS[2], 15, 0))) == 3
    assert tick_days == []  # the file holds one date, kept since the warm-up

    # The other instrument's days are still at hand: its files are no longer needed.
    shutil.rmtree(long_bundle / "minbar")
    shutil.rmtree(long_bundle / "ticks")
    assert [comparable(ask(source, stock)) for ask in WARM] == warm


UNIVERSE = [STOCK, OTHER, "000004.XSHE", "000005.XSHE", "000006.XSHE", FUTURE]
QUESTIONS = {
    "get_bar-1m": lambda s, i, dt: s.get_bar(i, dt, "1m"),
    "get_bar-1d": lambda s, i, dt: s.get_bar(i, dt, "1d"),
    "history-1d": lambda s, i, dt: s.history_bars(i, 3, "1d", None, dt),
    "history-1d-now": lambda s, i, dt: s.history_bars(i, 2, "1d", ["close", "prev_close"], dt, include_now=True),
    "history-1m": lambda s, i, dt: s.history_bars(i, 300, "1m", None, dt),
    "history_ticks": lambda s, i, dt: s.history_ticks(i, 3, dt),
    "current_snapshot": lambda s, i, dt: s.current_snapshot(i, "tick", dt),
}
TIMES = [(9, 31), (9, 32), (10, 0), (14, 59), (15, 0), (15, 30)]


def stocks_and_a_future(root, stocks, calendar):
    """A bundle's instruments (the stocks and FUTURE), its calendar and its minute-bar folders."""
    records = [{"order_book_id": i, "type": "CS", "exchange": "XSHE"} for i in stocks]
    records.append({"order_book_id": FUTURE, "type": "Future", "exchange": "XSGE", "underlying_symbol": "RB",
                    "contract_multiplier": 10})
    with open(root / "instruments.json", "w") as f:
        json.dump(records, f)
    np.save(root / "trading_dates.npy", np.array([number(d) for d in calendar]))
    os.makedirs(root / "minbar" / "XSHE")
    os.makedirs(root / "minbar" / "XSGE")


@pytest.fixture
def universe_bundle(tmp_path):
    stocks_and_a_future(tmp_path, UNIVERSE[:-1], DAYS)
    os.makedirs(tmp_path / "ticks")
    for k, order_book_id in enumerate(UNIVERSE):
        exchange, minutes = ("XSGE", future_minutes) if order_book_id == FUTURE else ("XSHE", stock_minutes)
        minute_file(tmp_path / "minbar" / exchange / f"{order_book_id}.h5", DAYS, minutes, base=10 + 10 * k)
        for day in DAYS[1:]:
            tick_file(tmp_path / "ticks" / f"{order_book_id}.h5", day, [93000000, 93003000, 93006500],
                      100000 * (k + 1) + day.day)
    return tmp_path


def test_a_universe_larger_than_every_cache_is_answered_as_one_instrument(universe_bundle, make_env,
                                                                           monkeypatch):
    """Day by day and bar by bar, as a backtest asks; every table holds less than the universe's
    day, so answers come from evicted and re-read days alike."""
    alone = {}
    for order_book_id in UNIVERSE:
        source = installed_source(universe_bundle, make_env)
        instrument = ins(source, order_book_id)
        alone[order_book_id] = [(name, comparable(ask(source, instrument, at(day, *time))))
                                for day in DAYS for time in TIMES for name, ask in QUESTIONS.items()]

    day_size = 240 * (8 * len(minute_dtype(universe_bundle)) + 40) + 512
    monkeypatch.setattr(BundleDataSource, "MINUTE_CACHE_BYTES", 2 * day_size)
    day_bars_size = 3 * (DAY_BAR_DTYPE.itemsize + 8) + 512  # one instrument's three day bars
    monkeypatch.setattr(BundleDataSource, "DAY_BAR_CACHE_BYTES", day_bars_size)
    monkeypatch.setattr(BundleDataSource, "TICK_DAY_CACHE_SIZE", 1)
    source = installed_source(universe_bundle, make_env)
    instruments = [ins(source, order_book_id) for order_book_id in UNIVERSE]
    first_day = weakref.ref(source._day_minutes(STOCK, number(DAYS[0]))[0])
    together = {order_book_id: [] for order_book_id in UNIVERSE}
    for day in DAYS:
        for time in TIMES:
            for instrument in instruments:
                together[instrument.order_book_id] += [
                    (name, comparable(ask(source, instrument, at(day, *time)))) for name, ask in QUESTIONS.items()]
            assert source._minutes_bytes <= 2 * day_size
            assert source._day_bars_bytes <= day_bars_size and len(source._tick_days) <= 1
    assert together == alone
    assert first_day() is None  # evicted days are let go


def minute_dtype(bundle):
    with h5py.File(bundle / "minbar" / "XSHE" / f"{STOCK}.h5", "r") as f:
        return f["data"].dtype.names


def test_a_day_bar_kept_is_the_one_built_from_the_minutes(make_env, bundle):
    """The complete day bar and its previous close, kept after their minutes are gone, are what
    the minutes gave; a day bar so far is still built from the minutes up to `dt`."""
    source = installed_source(bundle, make_env)
    stock = ins(source, STOCK)
    whole = source.get_bar(stock, at(DAYS[1], 15, 0), "1d").tolist()
    source._minutes.clear()
    source._minutes_bytes = 0
    assert source.get_bar(stock, at(DAYS[1], 15, 30), "1d").tolist() == whole
    so_far = source.get_bar(stock, at(DAYS[1], 10, 0), "1d")
    assert so_far["close"] == pytest.approx(11.029) and so_far["prev_close"] == whole[-1]
    assert source.history_bars(stock, 1, "1d", None, datetime.datetime(2024, 1, 5, 10, 0),
                               include_now=True).tolist() == [so_far.tolist()]


# Sixty weekdays; a stock on all of them, one suspended for five and one listed late, and a
# future whose trading day opens with a night session on the evening before.
LONG = np.busday_offset("2023-10-02", np.arange(60), roll="forward").astype(object)
LONG_DAYS = {STOCK: list(LONG), OTHER: list(LONG[10:25]) + list(LONG[30:]), LISTED: list(LONG[45:]),
             FUTURE: list(LONG)}


def night_and_day_minutes(day):
    before = LONG[list(LONG).index(day) - 1] if day != LONG[0] else day - datetime.timedelta(days=1)
    minutes = future_minutes(DAYS[1])  # 21:01-23:00 of the evening before, then the day's sessions
    return [datetime.datetime.combine(before if k < 120 else day, m.time()) for k, m in enumerate(minutes)]


@pytest.fixture
def long_history_bundle(tmp_path):
    stocks_and_a_future(tmp_path, [STOCK, OTHER, LISTED], LONG)
    for k, (order_book_id, days) in enumerate(LONG_DAYS.items()):
        exchange, minutes = ("XSGE", night_and_day_minutes) if order_book_id == FUTURE else ("XSHE", stock_minutes)
        minute_file(tmp_path / "minbar" / exchange / f"{order_book_id}.h5", days, minutes, base=10 + 100 * k)
    return tmp_path


LONG_QUESTIONS = {
    "history-1d": lambda s, i, dt: s.history_bars(i, 30, "1d", None, dt),
    "history-1d-now": lambda s, i, dt: s.history_bars(i, 12, "1d", None, dt, include_now=True),
    "history-1m": lambda s, i, dt: s.history_bars(i, 600, "1m", None, dt),
    "get_bar-1d": lambda s, i, dt: s.get_bar(i, dt, "1d"),
}
DAY_BAR_BYTES = DAY_BAR_DTYPE.itemsize + 8


def exactly(answer):
    """An answer as its layout and bytes: equal answers to the bit."""
    return None if answer is None else (answer.dtype.descr, answer.tobytes())


def plain_day_history(source, order_book_id, count, dt):
    """Complete day bars at the close, one day at a time from the store: the previous close is
    the close of the last day with bars before."""
    store, rows, close = source._min_bar_store, [], np.nan
    for day in LONG_DAYS[order_book_id]:
        if day > dt.date():
            break
        bars = store.get_minute_bar(order_book_id, number(day), None)
        rows.append((number(day) * 1000000, bars["open"][0], bars["close"][-1], bars["high"].max(),
                     bars["low"].min(), bars["volume"].sum(), bars["total_turnover"].sum(), bars["limit_up"][0],
                     bars["limit_down"][0], close))
        close = bars["close"][-1]
    return comparable(np.array(rows[-count:], DAY_BAR_DTYPE))


# (day bars' bytes, days of minutes' bytes): below one history of each, and about half the
# run's day bars with two days of minutes, where whole histories stay kept.
@pytest.mark.parametrize("day_bars_bytes, minute_days", [
    (10 * DAY_BAR_BYTES + 512, 1),
    (70 * DAY_BAR_BYTES + 2 * 512, 2),
], ids=["below-one-history", "half-the-run"])
def test_histories_larger_than_every_bound_are_answered_as_without_bounds(
        long_history_bundle, make_env, monkeypatch, day_bars_bytes, minute_days):
    """A daily and a minute run's questions over the last twelve days, each instrument's
    histories longer than what the bounds hold: every answer equals an unbounded source's, and
    the day histories at the close those built one day at a time."""
    def run(source):
        answers, instruments = [], [ins(source, i) for i in LONG_DAYS]
        for day in LONG[-12:]:
            for time in ((10, 0), (15, 0)):
                for instrument in instruments:
                    answers += [(instrument.order_book_id, day, time, name,
                                 exactly(ask(source, instrument, at(day, *time))))
                                for name, ask in LONG_QUESTIONS.items()]
                assert source._day_bars_bytes <= source.DAY_BAR_CACHE_BYTES
                assert source._minutes_bytes <= source.MINUTE_CACHE_BYTES
        return answers

    monkeypatch.setattr(BundleDataSource, "DAY_BAR_CACHE_BYTES", 1 << 40)
    monkeypatch.setattr(BundleDataSource, "MINUTE_CACHE_BYTES", 1 << 40)
    unbounded = installed_source(long_history_bundle, make_env)
    expected = run(unbounded)
    for order_book_id in LONG_DAYS:
        dt = at(LONG[-1], 15, 0)
        answer = unbounded.history_bars(ins(unbounded, order_book_id), 30, "1d", None, dt)
        assert comparable(answer) == plain_day_history(unbounded, order_book_id, 30, dt)

    day_size = _minutes_size_of(unbounded, STOCK)
    monkeypatch.setattr(BundleDataSource, "DAY_BAR_CACHE_BYTES", day_bars_bytes)
    monkeypatch.setattr(BundleDataSource, "MINUTE_CACHE_BYTES", minute_days * day_size)
    bounded = installed_source(long_history_bundle, make_env)
    assert run(bounded) == expected
    longest = max(len(days.bars) for days in bounded._kept_days.values())
    assert longest >= (30 if minute_days == 2 else 1)


def _minutes_size_of(source, order_book_id):
    key = next(key for key in source._minutes.keys() if key[0] == order_book_id)
    return bundle_source._minutes_size(source._minutes[key])


@pytest.mark.parametrize("ask, days_read", [
    (lambda s, i: s.history_bars(i, 30, "1d", None, at(LONG[-1], 15, 0)), 31),  # and the close before
    (lambda s, i: s.history_bars(i, 20, "1d", None, at(LONG[-1], 10, 0), include_now=True), 21),
    (lambda s, i: s.history_bars(i, 600, "1m", None, at(LONG[-1], 10, 0)), 4),  # 30 minutes, 240, 240, 90
], ids=["day-history", "day-history-include-now", "minute-history"])
def test_a_cold_history_is_one_read_of_its_days(long_history_bundle, make_env, ask, days_read):
    source = installed_source(long_history_bundle, make_env)
    store = source._min_bar_store = Counting(source._min_bar_store, "get_minute_bar", "get_minute_bars")
    ask(source, ins(source, STOCK))
    assert store.calls == [(STOCK, number(LONG[-days_read]), number(LONG[-1]), None)]


def test_a_daily_run_above_the_bound_reads_only_what_does_not_fit(long_history_bundle, make_env, monkeypatch):
    """Four instruments asked in the same order every day, room for two of their histories: the
    two kept are read for their new day only, the others read whole; least recently used
    eviction would read all four whole every day."""
    monkeypatch.setattr(BundleDataSource, "DAY_BAR_CACHE_BYTES", 2 * (31 * DAY_BAR_BYTES + 512))
    source = installed_source(long_history_bundle, make_env)
    store = source._min_bar_store = Counting(source._min_bar_store, "get_minute_bar", "get_minute_bars")
    instruments = [ins(source, i) for i in (STOCK, OTHER, FUTURE, LISTED)]
    for k, day in enumerate(LONG[-6:]):
        store.calls.clear()
        for instrument in instruments:
            assert len(source.history_bars(instrument, 30, "1d", None, at(day, 15, 0))) == \
                min(30, sum(d <= day for d in LONG_DAYS[instrument.order_book_id]))
        read_whole = sorted(order_book_id for order_book_id, *dates in store.calls if len(dates) == 3)
        # Each day after the first, the two kept first read only their new day.
        assert read_whole == sorted(LONG_DAYS if k == 0 else [FUTURE, LISTED])
        assert list(source._kept_days) == [STOCK, OTHER]


def test_instruments_no_longer_asked_make_room_from_the_next_trading_date_on(long_history_bundle, make_env,
                                                                          monkeypatch):
    """A universe that changes: the instruments kept stay while they were asked on the trading
    date before, then give their room to those asked now."""
    monkeypatch.setattr(BundleDataSource, "DAY_BAR_CACHE_BYTES", 2 * (31 * DAY_BAR_BYTES + 512))
    source = installed_source(long_history_bundle, make_env)
    kept = []
    for day, universe in zip(LONG[-3:], [(STOCK, OTHER), (FUTURE, OTHER), (FUTURE, OTHER)]):
        for order_book_id in universe:
            source.history_bars(ins(source, order_book_id), 30, "1d", None, at(day, 15, 0))
        kept.append(sorted(source._kept_days))
    assert kept == [sorted([STOCK, OTHER]), sorted([STOCK, OTHER]), sorted([FUTURE, OTHER])]


@pytest.mark.parametrize("ask", [
    lambda s, i: s.history_bars(i, 10, "1d", None, at(LONG[-1], 15, 0)),
    lambda s, i: s.history_bars(i, 10, "1d", None, at(LONG[-1], 10, 0), include_now=True),
    lambda s, i: s.history_bars(i, 600, "1m", None, at(LONG[-1], 15, 0)),
    lambda s, i: s.get_bar(i, at(LONG[-1], 15, 0), "1d"),
], ids=["day-history", "day-history-include-now", "minute-history", "get_bar-1d"])
def test_an_index_day_without_rows_is_a_day_without_bars(tmp_path, make_env, ask):
    """The index's last day, whose rows only a read tells, listed without any: answered as a
    file that does not list it."""
    answers = []
    for listed in (False, True):
        root = tmp_path / str(listed)
        os.makedirs(root)
        stocks_and_a_future(root, [STOCK], LONG)
        path = root / "minbar" / "XSHE" / f"{STOCK}.h5"
        minute_file(path, list(LONG[-6:-1]))
        if listed:
            with h5py.File(path, "a") as f:
                index = np.append(f["index"][()], np.array([(number(LONG[-1]), len(f["data"]))], f["index"].dtype))
                del f["index"]
                f.create_dataset("index", data=index)
        source = installed_source(root, make_env)
        answers.append(exactly(ask(source, ins(source, STOCK))))
    assert answers[0] == answers[1]


def test_an_index_line_number_going_back_leaves_out_the_days_it_cannot_tell(tmp_path, make_env):
    """A malformed index whose last line number goes back tells the rows of neither that day nor
    the day before it: both are left out, the others answered from their own rows."""
    stocks_and_a_future(tmp_path, [STOCK], LONG)
    path = tmp_path / "minbar" / "XSHE" / f"{STOCK}.h5"
    minute_file(path, list(LONG[-6:-1]))
    with h5py.File(path, "a") as f:
        index = np.append(f["index"][()], np.array([(number(LONG[-1]), 0)], f["index"].dtype))
        del f["index"]
        f.create_dataset("index", data=index)
    source = installed_source(tmp_path, make_env)
    stock = ins(source, STOCK)
    days = source.history_bars(stock, 10, "1d", None, at(LONG[-1], 15, 0))
    assert (days["datetime"] // 1000000).tolist() == [number(d) for d in LONG[-6:-2]]
    assert source.get_bar(stock, at(LONG[-1], 15, 0), "1d") is None
    assert source.get_bar(stock, at(LONG[-2], 15, 0), "1d") is None
    minutes = source.history_bars(stock, 1000, "1m", None, at(LONG[-1], 15, 0))
    assert sorted(set((minutes["datetime"] // 1000000).tolist())) == [number(d) for d in LONG[-6:-2]]


# ---- sources one after another: one minute-bar store per folder ----

SWEPT = (STOCK, HALTED, FUTURE)


def backtest(source):
    """A short backtest's bar questions of the instruments of SWEPT."""
    answers = []
    for order_book_id in SWEPT:
        instrument = ins(source, order_book_id)
        answers.append(exactly(source.history_bars(instrument, 3, "1d", None, at(DAYS[2], 15, 0))))
        answers.append(exactly(source.get_bar(instrument, at(DAYS[2], 10, 0), "1m")))
    return answers


def test_a_sweep_of_backtests_keeps_one_store_and_its_indexes_once(wide_bundle, make_env):
    """Backtests one after another over one bundle, each source let go before the next is
    built: they read through one minute-bar store, whose memo of indexes (kept for the process,
    keyed by the store) holds each instrument's once, not once a backtest."""
    memo = H5MinBarStore._get_index
    stores, memo_sizes, answers = [], [], []
    for _ in range(4):
        source = installed_source(wide_bundle, make_env)
        answers.append(backtest(source))
        stores.append(source._min_bar_store)
        memo_sizes.append(memo.cache_info().currsize)
        del source
        gc.collect()
    assert all(store is stores[0] for store in stores)
    assert memo_sizes == memo_sizes[:1] * 4
    assert answers == answers[:1] * 4


def add_file(bundle):
    minute_file(bundle / "minbar" / "XSHE" / f"{LISTED}.h5", DAYS[1:], base=30)


def rewrite_asked(bundle):
    """STOCK's file written again without its last day."""
    minute_file(bundle / "minbar" / "XSHE" / f"{STOCK}.h5", DAYS[:2], base=40)


def replace_asked(bundle):
    """STOCK's file replaced by another one of other prices."""
    path = bundle / "minbar" / "XSHE" / f"{STOCK}.h5"
    minute_file(str(path) + ".new", DAYS, base=50)
    os.replace(str(path) + ".new", path)


def remove_asked(bundle):
    os.remove(bundle / "minbar" / "XSHE" / f"{STOCK}.h5")


def rewrite_not_asked(bundle):
    minute_file(bundle / "minbar" / "XSHE" / f"{OTHER}.h5", DAYS, base=60)


@pytest.mark.parametrize("change, shared", [
    (lambda bundle: None, True),
    (rewrite_not_asked, True),
    (add_file, False),
    (rewrite_asked, False),
    (replace_asked, False),
    (remove_asked, False),
], ids=["nothing", "a-file-not-read-rewritten", "a-file-added", "a-file-read-rewritten", "a-file-read-replaced",
        "a-file-read-removed"])
def test_a_source_built_after_the_folder_changed_sees_it_as_it_stands(wide_bundle, make_env, change, shared):
    """Between two backtests the minute-bar folder changes: the second answers as a store built
    then would, sharing the first's store only while that one answers so."""
    minute_file(wide_bundle / "minbar" / "XSHE" / f"{OTHER}.h5", DAYS, base=70)
    first = installed_source(wide_bundle, make_env)
    backtest(first)
    change(wide_bundle)
    second = installed_source(wide_bundle, make_env)
    assert (second._min_bar_store is first._min_bar_store) == shared
    fresh = H5MinBarStore(str(wide_bundle / "minbar"))
    for order_book_id in (STOCK, OTHER, LISTED):
        for day in DAYS:
            minutes = second._day_minutes(order_book_id, number(day))
            assert exactly(minutes and minutes[0]) == exactly(fresh.get_minute_bar(order_book_id, number(day), None))


def test_each_minute_bar_folder_has_a_store_of_its_own(tmp_path, make_env):
    """Backtests over two bundles in turn: a store for each folder, each answering its own."""
    roots = [tmp_path / "a", tmp_path / "b"]
    for k, root in enumerate(roots):
        os.makedirs(root)
        stocks_and_a_future(root, [STOCK], DAYS)
        minute_file(root / "minbar" / "XSHE" / f"{STOCK}.h5", DAYS, base=10 + 10 * k)
    stores, closes = {}, {}
    for root in roots * 3:
        source = installed_source(root, make_env)
        stores.setdefault(root, []).append(source._min_bar_store)
        closes.setdefault(root, set()).add(
            float(source.get_bar(ins(source, STOCK), at(DAYS[0], 15, 0), "1d")["close"]))
    assert all(all(store is found[0] for store in found) for found in stores.values())
    assert stores[roots[0]][0] is not stores[roots[1]][0]
    assert closes == {roots[0]: {10.239}, roots[1]: {20.239}}


def test_sources_built_in_threads_share_one_store(wide_bundle, make_env, tmp_path_factory):
    copy = tmp_path_factory.mktemp("copy") / "bundle"
    shutil.copytree(wide_bundle, copy)
    expected = backtest(installed_source(copy, make_env))
    built, start = [], threading.Barrier(8)

    def build():
        start.wait(timeout=30)
        source = BundleDataSource(str(wide_bundle), str(wide_bundle / "minbar"), str(wide_bundle / "ticks"))
        built.append((source._min_bar_store, backtest(source)))

    threads = [threading.Thread(target=build) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    assert len(built) == 8
    assert all(store is built[0][0] and answers == expected for store, answers in built)


def test_a_folder_whose_store_read_nothing_is_not_kept(tmp_path, make_env):
    """Only a store its memos may hold outlives its sources: a backtest over a folder that asked
    no minute bar leaves nothing of it behind."""
    stocks_and_a_future(tmp_path, [STOCK], DAYS)
    minute_file(tmp_path / "minbar" / "XSHE" / f"{STOCK}.h5", DAYS)
    source = installed_source(tmp_path, make_env)
    assert ins(source, STOCK) is not None
    store = weakref.ref(source._min_bar_store)
    make_env()  # the next run's environment: the engine lets the source go
    del source
    gc.collect()
    assert store() is None


# ---- the bounds ----

BYTES = "a whole number of bytes, 0 or more"
TICK_DAYS = "a whole number of tick days from 1 to"


@pytest.mark.parametrize("name, value, error, takes", [
    ("DAY_BAR_CACHE_BYTES", None, TypeError, BYTES),
    ("DAY_BAR_CACHE_BYTES", "100000", TypeError, BYTES),
    ("DAY_BAR_CACHE_BYTES", 1e8, TypeError, BYTES),
    ("DAY_BAR_CACHE_BYTES", True, TypeError, BYTES),
    ("DAY_BAR_CACHE_BYTES", -1, ValueError, BYTES),
    ("MINUTE_CACHE_BYTES", None, TypeError, BYTES),
    ("MINUTE_CACHE_BYTES", 2.5, TypeError, BYTES),
    ("MINUTE_CACHE_BYTES", np.float64(4096), TypeError, BYTES),
    ("MINUTE_CACHE_BYTES", False, TypeError, BYTES),
    ("MINUTE_CACHE_BYTES", -(1 << 20), ValueError, BYTES),
    ("TICK_DAY_CACHE_SIZE", 0, ValueError, TICK_DAYS),
    ("TICK_DAY_CACHE_SIZE", -3, ValueError, TICK_DAYS),
    ("TICK_DAY_CACHE_SIZE", 1 << 63, ValueError, TICK_DAYS),
    ("TICK_DAY_CACHE_SIZE", 128.0, TypeError, TICK_DAYS),
    ("TICK_DAY_CACHE_SIZE", "128", TypeError, TICK_DAYS),
    ("TICK_DAY_CACHE_SIZE", True, TypeError, TICK_DAYS),
    ("TICK_DAY_CACHE_SIZE", None, TypeError, TICK_DAYS),
])
def test_a_bound_of_the_wrong_kind_is_refused_when_the_source_is_built(bundle, make_env, monkeypatch, name,
                                                                      value, error, takes):
    monkeypatch.setattr(BundleDataSource, name, value)
    with pytest.raises(error) as raised:
        installed_source(bundle, make_env)
    assert str(raised.value).startswith(f"BundleDataSource.{name} takes {takes}")
    assert str(raised.value).endswith(f", not {value!r}")


@pytest.mark.parametrize("name, value", [
    ("DAY_BAR_CACHE_BYTES", 0), ("DAY_BAR_CACHE_BYTES", np.int64(4096)), ("MINUTE_CACHE_BYTES", 0),
    ("MINUTE_CACHE_BYTES", np.uint32(1 << 20)), ("TICK_DAY_CACHE_SIZE", 1), ("TICK_DAY_CACHE_SIZE", np.int16(2)),
])
def test_a_bound_of_any_whole_number_type_is_taken(bundle, make_env, monkeypatch, name, value):
    def answers(source):
        stock = ins(source, STOCK)
        return [comparable(ask(source, stock, at(day, 15, 0))) for day in DAYS for ask in QUESTIONS.values()]

    expected = answers(installed_source(bundle, make_env))
    monkeypatch.setattr(BundleDataSource, name, value)
    assert answers(installed_source(bundle, make_env)) == expected

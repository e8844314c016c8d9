"""AlgoStore: per-day VWAP, TWAP and volume of a clock-minute window over real minute-bar files,
cached in real HDF5 files shared by real processes."""

import logging
import multiprocessing
import os
import signal
from pathlib import Path

import filelock
import h5py
import numpy as np
import pytest
from algo_bundle import day_bars, trading_days, write_minute_file
from h5_recording import opened  # noqa: F401  (fixture)
from vantor.model.instrument import Instrument

import algo_workers
from vantor_mod_orbisto_data.data_sources.local_stores import AlgoStore

STOCK = "000001.XSHE"
PROGRESS = "正在计算算法单数据，请稍后（{}）."
IN_USE = "算法单文件更新失败，请检查文件是否被占用: "
MISSING = "算法单异常：分钟线数据不存在，请更新数据 zentik update-data --minbar {}"
WAIT = 60
SPAWN = multiprocessing.get_context("spawn")


def instrument(order_book_id=STOCK, multiplier=1.0):
    return Instrument({"order_book_id": order_book_id, "type": "CS",
                       "contract_multiplier": multiplier})


def expected_bars(days, start, end, multiplier=1.0):
    """The algo bars computed the plain way, one day at a time."""
    rows = []
    for date in sorted(days):
        bars = days[date]
        clock = bars["datetime"] % 1000000
        window = bars[(clock >= start * 100) & (clock <= end * 100)]
        if not len(window):
            rows.append((date, np.nan, np.nan, 0))
            continue
        high = window["high"]
        if (high == window["low"]).all() and len(np.unique(high)) == 1:
            vwap = high[0]
        else:
            volume = np.nansum(window["volume"])
            vwap = (np.nansum(window["total_turnover"]) / volume if volume else 0) / multiplier
        rows.append((date, vwap, np.nanmean(window["close"]), int(np.nansum(window["volume"]))))
    return np.array(rows, dtype=np.dtype(list(AlgoStore.DTYPES.items())))


def assert_bars(actual, expected):
    assert actual.dtype == expected.dtype
    np.testing.assert_array_equal(actual["date"], expected["date"])
    np.testing.assert_array_equal(actual["volume"], expected["volume"])
    for name in ("VWAP", "TWAP"):
        np.testing.assert_allclose(actual[name], expected[name], rtol=1e-12, equal_nan=True)


def progress_lines(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == "vantor.user_system_log" and r.getMessage().startswith("正在计算")]


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == "vantor.user_system_log" and r.levelno == logging.WARNING]


@pytest.fixture(autouse=True)
def fresh_memo():
    AlgoStore.get_bars.cache_clear()
    yield
    AlgoStore.get_bars.cache_clear()


class Bundle:
    """A minute-bar folder and a cache folder in a tmp folder; `store()` builds a new store
    (new file map, memo cleared) as a new process would."""

    def __init__(self, root):
        self.root = root
        self.minute_dir = root / "minbar"
        self.cache_dir = root / "algo"
        self.minute_dir.mkdir()

    def write(self, days, order_book_id=STOCK, sub=""):
        return write_minute_file(self.minute_dir / sub / f"{order_book_id}.h5", days)

    def store(self, **kwargs):
        AlgoStore.get_bars.cache_clear()
        return AlgoStore(str(self.cache_dir), str(self.minute_dir), **kwargs)

    def cache_file(self, start=931, end=1000):
        return self.cache_dir / f"algo_{start}_{end}.h5"

    def spawn(self, target, *args):
        """A child process given the two folders first."""
        return self.spawn_plain(target, str(self.cache_dir), str(self.minute_dir), *args)

    @staticmethod
    def spawn_plain(target, *args):
        process = SPAWN.Process(target=target, args=args, daemon=True)
        process.start()
        return process


@pytest.fixture
def bundle(tmp_path):
    return Bundle(tmp_path)


def stock_days(count, first=20240102):
    return {d: day_bars(d) for d in trading_days(count, first)}


# ---- building, reading, the memo ----

def test_first_request_builds_the_window_and_files_it_per_instrument(bundle, caplog):
    days = stock_days(6)
    # A day whose bars all lie outside the window gets NaN, NaN and 0.
    days[20240104] = day_bars(20240104, clock=[130100, 140000, 150000])
    bundle.write(days)
    other = stock_days(3, 20240301)
    bundle.write(other, "600000.XSHG")
    store = bundle.store()

    bars = store.get_bars(instrument(), 931, 1000)
    other_bars = store.get_bars(instrument("600000.XSHG"), 931, 1000)

    assert_bars(bars, expected_bars(days, 931, 1000))
    assert_bars(other_bars, expected_bars(other, 931, 1000))
    assert np.isnan(bars[2]["VWAP"]) and np.isnan(bars[2]["TWAP"]) and bars[2]["volume"] == 0
    assert progress_lines(caplog) == [PROGRESS.format(STOCK), PROGRESS.format("600000.XSHG")]
    with h5py.File(bundle.cache_file(), "r") as f:
        assert sorted(f) == ["000001.XSHE", "600000.XSHG"]
        dataset = f[STOCK]
        assert dataset.compression == "gzip" and dataset.compression_opts == 9
        assert not dataset.shuffle and dataset.chunks is not None and dataset.maxshape == (None,)
    assert os.path.exists(str(bundle.cache_file()) + ".lock")
    assert not os.path.exists(str(bundle.cache_file()) + ".writing")


def test_current_cache_is_only_read(bundle, caplog):
    bundle.write(stock_days(4))
    first = bundle.store().get_bars(instrument(), 931, 1000)
    before = bundle.cache_file().read_bytes()
    caplog.clear()

    again = bundle.store().get_bars(instrument(), 931, 1000)

    assert progress_lines(caplog) == []
    assert bundle.cache_file().read_bytes() == before
    assert again is not first
    assert_bars(again, first)


@pytest.mark.parametrize("cache", ["built", "current"])
def test_the_cache_is_read_through_the_engine_s_h5_file(bundle, opened, cache):
    bundle.write(stock_days(3))
    if cache == "current":
        bundle.store().get_bars(instrument(), 931, 1000)
        opened.calls.clear()

    bars = bundle.store().get_bars(instrument(), 931, 1000)

    assert len(bars) == 3
    assert (str(bundle.cache_file()), (), {"mode": "r"}) in opened.calls


def test_memo_answers_the_same_array_without_files(bundle):
    bundle.write(stock_days(3))
    store = bundle.store()
    bars = store.get_bars(instrument(), 931, 1000)
    os.remove(bundle.minute_dir / f"{STOCK}.h5")
    os.remove(bundle.cache_file())

    assert store.get_bars(instrument(), 931, 1000) is bars
    AlgoStore.get_bars.cache_clear()
    with pytest.raises(RuntimeError, match="zentik update-data"):
        store.get_bars(instrument(), 931, 1000)


def test_new_days_are_appended_behind_untouched_rows(bundle, caplog, monkeypatch):
    days = stock_days(7)
    bundle.write({d: days[d] for d in list(days)[:5]})
    first = bundle.store().get_bars(instrument(), 931, 1000)
    bundle.write(days)
    appended = []
    append = AlgoStore._append
    monkeypatch.setattr(AlgoStore, "_append", staticmethod(
        lambda origin, new: (appended.append(new.copy()), append(origin, new))))
    caplog.clear()

    bars = bundle.store().get_bars(instrument(), 931, 1000)

    assert [len(a) for a in appended] == [2]
    assert list(appended[0]["date"]) == list(days)[5:]
    assert bars[:5].tobytes() == first.tobytes()
    assert_bars(bars, expected_bars(days, 931, 1000))
    assert progress_lines(caplog) == [PROGRESS.format(STOCK)]


def day_set(*dates):
    return {d: day_bars(d) for d in dates}


# Minute days at the first request, then at the second. Each change must lead to a rebuild from
# the first minute day, whatever the counts say.
CHANGED_DAYS = {
    "day inserted": ([20240102, 20240104, 20240108], [20240102, 20240103, 20240104, 20240108]),
    "day removed": ([20240102, 20240103, 20240104, 20240108], [20240102, 20240104, 20240108]),
    "day replaced, same count": ([20240102, 20240104, 20240108, 20240110],
                                 [20240102, 20240104, 20240109, 20240110]),
    "cached last day no longer a minute day": ([20240102, 20240103, 20240105],
                                               [20240102, 20240103, 20240104, 20240108,
                                                20240109]),
    "cached last day after the last minute day": ([20240102, 20240103, 20240110],
                                                  [20240102, 20240103, 20240108]),
    "cache before the minute file": ([20230102, 20230103], [20240102, 20240103, 20240104]),
}


@pytest.mark.parametrize("before, after", CHANGED_DAYS.values(), ids=CHANGED_DAYS.keys())
def test_changed_minute_days_rebuild_the_dataset(bundle, caplog, before, after):
    bundle.write(day_set(*before))
    bundle.store().get_bars(instrument(), 931, 1000)
    days = day_set(*after)
    bundle.write(days)
    store = bundle.store()
    assert store._get_update_start_date(STOCK, 931, 1000) == after[0]
    caplog.clear()

    bars = store.get_bars(instrument(), 931, 1000)

    assert_bars(bars, expected_bars(days, 931, 1000))
    assert progress_lines(caplog) == [PROGRESS.format(STOCK)]
    assert bundle.store()._get_update_start_date(STOCK, 931, 1000) is None


def test_update_start_dates(bundle):
    days = trading_days(4)
    bundle.write(day_set(*days[:2]))
    store = bundle.store()
    assert store._get_update_start_date(STOCK, 931, 1000) == days[0]  # no cache file
    store.get_bars(instrument(), 931, 1000)
    assert store._get_update_start_date(STOCK, 931, 1000) is None
    assert store._get_update_start_date(STOCK, 931, 1000) is None
    bundle.write(day_set(*days))
    start = bundle.store()._get_update_start_date(STOCK, 931, 1000)
    assert start == days[2] and type(start) is int
    bundle.write(day_set(*days), "600000.XSHG")
    assert bundle.store()._get_update_start_date("600000.XSHG", 931, 1000) == days[0]  # no dataset


# ---- what a day's bar holds ----

def flat_day(day, price, volume):
    bars = day_bars(day, clock=[93100, 94500, 100000])
    bars["high"] = bars["low"] = bars["close"] = price
    bars["volume"] = volume
    bars["total_turnover"] = 0.0
    return bars


@pytest.mark.parametrize("volume, multiplier", [(0.0, 1.0), (0.0, 10.0), (300.0, 10.0)])
def test_flat_day_answers_its_price(bundle, volume, multiplier):
    bundle.write({20240102: flat_day(20240102, 3512.0, volume)})
    bars = bundle.store().get_bars(instrument(multiplier=multiplier), 931, 1000)
    assert bars["VWAP"][0] == 3512.0
    assert bars["TWAP"][0] == 3512.0
    assert bars["volume"][0] == 3 * volume


def test_vwap_divides_by_the_contract_multiplier(bundle):
    days = stock_days(2)
    bundle.write(days)
    bars = bundle.store().get_bars(instrument(multiplier=10), 931, 1000)
    assert_bars(bars, expected_bars(days, 931, 1000, multiplier=10))


@pytest.mark.parametrize("volume", [0.0, 300.0], ids=["without volume", "with volume"])
def test_a_moving_day_goes_through_safe_div(bundle, monkeypatch, volume):
    bars = day_bars(20240102, clock=[93100, 94500])
    bars["volume"] = volume
    bundle.write({20240102: bars})
    calls = []
    monkeypatch.setattr("vantor.utils.safe_div", lambda a, b: calls.append((a, b)) or -5.0)
    result = bundle.store().get_bars(instrument(multiplier=2), 931, 1000)
    assert calls == [(float(bars["total_turnover"].sum()), 2 * volume)]
    assert result["VWAP"][0] == -2.5 and result["volume"][0] == 2 * volume


def test_missing_values_are_skipped(bundle):
    bars = day_bars(20240102, clock=[93100, 93200, 93300])
    bars["close"][1] = np.nan
    bars["volume"][2] = np.nan
    bars["total_turnover"][2] = np.nan
    bundle.write({20240102: bars})
    result = bundle.store().get_bars(instrument(), 931, 1000)
    assert result["TWAP"][0] == pytest.approx((bars["close"][0] + bars["close"][2]) / 2)
    assert result["volume"][0] == int(bars["volume"][:2].sum())
    assert result["VWAP"][0] == pytest.approx(bars["total_turnover"][:2].sum() / bars["volume"][:2].sum())


def test_window_bounds(bundle):
    clock = [93059, 93100, 94500, 100000, 100030, 100100]
    bars = day_bars(20240102, clock=clock)
    bundle.write({20240102: bars})
    result = bundle.store().get_bars(instrument(), 931, 1000)
    inside = bars[1:4]
    assert result["volume"][0] == int(inside["volume"].sum())
    assert result["TWAP"][0] == pytest.approx(inside["close"].mean())


def test_window_that_starts_after_its_end_selects_nothing(bundle):
    bundle.write(stock_days(2))
    with pytest.raises(OSError, match=IN_USE) as raised:
        bundle.store().get_bars(instrument(), 1000, 931)
    assert isinstance(raised.value.__cause__, FileNotFoundError)
    assert not bundle.cache_file(1000, 931).exists()


def test_instrument_without_window_bars_in_an_existing_file_is_a_key_error(bundle):
    bundle.write(stock_days(2))
    bundle.write({20240102: day_bars(20240102, clock=[140000])}, "600000.XSHG")
    store = bundle.store()
    store.get_bars(instrument(), 931, 1000)
    with pytest.raises(KeyError):
        store.get_bars(instrument("600000.XSHG"), 931, 1000)


def test_night_bar_counts_for_its_trading_day(bundle):
    night = day_bars(20240103, clock=[213000], calendar_day=20240102)
    day = day_bars(20240103, clock=[93100, 95900], seed=7)
    bundle.write({20240103: np.concatenate([night, day])})
    store = bundle.store()
    evening = store.get_bars(instrument(), 2101, 2300)
    morning = store.get_bars(instrument(), 931, 1000)
    assert evening["date"][0] == 20240103 and evening["volume"][0] == int(night["volume"][0])
    assert evening["TWAP"][0] == night["close"][0]
    assert morning["volume"][0] == int(day["volume"].sum())


# ---- the file map and missing files ----

def test_last_file_found_wins_and_sample_files_never_match(bundle):
    bundle.write(day_set(20240102))
    deeper = day_set(20240102, 20240103)
    bundle.write(deeper, sub="sub/deeper")
    bundle.write(day_set(20240102), "600000.XSHG-sample")
    (bundle.minute_dir / ".hidden.h5").write_bytes(b"")
    store = bundle.store()
    assert store._file_map == {STOCK: str(bundle.minute_dir / "sub" / "deeper" / f"{STOCK}.h5"),
                               "600000.XSHG-sample": str(bundle.minute_dir / "600000.XSHG-sample.h5")}
    assert_bars(store.get_bars(instrument(), 931, 1000), expected_bars(deeper, 931, 1000))
    with pytest.raises(RuntimeError) as raised:
        store.get_bars(instrument("600000.XSHG"), 931, 1000)
    assert str(raised.value) == MISSING.format("600000.XSHG")


@pytest.mark.parametrize("folder, sibling", [("min[1]", None), ("min*", "minute"), ("min?", "minx")])
def test_a_minute_folder_named_like_a_pattern_is_searched_as_it_is(tmp_path, folder, sibling):
    days = day_set(20240102)
    path = write_minute_file(tmp_path / folder / "sub" / f"{STOCK}.h5", days)
    if sibling:  # a folder the name would match as a pattern: never searched
        write_minute_file(tmp_path / sibling / "600000.XSHG.h5", days)
    store = AlgoStore(str(tmp_path / "algo"), str(tmp_path / folder))
    assert store._file_map == {STOCK: str(path)}
    assert_bars(store.get_bars(instrument(), 931, 1000), expected_bars(days, 931, 1000))


def test_minute_file_gone_after_construction_raises_before_locking(bundle):
    bundle.write(stock_days(1))
    store = bundle.store()
    os.remove(bundle.minute_dir / f"{STOCK}.h5")
    with pytest.raises(RuntimeError) as raised:
        store.get_bars(instrument(), 931, 1000)
    assert str(raised.value) == MISSING.format(STOCK)
    assert not bundle.cache_dir.joinpath("algo_931_1000.h5.lock").exists()


def test_construction(tmp_path):
    store = AlgoStore(str(tmp_path / "a" / "b"), str(tmp_path / "absent"))
    assert (tmp_path / "a" / "b").is_dir() and store._file_map == {} and store._lock_timeout == 300
    assert store._get_algo_file_path(931, 1000) == str(tmp_path / "a" / "b" / "algo_931_1000.h5")
    assert AlgoStore.DTYPES == {"date": "<u4", "VWAP": "<f8", "TWAP": "<f8", "volume": "<u8"}
    (tmp_path / "file").write_text("")
    with pytest.raises(FileExistsError):
        AlgoStore(str(tmp_path / "file"), str(tmp_path))


# ---- the parts on their own ----

def test_calc_vwap_of_a_table(bundle):
    import pandas as pd

    store = bundle.store()
    table = pd.DataFrame({"high": [10.0, 11.0], "low": [9.0, 10.0],
                          "total_turnover": [1000.0, 3000.0], "volume": [100, 300]})
    assert store._calc_vwap(table, 2) == pytest.approx(5.0)
    flat = pd.DataFrame({"high": [7.0, 7.0], "low": [7.0, 7.0], "total_turnover": [0.0, 0.0],
                         "volume": [0, 0]})
    assert store._calc_vwap(flat, 10) == 7.0
    assert store._calc_vwap(flat.iloc[:0], 1) == 0.0


def test_append_grows_a_dataset(tmp_path):
    dtype = np.dtype(list(AlgoStore.DTYPES.items()))
    old = np.array([(20240102, 1.0, 1.0, 5)], dtype=dtype)
    new = np.array([(20240103, 2.0, 2.0, 6), (20240104, 3.0, 3.0, 7)], dtype=dtype)
    with h5py.File(tmp_path / "f.h5", "w") as f:
        dataset = f.create_dataset("x", data=old, maxshape=(None,), chunks=True)
        AlgoStore._append(dataset, new)
        assert f["x"][()].tolist() == old.tolist() + new.tolist()


@pytest.mark.parametrize("start, error", [(20240103, None), (20240103.0, None),
                                          (np.int64(20240103), None), ("20240103", TypeError),
                                          (None, TypeError), (10 ** 400, OverflowError),
                                          (float("nan"), ValueError), (float("inf"), OverflowError)])
def test_update_start_date_must_be_a_number(bundle, start, error):
    days = stock_days(3)
    bundle.write(days)
    store = bundle.store()
    if error:
        with pytest.raises(error):
            store._update(instrument(), 931, 1000, start)
        assert not bundle.cache_file().exists()
        return
    store._update(instrument(), 931, 1000, start)
    with h5py.File(bundle.cache_file(), "r") as f:
        assert list(f[STOCK]["date"]) == [20240103, 20240104]


def test_update_of_an_instrument_without_file_does_nothing(bundle, caplog):
    assert bundle.store()._update(instrument(), 931, 1000, 20240102) is None
    assert progress_lines(caplog) == [] and not bundle.cache_file().exists()


def test_empty_minute_file_leaves_nothing_to_compute(bundle):
    bundle.write({})
    store = bundle.store()
    assert store._get_update_start_date(STOCK, 931, 1000) is None
    with pytest.raises(OSError, match=IN_USE):
        store.get_bars(instrument(), 931, 1000)


# ---- processes sharing the cache folder ----

def test_second_process_waits_then_only_reads(bundle):
    days = stock_days(5)
    bundle.write(days)
    in_update, go = SPAWN.Event(), SPAWN.Event()
    results = SPAWN.Queue()
    writer = bundle.spawn(algo_workers.paused_writer, STOCK, 931, 1000, in_update, go, results)
    try:
        assert in_update.wait(WAIT)
        reader = bundle.spawn(algo_workers.reader, STOCK, 931, 1000, results)
        try:
            assert results.get(timeout=WAIT) == ("asking", None)
            reader.join(1.0)
            assert reader.is_alive()  # held up by the writer's lock
        finally:
            go.set()
        answers = dict(results.get(timeout=WAIT) for _ in range(2))
        reader.join(WAIT)
    finally:
        go.set()
        writer.join(WAIT)
    reader_bars, reader_updates = answers["reader"]
    assert reader_updates == 0
    assert reader_bars == answers["writer"]
    assert_bars(np.array(reader_bars, dtype=np.dtype(list(AlgoStore.DTYPES.items()))),
                expected_bars(days, 931, 1000))


def test_lock_held_past_the_time_out_is_the_file_in_use_error(bundle):
    bundle.write(stock_days(2))
    bundle.cache_dir.mkdir()
    ready, release = SPAWN.Event(), SPAWN.Event()
    holder = bundle.spawn_plain(algo_workers.hold_lock, str(bundle.cache_file()) + ".lock",
                                ready, release)
    try:
        assert ready.wait(WAIT)
        with pytest.raises(OSError) as raised:
            bundle.store(lock_timeout=0).get_bars(instrument(), 931, 1000)
    finally:
        release.set()
        holder.join(WAIT)
    assert str(raised.value) == IN_USE + str(bundle.cache_file())
    assert isinstance(raised.value.__cause__, filelock.Timeout)
    assert not bundle.cache_file().exists()


def assert_refused_while_held(bundle, *mode):
    """get_bars of the 931-1000 window while another program holds its cache file open (h5py
    `mode`, default append): the in-use OSError chained to HDF5's lock error, and nothing set
    aside or marked in the folder."""
    ready, release = SPAWN.Event(), SPAWN.Event()
    holder = bundle.spawn_plain(algo_workers.hold_h5, str(bundle.cache_file()), ready, release, *mode)
    try:
        assert ready.wait(WAIT)
        with pytest.raises(OSError, match=IN_USE) as raised:
            bundle.store().get_bars(instrument(), 931, 1000)
    finally:
        release.set()
        holder.join(WAIT)
    assert "unable to lock file" in str(raised.value.__cause__).lower()
    assert sorted(p.name for p in bundle.cache_dir.iterdir()) == ["algo_931_1000.h5",
                                                                  "algo_931_1000.h5.lock"]


def test_cache_file_held_open_by_another_program_is_not_set_aside(bundle):
    bundle.write(stock_days(2))
    bundle.store().get_bars(instrument(), 931, 1000)
    assert_refused_while_held(bundle)
    # The lock file was let go: the next request succeeds.
    assert len(bundle.store().get_bars(instrument(), 931, 1000)) == 2


def test_write_refused_by_another_program_leaves_no_mark_and_sets_nothing_aside(bundle, caplog):
    days = stock_days(5)
    bundle.write({d: days[d] for d in list(days)[:3]})
    first = bundle.store().get_bars(instrument(), 931, 1000)
    bundle.write(days)
    # A reader elsewhere: the check still reads, but the cache file cannot be opened to write.
    assert_refused_while_held(bundle, "r")
    caplog.clear()

    bars = bundle.store().get_bars(instrument(), 931, 1000)

    assert_bars(bars, expected_bars(days, 931, 1000))
    assert bars[:3].tobytes() == first.tobytes()
    assert aside_files(bundle) == [] and warnings_of(caplog) == []


# ---- a writer that never finished ----

def aside_files(bundle):
    return sorted(p.name for p in bundle.cache_dir.iterdir() if ".broken." in p.name)


def test_writer_killed_mid_update_leaves_a_file_that_is_set_aside_and_rebuilt(bundle, caplog):
    days = stock_days(7)
    bundle.write({d: days[d] for d in list(days)[:5]})
    bundle.store().get_bars(instrument(), 931, 1000)
    bundle.write(days)
    in_write = SPAWN.Event()
    writer = bundle.spawn(algo_workers.killed_writer, STOCK, 931, 1000, in_write)
    try:
        assert in_write.wait(WAIT)
        assert os.path.exists(str(bundle.cache_file()) + ".writing")
    finally:
        os.kill(writer.pid, signal.SIGKILL)
        writer.join(WAIT)
    assert writer.exitcode == -signal.SIGKILL
    caplog.clear()

    bars = bundle.store().get_bars(instrument(), 931, 1000)

    assert_bars(bars, expected_bars(days, 931, 1000))
    assert aside_files(bundle) == ["algo_931_1000.h5.broken.1"]
    assert not os.path.exists(str(bundle.cache_file()) + ".writing")
    assert len(warnings_of(caplog)) == 1
    assert "algo_931_1000.h5.broken.1" in warnings_of(caplog)[0]


@pytest.mark.parametrize("damage", ["garbage", "truncated", "marked"])
def test_unusable_cache_file_is_set_aside_and_rebuilt(bundle, caplog, damage):
    days = stock_days(4)
    bundle.write(days)
    bundle.store().get_bars(instrument(), 931, 1000)
    bundle.store().get_bars(instrument(), 931, 1000)
    cache = bundle.cache_file()
    (bundle.cache_dir / "algo_931_1000.h5.broken.1").write_bytes(b"earlier")
    original = cache.read_bytes()
    if damage == "garbage":
        cache.write_bytes(b"not an HDF5 file" * 100)
    elif damage == "truncated":
        cache.write_bytes(original[:200])
    else:
        (bundle.cache_dir / "algo_931_1000.h5.writing").write_bytes(b"")
    damaged = cache.read_bytes()
    caplog.clear()

    bars = bundle.store().get_bars(instrument(), 931, 1000)

    assert_bars(bars, expected_bars(days, 931, 1000))
    assert aside_files(bundle) == ["algo_931_1000.h5.broken.1", "algo_931_1000.h5.broken.2"]
    assert (bundle.cache_dir / "algo_931_1000.h5.broken.1").read_bytes() == b"earlier"
    assert (bundle.cache_dir / "algo_931_1000.h5.broken.2").read_bytes() == damaged
    assert len(warnings_of(caplog)) == 1 and progress_lines(caplog) == [PROGRESS.format(STOCK)]


def test_marker_without_a_cache_file_is_cleared(bundle, caplog):
    bundle.write(stock_days(2))
    bundle.cache_dir.mkdir()
    (bundle.cache_dir / "algo_931_1000.h5.writing").write_bytes(b"")
    assert len(bundle.store().get_bars(instrument(), 931, 1000)) == 2
    assert aside_files(bundle) == [] and warnings_of(caplog) == []
    assert not (bundle.cache_dir / "algo_931_1000.h5.writing").exists()


def test_failed_write_keeps_its_mark(bundle, monkeypatch):
    days = stock_days(3)
    bundle.write({d: days[d] for d in list(days)[:2]})
    bundle.store().get_bars(instrument(), 931, 1000)
    bundle.write(days)

    def broken(origin, new):
        raise OSError("disk full")

    monkeypatch.setattr(AlgoStore, "_append", staticmethod(broken))
    with pytest.raises(OSError, match=IN_USE):
        bundle.store().get_bars(instrument(), 931, 1000)
    assert (bundle.cache_dir / "algo_931_1000.h5.writing").exists()
    monkeypatch.undo()
    assert_bars(bundle.store().get_bars(instrument(), 931, 1000), expected_bars(days, 931, 1000))
    assert aside_files(bundle) == ["algo_931_1000.h5.broken.1"]


@pytest.mark.parametrize("index_types, bar_types", [
    (("<i8", "<i8"), ("<i8", "<f8")),
    (("<u4", "<i4"), ("<u8", "<f4")),
])
def test_stored_number_types(bundle, index_types, bar_types):
    days = stock_days(3)
    path = bundle.write(days)
    with h5py.File(path, "r") as f:
        index, data = f["index"][()], f["data"][()]
    index = index.astype([("date", index_types[0]), ("line_no", index_types[1])])
    data = data.astype([(name, bar_types[0] if name == "datetime" else bar_types[1])
                        for name in data.dtype.names])
    with h5py.File(path, "w") as f:
        f.create_dataset("index", data=index)
        f.create_dataset("data", data=data)
    converted = {d: data[i * 240:(i + 1) * 240].astype(days[d].dtype) for i, d in enumerate(days)}
    bars = bundle.store().get_bars(instrument(), 931, 1000)
    assert_bars(bars, expected_bars(converted, 931, 1000))


def test_index_rows_outside_the_data_are_kept_inside_it(bundle):
    days = stock_days(2)
    path = bundle.write(days)
    with h5py.File(path, "a") as f:
        index = f["index"][()]
        index["line_no"][1] = 10 ** 9  # past the end of data
        f["index"][...] = index
    bars = bundle.store().get_bars(instrument(), 931, 1000)
    assert list(bars["date"]) == list(days)
    assert bars["volume"][1] == 0 and np.isnan(bars["VWAP"][1])


# ---- names and values the store cannot use ----

def folder_named(parent, name):
    """The text of a folder `name` (bytes, maybe no UTF-8) under `parent`, as os.fsdecode gives it."""
    return os.fsdecode(os.path.join(os.fsencode(parent), name))


@pytest.mark.parametrize("cache_name, minute_name, as_bytes", [
    (b"\xff", b"min", False),
    (b"algo", b"min\xfe\xff", False),
    (b"caf\xe9", b"\xff", False),
    (b"caf\xe9", b"\xff", True),
])
def test_folders_whose_names_are_no_utf8(tmp_path, monkeypatch, cache_name, minute_name, as_bytes):
    # Warnings are kept here rather than logged: a report carrying such a name cannot cross to
    # the test runner's parent process.
    from vantor.utils.logger import user_system_log

    warned = []
    monkeypatch.setattr(user_system_log, "warning", warned.append)
    cache_dir = folder_named(tmp_path, cache_name)
    minute_dir = folder_named(tmp_path, minute_name)
    days = stock_days(3)
    path = write_minute_file(Path(minute_dir) / "sub" / f"{STOCK}.h5", days)
    given = (os.fsencode(cache_dir), os.fsencode(minute_dir)) if as_bytes else (cache_dir, minute_dir)
    store = AlgoStore(*given)
    cache_file = os.path.join(cache_dir, "algo_931_1000.h5")
    assert store._path == cache_dir and store._file_map == {STOCK: str(path)}
    assert store._get_algo_file_path(931, 1000) == cache_file

    assert_bars(store.get_bars(instrument(), 931, 1000), expected_bars(days, 931, 1000))
    assert os.path.isfile(os.fsencode(cache_file))
    assert store._get_update_start_date(STOCK, 931, 1000) is None

    # A damaged file there is set aside and rebuilt; a failure names the path as it is.
    with open(os.fsencode(cache_file), "wb") as f:
        f.write(b"not an HDF5 file" * 100)
    AlgoStore.get_bars.cache_clear()
    assert_bars(store.get_bars(instrument(), 931, 1000), expected_bars(days, 931, 1000))
    assert os.path.isfile(os.fsencode(cache_file + ".broken.1"))
    assert len(warned) == 1 and cache_file + ".broken.1" in warned[0]
    with pytest.raises(OSError) as raised:
        store.get_bars(instrument(), 1000, 931)
    assert str(raised.value) == IN_USE + os.path.join(cache_dir, "algo_1000_931.h5")


@pytest.mark.parametrize("order_book_id, with_file", [("\ud800", False), ("\udcff", True),
                                                      ("000001.XSHE\udcff", True)])
def test_ids_that_are_no_utf8_have_no_minute_bars(bundle, caplog, order_book_id, with_file):
    if with_file:  # a file whose bytes name decodes to the id
        bundle.write(stock_days(2), order_book_id)
    store = bundle.store()
    assert (order_book_id in store._file_map) == with_file

    with pytest.raises(RuntimeError) as raised:
        store.get_bars(instrument(order_book_id), 931, 1000)

    assert str(raised.value) == MISSING.format(order_book_id)
    assert store._update(instrument(order_book_id), 931, 1000, 20240102) is None
    assert list(bundle.cache_dir.iterdir()) == [] and progress_lines(caplog) == []


CONSTRUCTION_ERRORS = {
    "cache folder None": ({"path": None}, TypeError),
    "minute folder a number": ({"min_path": 5}, TypeError),
    "cache folder a lone surrogate": ({"path": "\ud800"}, UnicodeEncodeError),
    "minute folder a lone surrogate": ({"min_path": "\ud800"}, UnicodeEncodeError),
    "time-out None": ({"lock_timeout": None}, TypeError),
    "time-out text": ({"lock_timeout": "10"}, TypeError),
    "time-out NaN": ({"lock_timeout": float("nan")}, ValueError),
    "time-out huge": ({"lock_timeout": 10 ** 400}, OverflowError),
}


@pytest.mark.parametrize("arguments, error", CONSTRUCTION_ERRORS.values(), ids=CONSTRUCTION_ERRORS.keys())
def test_construction_refuses_what_is_no_folder_or_time_out(tmp_path, arguments, error):
    given = {"path": str(tmp_path / "algo"), "min_path": str(tmp_path)} | arguments
    with pytest.raises(error):
        AlgoStore(**given)


@pytest.mark.parametrize("timeout, kept", [(2, 2.0), (np.float32(0.5), 0.5), (-1, -1.0)])
def test_lock_time_out_is_kept_as_seconds(tmp_path, timeout, kept):
    store = AlgoStore(str(tmp_path / "algo"), str(tmp_path), lock_timeout=timeout)
    assert type(store._lock_timeout) is float and store._lock_timeout == kept


REQUEST_ERRORS = {
    "start None": ((instrument(), None, 1000), TypeError),
    "start a float": ((instrument(), 931.0, 1000), TypeError),
    "start NaN": ((instrument(), float("nan"), 1000), TypeError),
    "start text": ((instrument(), "931", 1000), TypeError),
    "start huge": ((instrument(), 10 ** 30, 1000), OverflowError),
    "end huge": ((instrument(), 931, -(10 ** 30)), OverflowError),
    "instrument None": ((None, 931, 1000), AttributeError),
    "multiplier None": ((instrument(multiplier=None), 931, 1000), TypeError),
    "multiplier text": ((instrument(multiplier="x"), 931, 1000), ValueError),
    "multiplier huge": ((instrument(multiplier=10 ** 400), 931, 1000), OverflowError),
}


@pytest.mark.parametrize("arguments, error", REQUEST_ERRORS.values(), ids=REQUEST_ERRORS.keys())
def test_requests_with_values_that_cannot_be_converted(bundle, arguments, error):
    bundle.write(stock_days(2))
    store = bundle.store()
    with pytest.raises(error):
        store.get_bars(*arguments)
    # Nothing was written, nor marked: the next sound request builds the window as usual.
    assert sorted(p.name for p in bundle.cache_dir.iterdir()) in ([], ["algo_931_1000.h5.lock"])
    assert len(store.get_bars(instrument(), 931, 1000)) == 2
    assert aside_files(bundle) == []


def test_window_bounds_beyond_any_clock(bundle):
    days = stock_days(2)
    bundle.write(days)
    store = bundle.store()
    everything = store.get_bars(instrument(), -(2 ** 62), 2 ** 62)
    assert_bars(everything, expected_bars(days, 0, 2400))
    with pytest.raises(OSError, match=IN_USE) as raised:
        store.get_bars(instrument(), 2 ** 62, 2 ** 62)
    assert isinstance(raised.value.__cause__, FileNotFoundError)


def test_volume_beyond_the_stored_range_is_the_largest_count(bundle):
    days = {d: day_bars(d, clock=[93100, 93200]) for d in (20240102, 20240103)}
    days[20240102]["volume"] = [np.inf, 1.0]
    days[20240103]["volume"] = [1e30, 1.0]
    bundle.write(days)
    bars = bundle.store().get_bars(instrument(), 931, 1000)
    assert bars["volume"].tolist() == [2 ** 64 - 1, 2 ** 64 - 1]


CALC_VWAP_ERRORS = {
    "text prices": ({"high": ["a"], "low": [1.0], "total_turnover": [1.0], "volume": [1.0]}, 1,
                    ValueError),
    "columns of unequal length": ({"high": [2.0, 3.0], "low": [1.0], "total_turnover": [1.0],
                                   "volume": [1.0]}, 1, ValueError),
    "column missing": ({"high": [2.0], "low": [1.0], "volume": [1.0]}, 1, KeyError),
    "multiplier None": ({"high": [2.0], "low": [1.0], "total_turnover": [1.0], "volume": [1.0]},
                        None, TypeError),
    "multiplier huge": ({"high": [2.0], "low": [1.0], "total_turnover": [1.0], "volume": [1.0]},
                        10 ** 400, OverflowError),
}


@pytest.mark.parametrize("table, multiplier, error", CALC_VWAP_ERRORS.values(), ids=CALC_VWAP_ERRORS.keys())
def test_calc_vwap_refuses_what_it_cannot_read(bundle, table, multiplier, error):
    import pandas as pd

    frame = table if len({len(c) for c in table.values()}) > 1 else pd.DataFrame(table)
    with pytest.raises(error):
        bundle.store()._calc_vwap(frame, multiplier)

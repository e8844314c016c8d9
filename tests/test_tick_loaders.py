"""The two tick loaders: the bundle reader over real HDF5 tick files in temporary folders (the
record, its scales, the file lookup and memos) and the data-service loader over the client
stand-in (the raw call, its one-way switch to the public price query, the slow path's numbers)."""

import datetime
import logging
import os
import sys

import h5py
import hdf5plugin
import numpy as np
import pandas as pd
import pytest
from h5_recording import opened  # noqa: F401  (fixture)

from vantor_mod_orbisto_data.data_sources.local_stores import (
    H5TicksLoader, LumeqTicksLoader, date_to_number, time_to_number)

STOCK = "000001.XSHE"
NAMES = ["date", "time", "last", "high", "low", "volume", "open_interest", "total_turnover",
         "a1", "b1", "a2", "b2", "a3", "b3", "a4", "b4", "a5", "b5",
         "a1_v", "b1_v", "a2_v", "b2_v", "a3_v", "b3_v", "a4_v", "b4_v", "a5_v", "b5_v"]
PRICES = {"last", "high", "low"} | {f"{side}{i}" for side in "ab" for i in range(1, 6)}
RECORD = np.dtype([(n, "<u4" if n in ("date", "time") else "<f8") for n in NAMES])


def stored_day(rows=3, missing=(), dtypes=None):
    """A day as a tick file stores it: prices times 10000, the rest in record units."""
    dtypes = dtypes or {}
    names = [n for n in NAMES if n not in missing] + ["exchange_flag"]
    day = np.zeros(rows, [(n, dtypes.get(n, "<i8")) for n in names])
    for k, name in enumerate(names[:-1]):
        day[name] = np.arange(rows) + (k + 1) * 10
    day["date"] = 20240105
    day["time"] = 93000000 + np.arange(rows) * 3000
    day["last"] = [123400, 123500, 123450][:rows] + [0] * max(0, rows - 3)
    day["volume"] = 500
    return day


def write_ticks(folder, name, days, compress=False):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(str(folder), name)
    options = dict(hdf5plugin.Zstd()) if compress else {}
    with h5py.File(path, "w") as f:
        for date, data in days.items():
            f.create_dataset(str(date), data=data, chunks=True if len(data) else None,
                             **(options if len(data) else {}))
    return path


@pytest.fixture
def ticks(tmp_path):
    folder = tmp_path / "ticks"
    write_ticks(folder, f"{STOCK}.h5", {20240105: stored_day(), 20240108: stored_day(0)},
                compress=True)
    return folder


# ---- the record ----

@pytest.mark.parametrize("cls, attribute", [(H5TicksLoader, "DTYPES"), (LumeqTicksLoader, "DTYPES")])
def test_the_record(cls, attribute):
    assert cls.DISH_COUNT == 5
    assert np.dtype(getattr(cls, attribute)) == RECORD
    assert [n for n, _ in getattr(cls, attribute)] == NAMES


def test_the_bundle_reader_s_scales():
    scales = {name: scale for name, _, scale in H5TicksLoader.FIELDS}
    assert scales == {n: 10000 if n in PRICES else 1 for n in NAMES}
    assert H5TicksLoader.COLUMNS == NAMES == LumeqTicksLoader.FIELD_NAMES


# ---- the bundle reader ----

def test_a_day_read_and_scaled(ticks):
    day = H5TicksLoader(str(ticks)).get_ticks_by_date(STOCK, 20240105)
    assert day.dtype == RECORD and len(day) == 3
    assert day["last"].tolist() == [12.34, 12.35, 12.345]
    assert day["volume"].tolist() == [500.0] * 3
    assert day["date"].tolist() == [20240105] * 3
    assert day["time"].tolist() == [93000000, 93003000, 93006000]
    assert day["a1"].tolist() == [0.009, 0.0091, 0.0092]
    assert day["b5_v"].tolist() == [280.0, 281.0, 282.0]


@pytest.mark.parametrize("source", ["<i8", "<i4", "<u4", "<u8", "<f8", "<f4"])
def test_every_stored_type_gives_the_numbers_of_a_plain_division(tmp_path, source):
    stored = stored_day(5, dtypes={n: source for n in NAMES})
    if source[1] == "f":
        stored["last"] = [123456.7, 1.0e-3, -5.5, np.inf, 99999.99]
        stored["a2_v"] = [0.1, 2.5, 1e300 if source == "<f8" else 3e38, -0.0, 7.0]
    write_ticks(tmp_path, f"{STOCK}.h5", {20240105: stored})
    day = H5TicksLoader(str(tmp_path)).get_ticks_by_date(STOCK, 20240105)
    expected = np.zeros(5, RECORD)
    for name, _, scale in H5TicksLoader.FIELDS:
        expected[name] = stored[name] / float(scale)
    assert day.tobytes() == expected.tobytes()


def test_a_missing_column_stays_zero_and_extra_columns_are_ignored(tmp_path):
    write_ticks(tmp_path, f"{STOCK}.h5", {20240105: stored_day(missing=("open_interest", "b3"))})
    day = H5TicksLoader(str(tmp_path)).get_ticks_by_date(STOCK, 20240105)
    assert day["open_interest"].tolist() == [0.0] * 3 and day["b3"].tolist() == [0.0] * 3
    assert day["last"].tolist() == [12.34, 12.35, 12.345]


def test_empty_and_missing_days(ticks, opened):
    loader = H5TicksLoader(str(ticks))
    empty = loader.get_ticks_by_date(STOCK, 20240108)
    assert empty is not None and len(empty) == 0 and empty.dtype == RECORD
    assert loader.get_ticks_by_date(STOCK, 20240109) is None
    assert loader.get_ticks_by_date(STOCK, 20240109) is None
    assert len(opened) == 2  # the None answer is remembered too


def test_a_text_date_names_the_dataset(ticks):
    loader = H5TicksLoader(str(ticks))
    assert loader.get_ticks_by_date(STOCK, "20240105")["last"][0] == 12.34
    assert loader.get_ticks_by_date(STOCK, "2024-01-05") is None


def test_memos_per_loader(ticks, opened):
    loader, other = H5TicksLoader(str(ticks)), H5TicksLoader(str(ticks))
    day = loader.get_ticks_by_date(STOCK, 20240105)
    assert loader.get_ticks_by_date(STOCK, 20240105) is day
    assert other.get_ticks_by_date(STOCK, 20240105) is not day
    assert len(opened) == 2


@pytest.mark.parametrize("files, used", [
    ([f"{STOCK}.h5", f"{STOCK}-sample.h5"], f"{STOCK}.h5"),
    ([f"{STOCK}-sample.h5"], f"{STOCK}-sample.h5"),
])
def test_file_lookup(tmp_path, files, used):
    for name in files:
        write_ticks(tmp_path, name, {20240105: stored_day()})
    assert H5TicksLoader(str(tmp_path))._get_h5_file_path(STOCK) == os.path.join(str(tmp_path), used)


def test_missing_files_are_not_remembered(tmp_path):
    write_ticks(tmp_path / "sub", f"{STOCK}.h5", {20240105: stored_day()})
    loader = H5TicksLoader(str(tmp_path))
    with pytest.raises(RuntimeError, match=r"^Missing data for 000001\.XSHE\.$"):
        loader.get_ticks_by_date(STOCK, 20240105)  # subfolders are not searched
    write_ticks(tmp_path, f"{STOCK}.h5", {20240105: stored_day()})
    assert len(loader.get_ticks_by_date(STOCK, 20240105)) == 3


@pytest.mark.parametrize("order_book_id", [
    "../outside/000001.XSHE", "{outside}/000001.XSHE", "sub/000001.XSHE", "000001.XSHE\0",
    "000001\0.XSHE",
])
def test_ids_naming_another_folder_are_missing_data(tmp_path, opened, monkeypatch, order_book_id):
    outside = tmp_path / "outside"
    write_ticks(outside, f"{STOCK}.h5", {20240105: stored_day()})
    write_ticks(tmp_path / "ticks" / "sub", f"{STOCK}.h5", {20240105: stored_day()})
    order_book_id = order_book_id.format(outside=outside)
    probed = []
    monkeypatch.setattr(os.path, "exists", lambda p: probed.append(p) or os.path.lexists(p))
    loader = H5TicksLoader(str(tmp_path / "ticks"))
    with pytest.raises(RuntimeError) as error:
        loader.get_ticks_by_date(order_book_id, 20240105)
    assert str(error.value) == "Missing data for {}.".format(order_book_id)
    assert opened == [] and probed == []


def test_the_other_separator_of_the_platform(tmp_path, monkeypatch):
    monkeypatch.setattr(os, "altsep", "\\")
    with pytest.raises(RuntimeError, match="Missing data"):
        H5TicksLoader(str(tmp_path))._get_h5_file_path("..\\000001.XSHE")


@pytest.mark.parametrize("order_book_id", ["\udcff00001.XSHE", "\ud800"],
                         ids=["escaped byte", "lone surrogate"])
def test_ids_that_are_no_utf8_text_are_missing_data(tmp_path, order_book_id):
    with pytest.raises(RuntimeError) as error:
        H5TicksLoader(str(tmp_path))._get_h5_file_path(order_book_id)
    # Compared as reprs: a report of these texts must not itself fail to encode.
    assert repr(str(error.value)) == repr("Missing data for {}.".format(order_book_id))


def test_an_existence_answer_whose_truth_test_raises_passes_its_error(tmp_path, monkeypatch):
    class Ambiguous:
        def __bool__(self):
            raise ValueError("the truth value is ambiguous")

    monkeypatch.setattr(os.path, "exists", lambda path: Ambiguous())
    with pytest.raises(ValueError, match="ambiguous"):
        H5TicksLoader(str(tmp_path))._get_h5_file_path(STOCK)


def test_a_dataset_that_is_not_a_record_array_passes_and_closes_the_file(tmp_path):
    path = write_ticks(tmp_path, f"{STOCK}.h5", {20240105: np.arange(3)})
    with pytest.raises(IndexError):
        H5TicksLoader(str(tmp_path)).get_ticks_by_date(STOCK, 20240105)
    with h5py.File(path, "a"):
        pass


# ---- the data-service loader ----

def raw_columns(rows=2, drop=(), short=None, **values_of):
    """The service's columns of a day: float64 values, date numbers as int64 and time numbers
    as float64; `values_of` gives a field other values (with their own type)."""
    columns = {}
    for k, name in enumerate(NAMES):
        if name in drop:
            continue
        values = np.arange(rows, dtype="<f8") + k
        if name == "date":
            values = np.full(rows, 20240105, dtype="<i8")
        if name == "time":
            values = 93000000.0 + np.arange(rows) * 500.7
        values = values_of.get(name, values)
        if name == short:
            values = values[:-1]
        columns[name] = values
    return columns


def raw_reply(rows=2, drop=(), short=None, **values_of):
    columns = raw_columns(rows, drop, short, **values_of)
    return [("000001.XSHE", {n: [v.tobytes(), v.dtype.str] for n, v in columns.items()})]


def row_by_row(columns):
    """The record built as one tuple per tick, each value converted to its field's type."""
    return np.array(list(zip(*(columns[n] for n in NAMES))), dtype=RECORD)


def tick_frame(stamps, drop=()):
    index = pd.MultiIndex.from_arrays(
        [[STOCK] * len(stamps), pd.DatetimeIndex(stamps)], names=["order_book_id", "datetime"])
    columns = {n: np.arange(len(stamps)) + 0.5 for n in NAMES[2:] if n not in drop}
    columns["date"] = 0
    return pd.DataFrame(columns, index=index)


@pytest.fixture
def system_log(caplog):
    caplog.set_level(logging.DEBUG, logger="vantor.system_log")
    return caplog


def lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "vantor.system_log"]


SWITCH_LINE = "The underlying layer of lumeqc has changed and the data will be obtained through api"


def test_construction_writes_one_debug_line(service, system_log):
    LumeqTicksLoader()
    assert lines(system_log) == ["LumeqTicksLoader initiated"]
    assert service.calls == []
    assert LumeqTicksLoader.__doc__ == "通过访问pulsor获取tick相关数据"


def test_the_raw_call(service):
    service.set_answer("client.execute", ("get_tickbar", STOCK), raw_reply(3, short="b2"))
    loader = LumeqTicksLoader()
    day = loader.get_ticks_by_date(STOCK, 20240105)
    (call,) = service.calls_of("client.execute")
    assert call.args == ("get_tickbar", STOCK, 20240105, 20240105, NAMES, "cn")
    assert call.args[4] is not LumeqTicksLoader.FIELD_NAMES
    assert day.dtype == RECORD and len(day) == 2  # the shortest column
    assert day["time"].tolist() == [93000000, 93000500]  # converted to the field's type
    assert day["last"].tolist() == [2.0, 3.0] and day["b5_v"].tolist() == [27.0, 28.0]
    assert "get_ticks_by_date" not in loader.__dict__


def test_an_empty_reply_is_none_and_keeps_the_fast_path(service, system_log):
    loader = LumeqTicksLoader()
    assert loader.get_ticks_by_date(STOCK, 20240105) is None
    assert "get_ticks_by_date" not in loader.__dict__
    assert service.calls_of("get_price") == [] and SWITCH_LINE not in lines(system_log)


@pytest.mark.parametrize("break_raw_call", [
    lambda service: service.set_error("client.execute", ConnectionError("refused")),
    lambda service: service.set_answer("client.execute", ANY_KEY, raw_reply(drop=("a5_v",))),
    lambda service: service.set_answer("client.execute", ANY_KEY,
                                       raw_reply(date=np.array([20240105, -1]))),
    lambda service: service.set_answer("client.execute", ANY_KEY, [("x",)]),
    lambda service: service.hide("client.get_client"),
])
def test_the_first_failure_switches_for_good(service, system_log, break_raw_call):
    break_raw_call(service)
    service.set_price(STOCK, "tick", tick_frame(["2024-01-05 09:30:00", "2024-01-05 09:30:03"]))
    loader = LumeqTicksLoader()
    first = loader.get_ticks_by_date(STOCK, "2024-01-05")
    assert first["last"].tolist() == [0.5, 1.5]
    assert lines(system_log).count(SWITCH_LINE) == 1
    raw_calls = len(service.calls_of("client.execute"))
    second = loader.get_ticks_by_date(STOCK, "2024-01-05")
    assert second.tobytes() == first.tobytes()
    assert len(service.calls_of("client.execute")) == raw_calls
    assert lines(system_log).count(SWITCH_LINE) == 1
    assert loader.get_ticks_by_date == loader.get_ticks_by_api
    assert "get_ticks_by_date" not in LumeqTicksLoader().__dict__  # a new loader starts fast


ANY_KEY = __import__("lumeqc.testing", fromlist=["ANY"]).ANY


@pytest.mark.parametrize("field, values, error", [
    ("date", np.array([20240105, -1]), OverflowError),
    ("date", np.array([20240105, 2 ** 32], "<u8"), OverflowError),
    ("date", np.array([20240105, 2 ** 64 - 1], "<u8"), OverflowError),
    ("date", np.array([b"20240105", b"-1"]), OverflowError),
    ("time", np.array([93000000.0, np.nan]), ValueError),
    ("time", np.array([93000000.0, np.inf]), OverflowError),
    ("time", np.array([-np.inf, 93000000.0]), OverflowError),
    ("time", np.array([93000000.0, -1.0]), OverflowError),
    ("time", np.array([93000000.0, 2.0 ** 32]), OverflowError),
    ("time", np.array([93000000.0, 2.0 ** 32], ">f8"), OverflowError),
    ("last", np.array([1.5, b"x"], object).astype("S1"), ValueError),
], ids=["negative", "2**32", "2**64-1", "negative text", "NaN", "infinity", "-infinity",
        "negative real", "real 2**32", "big-endian real", "text that is no number"])
def test_a_raw_value_that_does_not_fit_its_field_raises(service, field, values, error):
    with pytest.raises(error):
        row_by_row(raw_columns(**{field: values}))  # as a tick-by-tick build raises
    service.set_answer("client.execute", ANY_KEY, raw_reply(**{field: values}))
    with pytest.raises(error):
        LumeqTicksLoader().get_data_by_client(STOCK, 20240105)


@pytest.mark.parametrize("values_of", [
    {"time": np.array([-0.5, 4294967295.9])},  # truncated into the field, as int() does
    {"date": np.array([0, 2 ** 32 - 1], "<u8"), "time": np.array([1, 2], ">i2")},
    {"date": np.array([20240105, -1]), "short": "b2"},  # a value past the record's rows
    {"date": np.array([b"20240105", b"20240108"]), "last": np.array([b"1.5", b"2"])},
    {"volume": np.array([2 ** 63, 2 ** 64 - 1], "<u8"), "a1": np.array([True, False])},
    {"b1": np.array([1e300, -np.inf]), "b1_v": np.array([np.nan, 3], "<f4")},
], ids=["reals", "integer types", "past the rows", "texts", "wide integers", "odd reals"])
def test_raw_values_that_fit_are_those_of_a_tick_by_tick_build(service, values_of):
    service.set_answer("client.execute", ANY_KEY, raw_reply(**values_of))
    day = LumeqTicksLoader().get_data_by_client(STOCK, 20240105)
    columns = raw_columns(**values_of)
    rows = min(len(c) for c in columns.values())
    assert day.tobytes() == row_by_row({n: c[:rows] for n, c in columns.items()}).tobytes()


def test_a_slow_path_error_carries_the_fast_path_failure(service):
    failure = ConnectionError("refused")
    service.set_error("client.execute", failure)
    service.set_price(STOCK, "tick", tick_frame(["2024-01-05 09:30:00"], drop=("b3",)))
    loader = LumeqTicksLoader()
    with pytest.raises(KeyError) as error:
        loader.get_ticks_by_date(STOCK, "2024-01-05")
    chain, seen = [], error.value
    while seen is not None:
        chain.append(seen)
        seen = seen.__context__
    assert chain[-1] is failure
    assert loader.get_ticks_by_date == loader.get_ticks_by_api  # the switch stays
    with pytest.raises(KeyError):
        loader.get_ticks_by_date(STOCK, "2024-01-05")


def test_the_switch_handles_the_failure_and_leaves_a_calling_generator_as_it_was(service):
    """The slow path runs while the fast path's failure is handled; afterwards a Python
    generator that asked, resumed once while its caller handles an exception and once when not,
    sees only its caller's (nothing of it stays behind as the generator's own)."""
    failure = ConnectionError("refused")
    service.set_error("client.execute", failure)
    loader = LumeqTicksLoader()
    seen = []

    def slow_path(order_book_id, date):
        seen.append(sys.exception())
        return "day"

    loader.get_ticks_by_api = slow_path

    def asking():
        assert loader.get_ticks_by_date(STOCK, 20240105) == "day"
        yield sys.exception()
        yield sys.exception()

    try:
        raise KeyError("the caller's")
    except KeyError as before:
        pulling = asking()
        assert next(pulling) is before
    assert next(pulling) is None
    assert seen == [failure]


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(2)])
def test_interrupts_pass_and_leave_the_loader_as_it_was(service, system_log, interrupt):
    service.set_error("client.execute", interrupt)
    loader = LumeqTicksLoader()
    with pytest.raises(type(interrupt)):
        loader.get_ticks_by_date(STOCK, 20240105)
    assert "get_ticks_by_date" not in loader.__dict__
    assert service.calls_of("get_price") == [] and SWITCH_LINE not in lines(system_log)
    service.reset()
    service.set_answer("client.execute", ANY_KEY, raw_reply())
    assert len(loader.get_ticks_by_date(STOCK, 20240105)) == 2  # still on the fast path


def test_the_slow_path_s_numbers(service):
    stamps = ["2024-01-05 09:30:00.500123", "2024-01-05 14:59:59.999999",
              "1969-12-31 23:59:59.999001", "2024-02-29 00:00:00.000009"]
    service.set_price(STOCK, "tick", tick_frame(stamps, drop=("open_interest",)))
    day = LumeqTicksLoader().get_ticks_by_api(STOCK, None)
    assert day["date"].tolist() == [20240105, 20240105, 19691231, 20240229]
    assert day["time"].tolist() == [93000500, 145959999, 235959999, 0]
    assert day["open_interest"].tolist() == [0.0] * 4
    assert day["b5_v"].tolist() == [0.5, 1.5, 2.5, 3.5]
    (call,) = service.calls_of("get_price")
    assert call.args == (STOCK, None, None, "tick") and call.kwargs == {}


@pytest.mark.parametrize("tz", [None, "Asia/Shanghai"])
def test_slow_path_numbers_equal_the_encoders_one_by_one(service, tz):
    rng = np.random.default_rng(7)
    stamps = pd.Timestamp("2024-01-05 09:30") + pd.to_timedelta(
        np.sort(rng.integers(0, 6 * 3600 * 10 ** 6, 500)), unit="us")
    frame = tick_frame(stamps)
    if tz:
        frame.index = frame.index.set_levels(frame.index.levels[1].tz_localize(tz), level=1)
    service.set_price(STOCK, "tick", frame)
    day = LumeqTicksLoader().get_ticks_by_api(STOCK, None)
    times = frame.index.get_level_values(1)
    assert day["date"].tolist() == [date_to_number(t.date()) for t in times]
    assert day["time"].tolist() == [int(time_to_number(t.time())) for t in times]


def slow_path_as_written(frame):
    """The price query's frame made into the record plainly: reset, each tick's date and time
    through the encoders, one tuple per tick."""
    frame = frame.reset_index()
    frame["date"] = [date_to_number(t.date()) for t in frame["datetime"]]
    frame["time"] = [time_to_number(t.time()) for t in frame["datetime"]]
    if "open_interest" not in frame.columns:
        frame["open_interest"] = 0.0
    selected = frame[NAMES]
    return np.array([tuple(row) for row in selected.itertuples(index=False)], dtype=RECORD)


def random_ticks(rows=300, seed=11):
    rng = np.random.default_rng(seed)
    stamps = pd.Timestamp("2024-01-05 09:30") + pd.to_timedelta(
        np.sort(rng.integers(0, 6 * 3600 * 10 ** 6, rows)), unit="us")
    frame = tick_frame(stamps)
    for name in NAMES[2:]:
        frame[name] = rng.random(rows) * 1000
    return frame


def with_times(frame, change):
    """The frame with the times of its `datetime` level changed by `change`."""
    names = list(frame.index.names)
    levels = [frame.index.get_level_values(name) for name in names]
    levels[names.index("datetime")] = change(levels[names.index("datetime")])
    return frame.set_axis(pd.MultiIndex.from_arrays(levels, names=names))


def level_to_front(frame, name):
    levels = [n for n in frame.index.names if n is not None]
    return frame.reset_index().set_index([name] + levels)


def answer_price_with(service, frame):
    service.set_handler("get_price", lambda *args, **kwargs: frame)


@pytest.mark.parametrize("shape", [
    lambda f: f,
    lambda f: f.drop(columns=["open_interest"]).assign(extra="x"),
    lambda f: f.astype({"volume": "int64", "a1_v": "uint32", "b1_v": "float32"}),
    lambda f: with_times(f, lambda t: t.tz_localize("Asia/Shanghai")),
    lambda f: with_times(f, lambda t: t.as_unit("ns")),
    lambda f: with_times(f, lambda t: t.as_unit("us")),
    lambda f: with_times(f, lambda t: t.floor("ms").as_unit("ms")),
    lambda f: with_times(f, lambda t: (t.floor("s") - pd.Timedelta(days=20000)).as_unit("s")),
    lambda f: f.droplevel("order_book_id"),
    lambda f: level_to_front(f, "volume"),  # an index level that is a field
    lambda f: f.reset_index(),  # an unnamed index, the time a column
    lambda f: f.set_axis(f.index.set_names([None, "datetime"])),
    lambda f: f.iloc[:0],
], ids=["plain", "no open interest, extra column", "other types", "time zone", "nanoseconds",
        "microseconds", "milliseconds", "seconds before 1970", "one level",
        "field as a level", "unnamed index", "unnamed level", "no ticks"])
def test_the_slow_path_gives_the_numbers_of_the_path_as_written(service, shape):
    frame = shape(random_ticks())
    answer_price_with(service, frame)
    day = LumeqTicksLoader().get_ticks_by_api(STOCK, None)
    assert day.tobytes() == slow_path_as_written(frame).tobytes()
    assert day.dtype == RECORD and len(day) == len(frame)


@pytest.mark.parametrize("shape", [
    lambda f: f.drop(columns=["b3", "a4_v"]),
    lambda f: f.assign(datetime=0),  # named like an index level
    lambda f: f.reset_index(drop=True),
    lambda f: level_to_front(f, "volume").assign(volume=1),
    lambda f: f.assign(last=pd.Series([10 ** 400] * len(f), index=f.index, dtype=object)),
    lambda f: f.assign(b2=pd.Series(["\ud800"] * len(f), index=f.index, dtype=object)),
    lambda f: f.assign(a1=pd.Series([None, 1.5, "1e999x"], index=f.index, dtype=object)),
    lambda f: f["last"].rename("b5_v"),  # reset, a series is a frame of its levels and itself
    lambda f: with_times(f, lambda t: pd.DatetimeIndex([t[0], pd.NaT, t[2]])),
    lambda f: with_times(f, lambda t: pd.DatetimeIndex(
        np.array(["2024-01-05", "9999-12-31T23:59:59", "10000-01-01"], "M8[s]"))),
], ids=["fields missing", "column named like a level", "no time", "level named like a column",
        "huge integers", "lone surrogates", "a text that is no number", "a series",
        "a missing time", "a year past 9999"])
def test_the_slow_path_raises_what_the_path_as_written_raises(service, shape):
    frame = shape(random_ticks(3))
    answer_price_with(service, frame)
    with pytest.raises(Exception) as expected:
        slow_path_as_written(frame)
    with pytest.raises(type(expected.value)) as error:
        LumeqTicksLoader().get_ticks_by_api(STOCK, None)
    assert error.value.args == expected.value.args


def test_the_slow_path_without_data(service):
    assert LumeqTicksLoader().get_ticks_by_api(STOCK, 20240105) is None

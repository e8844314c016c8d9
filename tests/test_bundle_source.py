"""The backtest data source over a small bundle written in a temporary folder: instruments and
calendar, minute bars, day bars built from them (never from a minute after the time asked),
ticks as deferred ticks, an instrument without a tick file, the tick loader chosen by
tick_type; and minute and tick backtests driven by the engine stand-in's simulated events."""

import datetime
import json
import logging
import math
import os
import shutil

import h5py
import hdf5plugin
import numpy as np
import pandas as pd
import pytest

from vantor.const import RUN_TYPE
from vantor.core.events import EVENT
from vantor.environment import Environment
from vantor.simulation import SimulationEventSource, stock_minutes
from vantor.utils.datetime_func import convert_date_to_date_int
from vantor_mod_orbisto_data.data_sources.bundle_source import BundleDataSource
from vantor_mod_orbisto_data.data_sources.deferred_tick import DeferredTick
from vantor_mod_orbisto_data.data_sources.local_stores import H5TicksLoader, LumeqTicksLoader

STOCK, OTHER = "000001.XSHE", "600000.XSHG"
# A stock without bars on DAYS[1] and without a tick file; a future with a night session.
HALTED, FUTURE = "000002.XSHE", "RB2405"
DAYS = [datetime.date(2024, 1, 4), datetime.date(2024, 1, 5), datetime.date(2024, 1, 8)]
BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"), ("close", "<f8"),
                ("volume", "<f8"), ("total_turnover", "<f8"), ("limit_up", "<f8"), ("limit_down", "<f8")])
TICK_NAMES = ["date", "time", "last", "volume", "a1", "b1", "a1_v", "b1_v"]


def number(day):
    return day.year * 10000 + day.month * 100 + day.day


def future_minutes(day):
    """The minute-bar times of a trading day of a future: its night session runs from 21:01 to
    23:00 on the evening of the trading day before, then the day session."""
    before = DAYS[DAYS.index(day) - 1] if DAYS.index(day) else day - datetime.timedelta(days=1)
    sessions = [(before, (21, 1), (23, 0)), (day, (9, 1), (10, 15)), (day, (10, 31), (11, 30)),
                (day, (13, 31), (15, 0))]
    minutes = []
    for date, start, end in sessions:
        t, last = at(date, *start), at(date, *end)
        while t <= last:
            minutes.append(t)
            t += datetime.timedelta(minutes=1)
    return minutes


def minute_file(path, days, minutes_of=stock_minutes, base=10):
    """Minute bars of each day: the k-th day's closes run base + k + i / 1000, 100 a minute."""
    parts, index = [], []
    for k, day in enumerate(days):
        minutes = minutes_of(day)
        bars = np.zeros(len(minutes), BAR)
        bars["datetime"] = [number(m) * 1000000 + m.hour * 10000 + m.minute * 100 for m in minutes]
        bars["close"] = base + k + np.arange(len(minutes)) / 1000
        bars["open"] = bars["close"] - 0.001
        bars["high"], bars["low"] = bars["close"] + 0.5, bars["close"] - 0.5
        bars["volume"] = 100
        bars["total_turnover"] = 1000
        bars["limit_up"], bars["limit_down"] = base + 1 + k, base - 1 + k
        index.append((number(day), sum(len(p) for p in parts)))
        parts.append(bars)
    with h5py.File(path, "w") as f:
        f.create_dataset("data", data=np.concatenate(parts), chunks=True, **hdf5plugin.LZ4())
        f.create_dataset("index", data=np.array(index, dtype=[("date", "<u4"), ("line_no", "<u8")]))


def tick_file(path, day, times, base, mode="w"):
    ticks = np.zeros(len(times), [(n, "<i8") for n in TICK_NAMES])
    ticks["date"] = number(day)
    ticks["time"] = times
    ticks["last"] = base + np.arange(len(times)) * 100
    ticks["a1"], ticks["b1"] = ticks["last"] + 100, ticks["last"] - 100
    ticks["volume"] = np.arange(len(times)) * 10
    with h5py.File(path, mode) as f:
        f.create_dataset(str(number(day)), data=ticks)


@pytest.fixture
def bundle(tmp_path):
    with open(tmp_path / "instruments.json", "w") as f:
        json.dump([{"order_book_id": STOCK, "type": "CS", "exchange": "XSHE"},
                   {"order_book_id": OTHER, "type": "CS", "exchange": "XSHG"}], f)
    np.save(tmp_path / "trading_dates.npy", np.array([number(d) for d in DAYS]))
    os.makedirs(tmp_path / "minbar" / "XSHE")
    minute_file(tmp_path / "minbar" / "XSHE" / f"{STOCK}.h5", DAYS)
    os.makedirs(tmp_path / "ticks")
    tick_file(tmp_path / "ticks" / f"{STOCK}.h5", DAYS[1], [93000000, 93003000, 93006500], 101000)
    tick_file(tmp_path / "ticks" / f"{OTHER}.h5", DAYS[1], [93001000, 93004000], 202000)
    return tmp_path


@pytest.fixture
def wide_bundle(bundle):
    """The bundle with HALTED (bars on DAYS[0] and on DAYS[2] until 11:00 only, no tick file)
    and FUTURE."""
    with open(bundle / "instruments.json") as f:
        records = json.load(f)
    records += [{"order_book_id": HALTED, "type": "CS", "exchange": "XSHE"},
                {"order_book_id": FUTURE, "type": "Future", "exchange": "XSGE", "underlying_symbol": "RB",
                 "contract_multiplier": 10}]
    with open(bundle / "instruments.json", "w") as f:
        json.dump(records, f)
    # HALTED's minutes of DAYS[2] end at 11:00: the file lacks the day's trailing minutes.
    minute_file(bundle / "minbar" / "XSHE" / f"{HALTED}.h5", [DAYS[0], DAYS[2]],
                lambda day: stock_minutes(day)[:90] if day == DAYS[2] else stock_minutes(day))
    os.makedirs(bundle / "minbar" / "XSGE")
    minute_file(bundle / "minbar" / "XSGE" / f"{FUTURE}.h5", DAYS, future_minutes, base=20)
    return bundle


def installed_source(bundle, make_env):
    env = make_env({"base": {"data_bundle_path": str(bundle), "run_type": RUN_TYPE.BACKTEST, "frequency": "1m"}})
    source = BundleDataSource(str(bundle), str(bundle / "minbar"), str(bundle / "ticks"), tick_type="h5")
    env.set_data_source(source)
    return source


@pytest.fixture
def source(bundle, make_env):
    return installed_source(bundle, make_env)


@pytest.fixture
def wide_source(wide_bundle, make_env):
    return installed_source(wide_bundle, make_env)


def at(day, hour, minute, second=0, micro=0):
    return datetime.datetime.combine(day, datetime.time(hour, minute, second, micro))


def ins(source, order_book_id):
    return source.get_instruments([order_book_id])[0]


@pytest.mark.parametrize("tick_type, loader", [(None, H5TicksLoader), ("h5", H5TicksLoader),
                                               ("service", LumeqTicksLoader)])
def test_the_tick_loader_follows_tick_type(make_env, tmp_path, tick_type, loader):
    make_env()
    source = BundleDataSource(str(tmp_path), str(tmp_path), str(tmp_path / "ticks"), tick_type=tick_type)
    assert type(source._ticks_loader) is loader
    if loader is H5TicksLoader:
        assert source._ticks_loader._path == str(tmp_path / "ticks")


def test_an_unknown_tick_type(make_env, tmp_path):
    make_env()
    with pytest.raises(ValueError, match="tick_type"):
        BundleDataSource(str(tmp_path), str(tmp_path), str(tmp_path), tick_type="csv")


def test_an_empty_bundle(make_env, tmp_path):
    make_env()
    source = BundleDataSource(str(tmp_path), str(tmp_path / "none"), str(tmp_path / "none"))
    assert source.get_instruments() == [] and len(source.get_trading_calendar()) == 0
    assert source.available_data_range("1m") is None
    stock = type("Ins", (), {"order_book_id": STOCK, "type": "CS"})()
    assert source.get_bar(stock, at(DAYS[0], 9, 31), "1m") is None
    assert source.current_snapshot(stock, "tick", at(DAYS[0], 9, 31)) is None


def test_instruments_and_calendar(source):
    assert [i.order_book_id for i in source.get_instruments([OTHER, "X"])] == [OTHER]
    assert len(source.get_instruments(types=["CS"])) == 2
    assert [d.date() for d in source.get_trading_calendar()] == DAYS
    assert source.available_data_range("1m") == (DAYS[0], DAYS[-1])


def test_minute_and_day_bars(source):
    stock = source.get_instruments([STOCK])[0]
    bar = source.get_bar(stock, at(DAYS[1], 9, 32), "1m")
    assert bar["datetime"] == 20240105093200 and bar["close"] == pytest.approx(11.001)
    assert source.get_bar(stock, at(DAYS[1], 12, 0), "1m") is None
    assert source.get_bar(stock, at(datetime.date(2024, 1, 6), 9, 32), "1m") is None  # a Saturday
    day = source.get_bar(stock, at(DAYS[1], 23, 59, 59), "1d")
    assert day[2] == day["close"] == pytest.approx(11.239)  # the close is the third field
    assert day["open"] == pytest.approx(10.999) and day["volume"] == 24000
    assert (day["limit_up"], day["limit_down"]) == (12.0, 10.0)
    assert day["prev_close"] == pytest.approx(10.239)
    assert np.isnan(source.get_bar(stock, at(DAYS[0], 15, 0), "1d")["prev_close"])
    assert source.get_bar(stock, at(datetime.date(2024, 1, 6), 15, 0), "1d") is None
    with pytest.raises(RuntimeError, match="frequency 5m"):
        source.get_bar(stock, at(DAYS[1], 9, 35), "5m")


def test_history_bars(source):
    stock = source.get_instruments([STOCK])[0]
    closes = source.history_bars(stock, 3, "1m", "close", at(DAYS[1], 9, 32))
    assert closes.tolist() == pytest.approx([10.239, 11.0, 11.001])  # across the day boundary
    days = source.history_bars(stock, 5, "1d", ["datetime", "close"], at(DAYS[2], 15, 0), include_now=True)
    assert days["datetime"].tolist() == [d * 1000000 for d in (20240104, 20240105, 20240108)]
    for frequency in ("1m", "1d"):  # fields as a tuple answer as a list does
        as_tuple = source.history_bars(stock, 2, frequency, ("datetime", "close"), at(DAYS[2], 15, 0))
        as_list = source.history_bars(stock, 2, frequency, ["datetime", "close"], at(DAYS[2], 15, 0))
        assert as_tuple.dtype.names == ("datetime", "close") and as_tuple.tolist() == as_list.tolist()
    empty = source.history_bars(source.get_instruments([OTHER])[0], 3, "1m", ["close"], at(DAYS[1], 10, 0))
    assert len(empty) == 0 and empty.dtype.names == ("close",)
    empty = source.history_bars(source.get_instruments([OTHER])[0], 3, "1m", "close", at(DAYS[1], 10, 0))
    assert empty.shape == (0,) and empty.dtype == np.float64 and empty.dtype.names is None


STOCK_DAY, FUTURE_DAY = 24000, 34500  # the volume of a whole day: 240 and 345 minutes


# (instrument, dt, the day bar that get_bar answers as (date, volume, close) or None, the
# complete days of a day history as (date, volume), today's row that include_now adds or None).
# A day is complete from the close of the instrument's last session (15:00) on: a daily run's
# bar at 15:00 and the after-trading event see it, the minutes before the close do not.
@pytest.mark.parametrize("order_book_id, dt, bar, complete_days, today", [
    pytest.param(STOCK, at(DAYS[1], 9, 0), None, [(20240104, STOCK_DAY)], None, id="stock-before-the-first-minute"),
    pytest.param(STOCK, at(DAYS[1], 9, 31), (20240105, 100, 11.0), [(20240104, STOCK_DAY)], (20240105, 100),
                 id="stock-09:31"),
    pytest.param(STOCK, at(DAYS[1], 13, 30), (20240105, 15000, 11.149), [(20240104, STOCK_DAY)],
                 (20240105, 15000), id="stock-mid-day"),
    pytest.param(STOCK, at(DAYS[1], 14, 59), (20240105, 23900, 11.238), [(20240104, STOCK_DAY)],
                 (20240105, 23900), id="stock-the-last-minute-before-the-close"),
    pytest.param(STOCK, at(DAYS[1], 15, 0), (20240105, STOCK_DAY, 11.239),
                 [(20240104, STOCK_DAY), (20240105, STOCK_DAY)], None, id="stock-at-the-close"),
    pytest.param(STOCK, at(DAYS[1], 15, 30), (20240105, STOCK_DAY, 11.239),
                 [(20240104, STOCK_DAY), (20240105, STOCK_DAY)], None, id="stock-after-the-close"),
    # A tick asks for its trading date's last second: the whole day. From 19:00 on the trading
    # day is the next one, which has no minute yet.
    pytest.param(STOCK, at(DAYS[1], 23, 59, 59), (20240105, STOCK_DAY, 11.239),
                 [(20240104, STOCK_DAY), (20240105, STOCK_DAY)], None, id="stock-last-second"),
    pytest.param(HALTED, at(DAYS[1], 10, 0), None, [(20240104, STOCK_DAY)], None, id="stock-a-day-without-bars"),
    pytest.param(HALTED, at(DAYS[1], 15, 0), None, [(20240104, STOCK_DAY)], None,
                 id="stock-a-day-without-bars-at-the-close"),
    pytest.param(HALTED, at(DAYS[2], 10, 0), (20240108, 3000, 11.029), [(20240104, STOCK_DAY)], (20240108, 3000),
                 id="stock-the-day-after-a-day-without-bars"),
    # The file's last minute of the day (11:00) does not end the day: its close does.
    pytest.param(HALTED, at(DAYS[2], 14, 0), (20240108, 9000, 11.089), [(20240104, STOCK_DAY)], (20240108, 9000),
                 id="stock-minutes-lacking-after-their-last"),
    pytest.param(HALTED, at(DAYS[2], 15, 0), (20240108, 9000, 11.089), [(20240104, STOCK_DAY), (20240108, 9000)],
                 None, id="stock-minutes-lacking-at-the-close"),
    # Friday evening, before the night session of Monday's trading day: the day asked for is
    # Friday, whose minutes are all past; a history's today is Monday.
    pytest.param(FUTURE, at(DAYS[1], 20, 30), (20240105, FUTURE_DAY, 21.344),
                 [(20240104, FUTURE_DAY), (20240105, FUTURE_DAY)], None, id="future-before-the-first-minute"),
    pytest.param(FUTURE, at(DAYS[1], 21, 30), (20240105, FUTURE_DAY, 21.344),
                 [(20240104, FUTURE_DAY), (20240105, FUTURE_DAY)], (20240108, 3000), id="future-night-session"),
    # A tick of Friday's trading day asks for Friday's last second: the whole of Friday.
    pytest.param(FUTURE, at(DAYS[1], 23, 59, 59), (20240105, FUTURE_DAY, 21.344),
                 [(20240104, FUTURE_DAY), (20240105, FUTURE_DAY)], (20240108, 12000), id="future-last-second"),
    pytest.param(FUTURE, at(DAYS[2], 9, 31), (20240108, 15100, 22.15), [(20240104, FUTURE_DAY), (20240105, FUTURE_DAY)],
                 (20240108, 15100), id="future-09:31"),
    pytest.param(FUTURE, at(DAYS[2], 13, 45), (20240108, 27000, 22.269),
                 [(20240104, FUTURE_DAY), (20240105, FUTURE_DAY)], (20240108, 27000), id="future-mid-day"),
    pytest.param(FUTURE, at(DAYS[2], 15, 0), (20240108, FUTURE_DAY, 22.344),
                 [(20240104, FUTURE_DAY), (20240105, FUTURE_DAY), (20240108, FUTURE_DAY)], None,
                 id="future-at-the-close"),
    pytest.param(FUTURE, at(DAYS[2], 15, 30), (20240108, FUTURE_DAY, 22.344),
                 [(20240104, FUTURE_DAY), (20240105, FUTURE_DAY), (20240108, FUTURE_DAY)], None,
                 id="future-after-the-close"),
    # A Saturday belongs to Monday's trading day, whose night session ran on Friday evening.
    pytest.param(FUTURE, at(datetime.date(2024, 1, 6), 10, 0), (20240108, 12000, 22.119),
                 [(20240104, FUTURE_DAY), (20240105, FUTURE_DAY)], (20240108, 12000), id="future-a-saturday"),
])
def test_day_bars_never_hold_a_later_minute(wide_source, order_book_id, dt, bar, complete_days, today):
    instrument = ins(wide_source, order_book_id)
    answer = wide_source.get_bar(instrument, dt, "1d")
    if bar is None:
        assert answer is None
    else:
        assert (answer["datetime"] // 1000000, answer["volume"]) == bar[:2]
        assert answer["close"] == pytest.approx(bar[2])

    def rows(include_now):
        days = wide_source.history_bars(instrument, 5, "1d", ["datetime", "volume"], dt, include_now=include_now)
        return [(int(d) // 1000000, v) for d, v in days.tolist()]

    assert rows(False) == complete_days
    assert rows(True) == complete_days + ([today] if today else [])


def test_a_day_bar_so_far(wide_source):
    future = ins(wide_source, FUTURE)
    bar = wide_source.get_bar(future, at(DAYS[2], 9, 2), "1d")  # the night session and two minutes
    assert bar["open"] == pytest.approx(21.999) and bar["close"] == pytest.approx(22.121)
    assert (bar["high"], bar["low"]) == (pytest.approx(22.621), pytest.approx(21.5))
    assert (bar["limit_up"], bar["limit_down"]) == (23.0, 21.0)
    assert bar["prev_close"] == pytest.approx(21.344)  # Friday's close
    history = wide_source.history_bars(future, 1, "1d", None, at(DAYS[2], 9, 2), include_now=True)
    assert history.tolist() == [bar.tolist()]
    # the whole day afterwards, not the part cached before
    assert wide_source.get_bar(future, at(DAYS[2], 15, 0), "1d")["volume"] == FUTURE_DAY


# The previous close of the day after HALTED's suspension (no bars on DAYS[1]) is the close of
# its last day with bars, DAYS[0], however the day bar is asked for.
@pytest.mark.parametrize("ask", [
    pytest.param(lambda s, i: s.get_bar(i, at(DAYS[2], 10, 0), "1d")["prev_close"], id="so-far"),
    pytest.param(lambda s, i: s.get_bar(i, at(DAYS[2], 15, 0), "1d")["prev_close"], id="complete"),
    pytest.param(lambda s, i: s.history_bars(i, 2, "1d", "prev_close", at(DAYS[2], 10, 0), include_now=True)[-1],
                 id="history-include-now"),
    pytest.param(lambda s, i: s.history_bars(i, 2, "1d", "prev_close", at(DAYS[2], 15, 0))[-1],
                 id="history-complete"),
])
def test_the_day_after_a_suspension_has_the_last_close_before_it(wide_source, ask):
    halted = ins(wide_source, HALTED)
    assert ask(wide_source, halted) == pytest.approx(10.239)
    assert np.isnan(wide_source.get_bar(halted, at(DAYS[0], 15, 0), "1d")["prev_close"])


@pytest.mark.parametrize("frequency", ["1m", "1d"])
def test_no_bar_asked_for_answers_an_empty_history(source, frequency):
    stock = ins(source, STOCK)
    for fields, names in ((["close"], ("close",)), ("close", None)):
        empty = source.history_bars(stock, 0, frequency, fields, at(DAYS[2], 15, 0), include_now=True)
        assert empty.shape == (0,) and empty.dtype.names == names


# A calendar with a holiday on Wednesday 10 January 2024.
HOLIDAY_CALENDAR = [20240102, 20240103, 20240104, 20240105, 20240108, 20240109, 20240111]


@pytest.mark.parametrize("dt", [
    datetime.datetime(2024, 1, 6, 10, 0), datetime.datetime(2024, 1, 7, 22, 0),  # the weekend
    datetime.datetime(2024, 1, 6, 0, 30),  # after midnight of a Friday night
    datetime.datetime(2024, 1, 10, 10, 0), datetime.datetime(2024, 1, 9, 21, 30),  # a holiday, its eve
    datetime.datetime(2024, 1, 10, 0, 30), datetime.datetime(2024, 1, 10, 23, 0),
    datetime.datetime(2024, 1, 5, 18, 59, 59), datetime.datetime(2024, 1, 5, 19, 0),
    datetime.datetime(2024, 1, 5, 20, 59), datetime.datetime(2024, 1, 5, 21, 0),
    datetime.datetime(2024, 1, 1, 10, 0), datetime.datetime(2024, 1, 1, 21, 0),  # before the calendar
    datetime.datetime(2023, 12, 29, 21, 0), datetime.datetime(2024, 1, 2, 0, 0),
    datetime.datetime(2024, 1, 11, 14, 0), datetime.datetime(2024, 1, 11, 21, 0),  # its last day
    datetime.datetime(2024, 1, 12, 10, 0), datetime.datetime(2024, 1, 13, 21, 0),  # after it
    datetime.date(2024, 1, 6), datetime.date(2024, 1, 12), pd.Timestamp("2024-01-09 21:00"),
    "2024-01-06", 20240110,
], ids=str)
def test_the_trading_date_of_a_time_is_the_engine_s(make_env, tmp_path, dt):
    make_env()
    np.save(tmp_path / "trading_dates.npy", np.array(HOLIDAY_CALENDAR))
    source = BundleDataSource(str(tmp_path), str(tmp_path), str(tmp_path))
    try:
        expected = convert_date_to_date_int(source.get_future_trading_date(dt))
    except IndexError:
        expected = None
    assert source._trading_date(dt) == expected


def plain(answer):
    """An answer in plain Python values: arrays and records as lists, ticks as their fields."""
    if isinstance(answer, list):
        return [plain(a) for a in answer]
    if isinstance(answer, DeferredTick):
        return answer.datetime, answer.last, answer.volume, answer.asks, answer.bids, answer.open
    return None if answer is None else answer.tolist()


WARM_QUESTIONS = {
    "get_bar-1m": lambda s, i: s.get_bar(i, at(DAYS[1], 9, 32), "1m"),
    "get_bar-1d-so-far": lambda s, i: s.get_bar(i, at(DAYS[1], 10, 0), "1d"),
    "get_bar-1d": lambda s, i: s.get_bar(i, at(DAYS[1], 15, 0), "1d"),
    "history-1m": lambda s, i: s.history_bars(i, 300, "1m", None, at(DAYS[1], 10, 0)),
    "history-1m-close": lambda s, i: s.history_bars(i, 3, "1m", "close", at(DAYS[1], 10, 0)),
    "history-1d": lambda s, i: s.history_bars(i, 2, "1d", ["close", "volume"], at(DAYS[1], 15, 0)),
    "history-1d-now": lambda s, i: s.history_bars(i, 2, "1d", None, at(DAYS[2], 10, 0), include_now=True),
    "history_ticks": lambda s, i: s.history_ticks(i, 2, at(DAYS[1], 9, 30, 5)),
    "current_snapshot": lambda s, i: s.current_snapshot(i, "tick", at(DAYS[1], 9, 30, 5)),
}


def test_a_day_once_read_is_answered_without_its_files(source, bundle):
    stock = ins(source, STOCK)
    first = {name: plain(ask(source, stock)) for name, ask in WARM_QUESTIONS.items()}
    shutil.rmtree(bundle / "minbar")
    shutil.rmtree(bundle / "ticks")
    assert {name: plain(ask(source, stock)) for name, ask in WARM_QUESTIONS.items()} == first


@pytest.mark.parametrize("name", [n for n in WARM_QUESTIONS if n.startswith(("get_bar", "history-"))])
def test_a_caller_cannot_change_the_next_answer(source, name):
    """Bar records are read-only (they may be the cached ones); histories are fresh arrays that
    a strategy may compute on in place."""
    stock, ask = ins(source, STOCK), WARM_QUESTIONS[name]
    answer = ask(source, stock)
    first, refused = plain(answer), False
    try:
        for field in answer.dtype.names or [Ellipsis]:
            answer[field] = 1
    except ValueError:
        refused = True
    assert plain(ask(source, stock)) == first
    assert refused == isinstance(answer, np.void)


def user_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "vantor.user_system_log"]


NO_TICK_FILE = "No tick file of {} in the bundle: it is taken as an instrument without ticks."


@pytest.mark.parametrize("ask, answer", [
    (lambda source, i: source.current_snapshot(i, "tick", at(DAYS[1], 9, 30, 5)), None),
    (lambda source, i: source.history_ticks(i, 3, at(DAYS[1], 15, 0)), []),
    (lambda source, i: [t.order_book_id for t in source.get_merge_ticks([STOCK, i.order_book_id], DAYS[1])],
     [STOCK] * 3),
], ids=["current_snapshot", "history_ticks", "get_merge_ticks"])
def test_an_instrument_without_a_tick_file_has_no_ticks(wide_source, caplog, ask, answer):
    halted = ins(wide_source, HALTED)
    with caplog.at_level(logging.WARNING, logger="vantor.user_system_log"):
        assert ask(wide_source, halted) == answer
        assert ask(wide_source, halted) == answer
    assert user_warnings(caplog) == [NO_TICK_FILE.format(HALTED)]


def test_one_warning_for_each_instrument_without_a_tick_file(wide_source, caplog):
    halted, unknown = ins(wide_source, HALTED), "600001.XSHG"
    with caplog.at_level(logging.WARNING, logger="vantor.user_system_log"):
        wide_source.current_snapshot(halted, "tick", at(DAYS[1], 9, 30, 5))
        wide_source.history_ticks(halted, 3, at(DAYS[1], 15, 0))
        ticks = list(wide_source.get_merge_ticks([unknown, HALTED, OTHER], DAYS[1]))
    assert [t.order_book_id for t in ticks] == [OTHER, OTHER]
    assert user_warnings(caplog) == [NO_TICK_FILE.format(HALTED), NO_TICK_FILE.format(unknown)]


def test_the_warning_is_translated_before_it_names_the_instrument(wide_source, caplog):
    from vantor.utils.i18n import set_translations

    set_translations({NO_TICK_FILE: "sans ticks : {}"})
    try:
        with caplog.at_level(logging.WARNING, logger="vantor.user_system_log"):
            wide_source.current_snapshot(ins(wide_source, HALTED), "tick", at(DAYS[1], 9, 30, 5))
    finally:
        set_translations(None)
    assert user_warnings(caplog) == ["sans ticks : " + HALTED]


def test_the_tick_board_prices_an_instrument_without_a_tick_file_as_nan(wide_source):
    from vantor_mod_orbisto_data.tick_quote_board import TickQuoteBoard

    env = Environment.get_instance()
    env.price_board = board = TickQuoteBoard(None)
    env.calendar_dt = at(DAYS[1], 9, 30, 5)
    assert math.isnan(env.data_proxy.get_last_price(HALTED))
    assert math.isnan(board.get_limit_up(HALTED)) and math.isnan(board.get_limit_down(HALTED))
    assert env.data_proxy.get_last_price(STOCK) == 10.11


def test_ticks_are_deferred_ticks(source):
    stock = source.get_instruments([STOCK])[0]
    assert source.current_snapshot(stock, "tick", at(DAYS[1], 9, 29, 59)) is None
    tick = source.current_snapshot(stock, "tick", at(DAYS[1], 9, 30, 6, 400000))
    assert isinstance(tick, DeferredTick)
    assert tick.datetime == at(DAYS[1], 9, 30, 3) and tick.last == 10.11
    assert tick.asks[0] == 10.12 and tick.bids[0] == 10.1
    assert tick.limit_up == 12.0 and tick.open == pytest.approx(10.999)  # from the day bar
    history = source.history_ticks(stock, 2, at(DAYS[1], 15, 0))
    assert [t.last for t in history] == [10.11, 10.12]


# A day written to the tick file of STOCK (listed on DAYS[1] alone) while a source lives: after
# its last date, or before its first; the history's ticks up to that day's 09:30:05.
GAINED = {"after-the-last": (DAYS[2], [10.11, 10.12, 10.3, 10.31]), "before-the-first": (DAYS[0], [10.3, 10.31])}


@pytest.mark.parametrize("gained", GAINED)
def test_a_day_a_tick_file_gains_is_seen_by_every_tick_question(source, bundle, gained):
    """The source lists a tick file's dates once; a day written to it afterwards is answered
    alike by the snapshot, the history and the merged ticks."""
    day, history = GAINED[gained]
    stock = ins(source, STOCK)
    assert len(source.history_ticks(stock, 5, at(DAYS[1], 15, 0))) == 3  # the file listed
    tick_file(bundle / "ticks" / f"{STOCK}.h5", day, [93000000, 93003000], 103000, mode="a")
    dt = at(day, 9, 30, 5)
    snapshot = source.current_snapshot(stock, "tick", dt)
    assert snapshot.last == 10.31
    assert plain(source.history_ticks(stock, 1, dt)) == plain([snapshot])
    assert [t.last for t in source.history_ticks(stock, 4, dt)] == history
    assert [t.last for t in source.get_merge_ticks([STOCK], day)] == [10.3, 10.31]


@pytest.mark.parametrize("day, before, after", [
    (DAYS[2], [10.11, 10.12], [10.12, 10.3]),
    (DAYS[0], [], [10.3]),
], ids=["after-the-last", "before-the-first"])
def test_a_tick_file_is_listed_again_only_once_it_changed(source, bundle, monkeypatch, day, before, after):
    """Questions outside a tick file's dates (a contract that expired, or not yet listed) open
    the file no more once answered, until the file changes."""
    from vantor_mod_orbisto_data.data_sources import bundle_source

    opened = []
    h5_file = bundle_source.storages.h5_file
    monkeypatch.setattr(bundle_source.storages, "h5_file", lambda path: opened.append(path) or h5_file(path))
    stock = ins(source, STOCK)
    asked = at(day, 9, 30, 5)
    assert [t.last for t in source.history_ticks(stock, 2, at(DAYS[1], 15, 0))] == [10.11, 10.12]
    assert [t.last for t in source.history_ticks(stock, 2, asked)] == before
    opened.clear()
    for _ in range(3):
        assert [t.last for t in source.history_ticks(stock, 2, asked)] == before
    assert opened == []
    tick_file(bundle / "ticks" / f"{STOCK}.h5", day, [93000000], 103000, mode="a")
    assert [t.last for t in source.history_ticks(stock, 2, asked)] == after
    assert opened


# Ticks a millisecond apart: their 17-digit numbers are 1 apart, where float64 is 4 apart.
MS_TICKS = [93000000, 93000001, 93000002, 93000003, 93000005, 93000006]


@pytest.mark.parametrize("ascending", [True, False], ids=["in-order", "shuffled"])
@pytest.mark.parametrize("asked", [93000000, 93000001, 93000002, 93000004, 93000005])
def test_ticks_are_answered_up_to_the_millisecond(source, bundle, ascending, asked):
    """Nothing after `dt` by even one millisecond; on a day whose rows are out of time order the
    snapshot is the history's last tick, as on an ordered day."""
    times = MS_TICKS if ascending else MS_TICKS[3:] + MS_TICKS[:3]
    tick_file(bundle / "ticks" / f"{OTHER}.h5", DAYS[1], times, 202000)
    other = ins(source, OTHER)
    dt = at(DAYS[1], 9, 30, 0, asked % 1000 * 1000)
    expected = [at(DAYS[1], 9, 30, 0, t % 1000 * 1000) for t in sorted(times) if t <= asked]
    assert sorted(t.datetime for t in source.history_ticks(other, 10, dt)) == expected
    [last] = source.history_ticks(other, 1, dt)
    snapshot = source.current_snapshot(other, "tick", dt)
    assert snapshot.datetime == last.datetime and snapshot.last == last.last
    assert snapshot.datetime <= dt


@pytest.mark.parametrize("dtype", [
    H5TicksLoader.DTYPES,
    [(name, ">" + kind[1:]) for name, kind in H5TicksLoader.DTYPES],
    np.dtype([("date", "<u4"), ("flag", "u1"), ("last", "<f8"), ("volume", "<i8")], align=True),
    [("date", "<u4"), ("note", "S4"), ("last", "<f4")],
], ids=["the-loaders", "big-endian", "padded", "text"])
def test_tick_rows_are_read_as_numpy_reads_them(dtype):
    from vantor_mod_orbisto_data.data_sources.bundle_source import _row_reader

    rows = np.zeros(3, dtype)
    for k, name in enumerate(rows.dtype.names):
        rows[name] = [b"ab", b"c", b""] if rows.dtype[name].kind == "S" else np.arange(3) * 7 + k + 0.5 * (k % 2)
    assert [[(v, type(v)) for v in row] for row in _row_reader(rows.dtype)(rows)] == \
        [[(v, type(v)) for v in row] for row in rows.tolist()]


def test_merged_ticks_in_time_order(source):
    ticks = list(source.get_merge_ticks([STOCK, OTHER], DAYS[1]))
    assert [(t.order_book_id, t.datetime.second) for t in ticks] == [
        (STOCK, 0), (OTHER, 1), (STOCK, 3), (OTHER, 4), (STOCK, 6)]
    later = list(source.get_merge_ticks([STOCK, OTHER], DAYS[1], last_dt=at(DAYS[1], 9, 30, 3)))
    assert [t.datetime.second for t in later] == [4, 6]


@pytest.mark.parametrize("frequency, per_day", [("1m", 242), ("1d", 3)])
def test_the_simulated_event_source(source, frequency, per_day):
    env = __import__("vantor.environment", fromlist=["Environment"]).Environment.get_instance()
    events = list(SimulationEventSource(env).events(DAYS[0], DAYS[1], frequency))
    assert len(events) == 2 * per_day
    assert events[0].event_type == EVENT.BEFORE_TRADING and events[-1].event_type == EVENT.AFTER_TRADING
    bars = [e for e in events if e.event_type == EVENT.BAR]
    assert bars[-1].calendar_dt == at(DAYS[1], 15, 0)


def test_the_simulated_tick_events(source):
    env = __import__("vantor.environment", fromlist=["Environment"]).Environment.get_instance()
    env.update_universe([STOCK, OTHER])
    events = list(SimulationEventSource(env).events(DAYS[1], DAYS[1], "tick"))
    ticks = [e for e in events if e.event_type == EVENT.TICK]
    assert [e.tick.last for e in ticks] == [10.1, 20.2, 10.11, 20.21, 10.12]
    assert all(e.calendar_dt == e.tick.datetime for e in ticks)


def test_a_minute_backtest_with_the_plug_in(bundle, make_env, service):
    pytest.importorskip("vantor_mod_orbisto_data.minute_board")
    from vantor.mod import load_mod
    from vantor.run import run

    env = make_env({"base": {"data_bundle_path": str(bundle), "run_type": RUN_TYPE.BACKTEST,
                             "frequency": "1m", "future_info": {}}})
    load_mod("vantor_mod_orbisto_data", env, {"h5_minbar_path": str(bundle / "minbar"),
                                               "h5_tick_path": str(bundle / "ticks"), "tick_type": "h5"})
    env.set_event_source(SimulationEventSource(env))
    prices = []
    env.event_bus.add_listener(EVENT.BAR, lambda e: prices.append(env.data_proxy.get_last_price(STOCK)))
    env.event_bus.add_listener(EVENT.AFTER_TRADING,
                               lambda e: prices.append(("close", env.data_proxy.get_last_price(STOCK))))
    run(env, DAYS[0], DAYS[0], "1m")
    assert prices[0] == pytest.approx(10.0) and prices[239] == pytest.approx(10.239)
    assert prices[-1] == ("close", pytest.approx(10.239))  # the day bar's close after the close


@pytest.mark.parametrize("frequency", ["1d", "1m"])
def test_a_backtest_s_day_history_ends_with_the_last_complete_day(bundle, make_env, service, frequency):
    """Through the run loop: before trading and at 10:00 the history ends with the day before;
    from the close (a daily run's bar at 15:00, the minute run's last bar) and after trading
    with the day handled."""
    from vantor.mod import load_mod
    from vantor.run import run

    env = make_env({"base": {"data_bundle_path": str(bundle), "run_type": RUN_TYPE.BACKTEST,
                             "frequency": frequency, "future_info": {}}})
    load_mod("vantor_mod_orbisto_data", env, {"h5_minbar_path": str(bundle / "minbar"),
                                               "h5_tick_path": str(bundle / "ticks"), "tick_type": "h5"})
    env.set_event_source(SimulationEventSource(env))
    seen = {}

    def record(event):
        days = env.data_proxy.history_bars(STOCK, 2, "1d", "datetime", env.calendar_dt)
        seen[env.calendar_dt.time().strftime("%H:%M")] = [int(d) // 1000000 for d in days]

    for event_type in (EVENT.BEFORE_TRADING, EVENT.BAR, EVENT.AFTER_TRADING):
        env.event_bus.add_listener(event_type, record)
    run(env, DAYS[1], DAYS[1], frequency)
    before, today = [20240104], [20240104, 20240105]
    assert {t: seen[t] for t in ("08:30", "15:00", "15:30")} == {"08:30": before, "15:00": today, "15:30": today}
    if frequency == "1m":
        assert seen["10:00"] == before and seen["14:59"] == before


def test_a_tick_backtest_goes_on_without_an_instrument_s_tick_file(wide_bundle, make_env, service, caplog):
    from vantor.mod import load_mod
    from vantor.run import run

    env = make_env({"base": {"data_bundle_path": str(wide_bundle), "run_type": RUN_TYPE.BACKTEST,
                             "frequency": "tick", "future_info": {}}})
    load_mod("vantor_mod_orbisto_data", env, {"h5_minbar_path": str(wide_bundle / "minbar"),
                                               "h5_tick_path": str(wide_bundle / "ticks"), "tick_type": "h5"})
    env.set_event_source(SimulationEventSource(env))
    env.update_universe([STOCK, HALTED])
    prices = []
    env.event_bus.add_listener(EVENT.TICK, lambda e: prices.append(
        (env.data_proxy.get_last_price(STOCK), env.data_proxy.get_last_price(HALTED))))
    with caplog.at_level(logging.WARNING, logger="vantor.user_system_log"):
        run(env, DAYS[1], DAYS[1], "tick")
    assert [p[0] for p in prices] == [10.1, 10.11, 10.12]
    assert all(math.isnan(p[1]) for p in prices)
    assert user_warnings(caplog) == [NO_TICK_FILE.format(HALTED)]

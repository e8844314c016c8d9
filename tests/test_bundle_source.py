"""The backtest data source over a small bundle written in a temporary folder: instruments and
calendar, minute bars, day bars built from them, ticks as deferred ticks, the tick loader
chosen by tick_type; and a minute backtest driven by the engine stand-in's simulated events."""

import datetime
import json
import os

import h5py
import hdf5plugin
import numpy as np
import pytest

from vantor.const import RUN_TYPE
from vantor.core.events import EVENT
from vantor.simulation import SimulationEventSource, stock_minutes
from vantor_mod_orbisto_data.data_sources.bundle_source import BundleDataSource
from vantor_mod_orbisto_data.data_sources.deferred_tick import DeferredTick
from vantor_mod_orbisto_data.data_sources.local_stores import H5TicksLoader, LumeqTicksLoader

STOCK, OTHER = "000001.XSHE", "600000.XSHG"
DAYS = [datetime.date(2024, 1, 4), datetime.date(2024, 1, 5), datetime.date(2024, 1, 8)]
BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"), ("close", "<f8"),
                ("volume", "<f8"), ("total_turnover", "<f8"), ("limit_up", "<f8"), ("limit_down", "<f8")])
TICK_NAMES = ["date", "time", "last", "volume", "a1", "b1", "a1_v", "b1_v"]


def number(day):
    return day.year * 10000 + day.month * 100 + day.day


def minute_file(path, days):
    parts, index = [], []
    for k, day in enumerate(days):
        minutes = stock_minutes(day)
        bars = np.zeros(len(minutes), BAR)
        bars["datetime"] = [number(day) * 1000000 + m.hour * 10000 + m.minute * 100 for m in minutes]
        bars["close"] = 10 + k + np.arange(len(minutes)) / 1000
        bars["open"] = bars["close"] - 0.001
        bars["high"], bars["low"] = bars["close"] + 0.5, bars["close"] - 0.5
        bars["volume"] = 100
        bars["total_turnover"] = 1000
        bars["limit_up"], bars["limit_down"] = 11 + k, 9 + k
        index.append((number(day), sum(len(p) for p in parts)))
        parts.append(bars)
    with h5py.File(path, "w") as f:
        f.create_dataset("data", data=np.concatenate(parts), chunks=True, **hdf5plugin.LZ4())
        f.create_dataset("index", data=np.array(index, dtype=[("date", "<u4"), ("line_no", "<u8")]))


def tick_file(path, day, times, base):
    ticks = np.zeros(len(times), [(n, "<i8") for n in TICK_NAMES])
    ticks["date"] = number(day)
    ticks["time"] = times
    ticks["last"] = base + np.arange(len(times)) * 100
    ticks["a1"], ticks["b1"] = ticks["last"] + 100, ticks["last"] - 100
    ticks["volume"] = np.arange(len(times)) * 10
    with h5py.File(path, "w") as f:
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
def source(bundle, make_env):
    env = make_env({"base": {"data_bundle_path": str(bundle), "run_type": RUN_TYPE.BACKTEST, "frequency": "1m"}})
    source = BundleDataSource(str(bundle), str(bundle / "minbar"), str(bundle / "ticks"), tick_type="h5")
    env.set_data_source(source)
    return source


def at(day, hour, minute, second=0, micro=0):
    return datetime.datetime.combine(day, datetime.time(hour, minute, second, micro))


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
    days = source.history_bars(stock, 5, "1d", ["datetime", "close"], at(DAYS[2], 15, 0))
    assert days["datetime"].tolist() == [d * 1000000 for d in (20240104, 20240105, 20240108)]
    empty = source.history_bars(source.get_instruments([OTHER])[0], 3, "1m", ["close"], at(DAYS[1], 10, 0))
    assert len(empty) == 0 and empty.dtype.names == ("close",)
    empty = source.history_bars(source.get_instruments([OTHER])[0], 3, "1m", "close", at(DAYS[1], 10, 0))
    assert empty.shape == (0,) and empty.dtype == np.float64 and empty.dtype.names is None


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

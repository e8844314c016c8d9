"""A short minute backtest in the stand-in engine over a small data bundle written here: three
trading days of one stock's minute bars (compressed with an hdf5plugin filter) and one day of
its ticks. The plug-in's start-up installs the bundle data source and the minute board; a small
strategy listens to the bars and prints what it reads.

Run through `make demo`, which builds and installs everything first."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
from script_help import answer_help  # noqa: E402

answer_help(__doc__)

import datetime  # noqa: E402
import json  # noqa: E402
import tempfile  # noqa: E402

import h5py  # noqa: E402
import hdf5plugin  # noqa: E402
import numpy as np  # noqa: E402
import vantor.api  # noqa: E402
from vantor.const import RUN_TYPE  # noqa: E402
from vantor.core.events import EVENT  # noqa: E402
from vantor.environment import Environment  # noqa: E402
from vantor.mod import load_mod  # noqa: E402
from vantor.run import run  # noqa: E402
from vantor.simulation import SimulationEventSource, stock_minutes  # noqa: E402


PACKAGE = "vantor_mod_orbisto_data"
STOCK = "000001.XSHE"
DAYS = [datetime.date(2026, 12, 14), datetime.date(2026, 12, 15), datetime.date(2026, 12, 16)]
BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"),
                ("close", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8"),
                ("limit_up", "<f8"), ("limit_down", "<f8")])


def date_number(day):
    return day.year * 10000 + day.month * 100 + day.day


def write_bundle(root):
    """instruments.json, trading_dates.npy, the minute-bar file and the tick file."""
    with open(os.path.join(root, "instruments.json"), "w", encoding="utf-8") as f:
        json.dump([{"order_book_id": STOCK, "symbol": "PING AN BANK", "type": "CS", "exchange": "XSHE",
                    "listed_date": "1991-04-03", "de_listed_date": "0000-00-00", "round_lot": 100,
                    "tick_size": 0.01}], f)
    np.save(os.path.join(root, "trading_dates.npy"), np.array([date_number(d) for d in DAYS]))

    rng = np.random.default_rng(17)
    days, index, price = [], [], 11.0
    for day in DAYS:
        minutes = stock_minutes(day)
        bars = np.zeros(len(minutes), BAR)
        bars["datetime"] = [date_number(day) * 1000000 + m.hour * 10000 + m.minute * 100 for m in minutes]
        closes = price + np.cumsum(rng.normal(0, 0.01, len(minutes)))
        bars["open"] = np.concatenate([[price], closes[:-1]])
        bars["close"] = closes.round(2)
        bars["high"] = np.maximum(bars["open"], bars["close"]) + 0.01
        bars["low"] = np.minimum(bars["open"], bars["close"]) - 0.01
        bars["volume"] = rng.integers(1000, 5000, len(minutes)) * 100
        bars["total_turnover"] = bars["volume"] * bars["close"]
        bars["limit_up"], bars["limit_down"] = round(price * 1.1, 2), round(price * 0.9, 2)
        index.append((date_number(day), sum(len(d) for d in days)))
        days.append(bars)
        price = float(bars["close"][-1])
    minbar = os.path.join(root, "h5", "minbar", "XSHE")
    os.makedirs(minbar)
    with h5py.File(os.path.join(minbar, STOCK + ".h5"), "w") as f:
        f.create_dataset("data", data=np.concatenate(days), chunks=True, **hdf5plugin.LZ4())
        f.create_dataset("index", data=np.array(index, dtype=[("date", "<u4"), ("line_no", "<u8")]))

    names = ["date", "time", "last", "high", "low", "volume", "open_interest", "total_turnover",
             "a1", "b1", "a1_v", "b1_v"]
    ticks = np.zeros(5, [(n, "<i8") for n in names])
    ticks["date"] = date_number(DAYS[-1])
    ticks["time"] = [93000000, 93003000, 93006000, 93009000, 93012500]
    ticks["last"] = [112300, 112400, 112350, 112500, 112450]  # prices are stored times 10000
    ticks["a1"], ticks["b1"] = ticks["last"] + 100, ticks["last"] - 100
    ticks["volume"] = [1000, 2500, 3100, 4000, 5200]
    ticks["a1_v"], ticks["b1_v"] = 300, 500
    os.makedirs(os.path.join(root, "ticks"))
    with h5py.File(os.path.join(root, "ticks", STOCK + ".h5"), "w") as f:
        f.create_dataset(str(date_number(DAYS[-1])), data=ticks, **hdf5plugin.Zstd())
    return minbar


def describe(obj):
    return f"{type(obj).__module__}.{type(obj).__name__}"


class Strategy:
    """Listens to the run's events: remembers each bar's close, prints a few readings a day."""

    def __init__(self, env):
        self.env = env
        self.closes = []
        env.event_bus.add_listener(EVENT.BEFORE_TRADING, self.before_trading)
        env.event_bus.add_listener(EVENT.BAR, self.on_bar)
        env.event_bus.add_listener(EVENT.AFTER_TRADING, self.after_trading)

    def before_trading(self, event):
        self.closes = []
        print(f"  {event.trading_dt.date()}")

    def on_bar(self, event):
        bar = self.env.get_bar(STOCK)
        self.closes.append(bar.close)
        if event.calendar_dt.time() == datetime.time(10, 0):
            history = self.env.data_proxy.history_bars(STOCK, 5, "1m", "close", event.calendar_dt)
            print(f"    10:00 bar: limits {bar.limit_up:.2f}/{bar.limit_down:.2f}, "
                  f"last 5 closes {history.tolist()}, board last price "
                  f"{self.env.data_proxy.get_last_price(STOCK):.2f}")

    def after_trading(self, event):
        day_bar = self.env.data_source.get_bar(self.env.get_instrument(STOCK), event.trading_dt, "1d")
        print(f"    {len(self.closes)} bars; day bar open {day_bar['open']:.2f} close {day_bar['close']:.2f} "
              f"high {day_bar['high']:.2f} low {day_bar['low']:.2f} volume {day_bar['volume']:.0f}; "
              f"after the close the board prices at {self.env.data_proxy.get_last_price(STOCK):.2f}")


def main():
    with tempfile.TemporaryDirectory() as bundle:
        minbar = write_bundle(bundle)
        vantor.api.reset()
        env = Environment({"base": {"data_bundle_path": bundle, "run_type": RUN_TYPE.BACKTEST,
                                    "frequency": "1m", "start_date": DAYS[0], "end_date": DAYS[-1]}})
        loaded = load_mod(PACKAGE, env, {"h5_minbar_path": minbar, "tick_type": "h5",
                                         "h5_tick_path": os.path.join(bundle, "ticks")})
        print(f"minute backtest of {DAYS[0]}..{DAYS[-1]} over the data bundle at {bundle}")
        print("start-up installed:")
        print("  data source    ", describe(env.data_source))
        print("  price board    ", describe(env.price_board))
        first, last = env.data_source._min_bar_store.get_date_range(STOCK)
        print("  minute bars    ", f"{STOCK} from {first} to {last}")
        env.set_event_source(SimulationEventSource(env))
        Strategy(env)
        print("the run, read by a strategy listening to its bars:")
        events = run(env, DAYS[0], DAYS[-1], "1m")
        print(f"  {len(events)} events pulled")

        stock = env.get_instrument(STOCK)
        when = datetime.datetime(2026, 12, 16, 9, 30, 7)
        snapshot = env.data_source.current_snapshot(stock, "tick", when)
        print(f"ticks of {DAYS[-1]} from the bundle:")
        print(f"  snapshot at {when.time()}: the tick of {snapshot.datetime.time()}, "
              f"last {snapshot.last} ask {snapshot.asks[0]} bid {snapshot.bids[0]}; "
              f"day fields open {snapshot.open:.2f} limit up {snapshot.limit_up:.2f} "
              f"prev close {snapshot.prev_close:.2f}")
        ticks = env.data_source.history_ticks(stock, 3, datetime.datetime(2026, 12, 16, 15, 0))
        print("  last 3 ticks of the day:",
              ", ".join(f"{t.datetime.time().isoformat('milliseconds')} {t.last}" for t in ticks))

        from algo_window import show_vwap_window

        print("algorithmic-order cache, VWAP/TWAP windows (computed for every day, then cached):")
        for day in DAYS:
            show_vwap_window(env.data_source, stock, 931, 1000, day)
        loaded.tear_down(True)


if __name__ == "__main__":
    main()

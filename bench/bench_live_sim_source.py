"""Speed of the paper-trading data source's histories on a local redis-server.

    .venv/bin/python bench/bench_live_sim_source.py

Each history is timed against the quote-store read it is built on, measured in the same run:
`history_bars` against `RedisQuotes.history` of the same count (240 for "1m", 1000 for "5m"),
for a stock (grouped by count) and a future (grouped by clock time), and `history_ticks` over
20,000 ticks of today against `RedisQuotes.history_ticks` of the whole list. The ratio is the
source's own work (today filter, suspension flags, the calendar step, the array, resampling,
tick objects) on top of the read. Goals: at most 1.3x for bars, 1.5x for ticks.

Each bar request also makes the engine and data-service calls its steps prescribe (the
suspension question for today and for the date of today's bars, the trading day before today's
first bar, and for futures the trading day of the today filter). Here those are the stand-ins'
(pandas calendar look-ups), so they are timed alone as well and shown beside the total: the goal
is checked on the rest, the source's own work ("own ratio": (source - engine calls) / read).
The data-service stand-in answers the suspension query with "no data" through a handler, so
that its table look-up is not timed. Figures are the best of several interleaved rounds.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
from script_help import answer_help  # noqa: E402

answer_help(__doc__)

import datetime  # noqa: E402
import json  # noqa: E402
import tempfile  # noqa: E402
import timeit  # noqa: E402

import pandas as pd  # noqa: E402
import redis  # noqa: E402


sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from local_redis import start_redis  # noqa: E402
from lumeqc import testing  # noqa: E402
from vantor.environment import Environment  # noqa: E402

from vantor_mod_orbisto_data.data_sources.live_sim_source import LiveSimSource  # noqa: E402
from vantor_mod_orbisto_data.redis_quotes import RedisQuotes  # noqa: E402

STOCK = "000001.XSHE"
FUTURE = "RB2505"
NOW = datetime.datetime(2024, 12, 17, 15, 0)
FIELDS = ["datetime", "open", "high", "low", "close", "volume"]
TICKS = 20000
BAR_GOAL, TICK_GOAL = 1.3, 1.5
ROUNDS = 7
BUDGET_PER_ROUND = 0.2  # seconds of calls per round and figure


def bar(stamp, trading_date, i):
    return {"datetime": int(stamp.strftime("%Y%m%d%H%M%S")), "trading_date": trading_date,
            "open": 3500.0 + i % 7, "high": 3510.0, "low": 3490.0, "close": 3501.0 + i % 5,
            "volume": 120.0 + i, "total_turnover": 4.2e6, "open_interest": 1.5e5}


def day_bars(day, trading_date):
    """240 one-minute bars of a day's sessions: 09:31-11:30 and 13:01-15:00."""
    morning = [day + datetime.timedelta(hours=9, minutes=31 + i) for i in range(120)]
    afternoon = [day + datetime.timedelta(hours=13, minutes=1 + i) for i in range(120)]
    return [bar(t, trading_date, i) for i, t in enumerate(morning + afternoon)]


def fill(admin):
    """Per instrument: 760 bars of earlier days, then today's 240; 20,000 of today's ticks."""
    earlier = [datetime.datetime(2024, 12, d) for d in (10, 11, 12, 13)]
    for key in (STOCK, FUTURE):
        bars = []
        for day in earlier:
            bars += day_bars(day, int(day.strftime("%Y%m%d")))
        bars = bars[-760:] + day_bars(datetime.datetime(2024, 12, 17), 20241217)
        admin.rpush(key, *[json.dumps(b) for b in bars])
    ticks = []
    for i in range(TICKS):
        t = datetime.datetime(2024, 12, 17, 9, 30) + datetime.timedelta(milliseconds=500 * i)
        ticks.append({"date": 20241217, "time": int(t.strftime("%H%M%S")) * 1000 + t.microsecond // 1000,
                      "trading_date": 20241217, "last": 10.5, "volume": 1000.0 + i,
                      "ask": [10.51, 10.52, 10.53, 10.54, 10.55], "bid": [10.5, 10.49, 10.48, 10.47, 10.46],
                      "ask_vol": [100, 200, 300, 400, 500], "bid_vol": [100, 200, 300, 400, 500]})
    admin.rpush("tick_" + STOCK, *[json.dumps(t) for t in ticks])


def best_microseconds(call):
    call()
    number = max(1, int(BUDGET_PER_ROUND / max(timeit.timeit(call, number=3) / 3, 1e-7)))
    return min(timeit.repeat(call, number=number, repeat=ROUNDS)) / number * 1e6


def engine_calls(source, ins):
    """The engine and data-service calls one bar request of `ins` makes, alone."""
    owned = source._lumeq_source

    def calls():
        owned.is_suspended(ins.order_book_id, [NOW.date()])
        owned.is_suspended(ins.order_book_id, [20241217])
        owned.get_previous_trading_date("20241217")
        if ins.type == "Future":
            owned.get_future_trading_date(NOW)

    return calls


def main():
    testing.reset()
    testing.set_instruments([
        {"order_book_id": STOCK, "type": "CS", "exchange": "XSHE", "listed_date": "1991-04-03"},
        {"order_book_id": FUTURE, "type": "Future", "exchange": "SHFE", "underlying_symbol": "RB",
         "listed_date": "2024-05-16"}])
    testing.set_trading_dates(pd.bdate_range("2024-06-03", "2024-12-31"))
    testing.set_handler("is_suspended", lambda *args, **kwargs: None)
    env = Environment({"base": {"frequency": "1m", "future_info": {}}})
    env.trading_dt = env.calendar_dt = NOW

    with tempfile.TemporaryDirectory() as folder:
        server = start_redis(folder)
        try:
            admin = redis.Redis.from_url(server.url)
            fill(admin)
            admin.close()
            quotes = RedisQuotes(server.url)
            source = LiveSimSource(quotes, {})
            env.set_data_source(source)
            stock, future = env.get_instrument(STOCK), env.get_instrument(FUTURE)
            cases = []
            for name, ins in (("stock", stock), ("future", future)):
                cases.append((f"history_bars {name} 1m x240", BAR_GOAL,
                              lambda ins=ins: quotes.history(ins.order_book_id, 240),
                              lambda ins=ins: source.history_bars(ins, 240, "1m", FIELDS, NOW),
                              engine_calls(source, ins), 240))
                cases.append((f"history_bars {name} 5m x48", BAR_GOAL,
                              lambda ins=ins: quotes.history(ins.order_book_id, 1000),
                              lambda ins=ins: source.history_bars(ins, 48, "5m", FIELDS, NOW),
                              engine_calls(source, ins), 48))
            cases.append((f"history_ticks stock x{TICKS}", TICK_GOAL,
                          lambda: quotes.history_ticks(STOCK, 0),
                          lambda: source.history_ticks(stock, 0, NOW), None, TICKS))
            results = []
            for name, goal, baseline, candidate, engine, rows in cases:
                assert len(candidate()) == rows, name
                base_times, own_times = [], []
                for _ in range(3):  # interleaved: drift of the machine touches both alike
                    base_times.append(best_microseconds(baseline))
                    own_times.append(best_microseconds(candidate))
                engine_time = best_microseconds(engine) if engine else 0.0
                results.append((name, goal, min(base_times), min(own_times), engine_time))
            assert not testing.calls_of("get_price"), "today's bars must be enough"
        finally:
            server.stop()

    print(f"LiveSimSource on a local redis-server: best of {ROUNDS} rounds, microseconds per call")
    header = (f"{'history':30} {'RedisQuotes us':>14} {'source us':>10} {'ratio':>6} "
              f"{'engine us':>10} {'own ratio':>10} {'goal':>5}")
    print(header)
    print("-" * len(header))
    over = []
    for name, goal, base, total, engine in results:
        own_ratio = (total - engine) / base
        flag = "" if own_ratio <= goal else "  OVER GOAL"
        if flag:
            over.append(name)
        print(f"{name:30} {base:14.1f} {total:10.1f} {total / base:5.2f}x "
              f"{engine:10.1f} {own_ratio:9.2f}x {goal:4.1f}x{flag}")
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())

"""Speed of the tick feed on a local redis-server, with 1,000 instruments in the universe.

    .venv/bin/python bench/bench_feeds.py

1. One pass: every tick channel holds one waiting tick (and `market_event` one before-trading
   text, so the pass does not sit out its 10-millisecond wait for market events). Timed: the
   pulls that yield the pass's before-trading event and its 1,000 TICK events. Baseline,
   measured in the same round on the same messages: redis-py's plain pub/sub reader subscribed
   to the same channels, draining the 1,000 messages with `get_message` and `json.loads` of
   each. Goal: at most 1.5 times the baseline, judged on the median of the rounds' ratios (each
   round times both back to back, so a change of the machine's load touches both alike); the
   best times of each are printed too.
2. Subscription lag: a new feed whose universe holds the 1,000 instruments; a separate process
   publishes a tick to every channel every 20 milliseconds. Timed: from the first pull until a
   TICK event of every instrument has been yielded. Goal: under one second (a reader that
   consumes one subscription confirmation per pass would need about ten).

The engine's answers the feed asks per tick (trading datetime, instrument) are precomputed and
the data service's trading hours are a dictionary lookup, so that the figures are the feed's:
its reading, decoding, conversions, the trading-hours cache (128 entries, so with 1,000
instruments every tick misses it and reads the hours again), the engine's tick and event
objects, and its debug line per message, formatted as always; the engine's logger runs at the
info level, as in a production run.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
from script_help import answer_help  # noqa: E402

answer_help(__doc__)

import json  # noqa: E402
import logging  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

# One thread of numpy's BLAS: its idle worker threads would spin beside the measured one.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import redis  # noqa: E402

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import lumeqc  # noqa: E402
from local_redis import start_redis  # noqa: E402
from vantor.core.events import EVENT  # noqa: E402
from vantor.environment import Environment  # noqa: E402
from vantor.model.instrument import Instrument  # noqa: E402

from vantor_mod_orbisto_data.tick_feed import TickFeed  # noqa: E402

INSTRUMENTS = ["%06d.XSHE" % i for i in range(1000)]
ROUNDS = 11
PASS_LIMIT = 1.5
LAG_LIMIT = 1.0
MARKER = "before_trading 2024-01-02T09:00:00"
ANNOUNCEMENT = "before_trading 2024-01-02T08:59:00"
TICK = {"date": 20240102, "time": 93000500, "last": 10.53, "open": 10.4, "high": 10.6,
        "low": 10.3, "prev_close": 10.4, "volume": 1234500.0, "total_turnover": 12998765.5,
        "limit_up": 11.44, "limit_down": 9.36,
        "ask": [10.54, 10.55, 10.56, 10.57, 10.58], "bid": [10.53, 10.52, 10.51, 10.5, 10.49],
        "ask_vol": [100, 200, 300, 400, 500], "bid_vol": [100, 200, 300, 400, 500]}
TEXT = json.dumps(TICK)

PUMP = """
import sys, time, redis
client = redis.Redis.from_url(sys.argv[1])
text = sys.argv[2]
channels = ["tick_%06d.XSHE" % i for i in range(1000)]
while True:
    pipe = client.pipeline(transaction=False)
    for channel in channels:
        pipe.publish(channel, text)
    pipe.execute()
    time.sleep(0.02)
"""


class Answers:
    """The engine's data proxy with its answers precomputed."""

    def __init__(self):
        self._instruments = {i: Instrument({"order_book_id": i, "type": "CS"}) for i in INSTRUMENTS}

    def get_trading_dt(self, calendar_dt):
        return calendar_dt

    def instruments(self, order_book_id):
        return self._instruments[order_book_id]


def make_env():
    env = Environment({"base": {"accounts": {"STOCK": 1000000}}})
    env.data_proxy = Answers()
    env._universe = set(INSTRUMENTS)
    return env


def publish_ticks(admin):
    pipe = admin.pipeline(transaction=False)
    for order_book_id in INSTRUMENTS:
        pipe.publish("tick_" + order_book_id, TEXT)
    pipe.execute()


def pull(stream, count):
    """The number of TICK events among the next `count` events. Events are let go at once, as
    the engine does after handling one. Each channel holds one message, so every TICK event
    is of another instrument."""
    pull_one, tick_type = stream.__next__, EVENT.TICK
    ticks = 0
    for _ in range(count):
        ticks += pull_one().event_type is tick_type
    return ticks


def measure_lag(url):
    env = make_env()
    stream = TickFeed(url, env.system_log).events(None, None, "tick")
    pump = subprocess.Popen([sys.executable, "-c", PUMP, url, TEXT])
    try:
        start = time.perf_counter()
        seen = set()
        while len(seen) < len(INSTRUMENTS):
            event = next(stream)
            seen.add(event.tick.order_book_id)
        lag = time.perf_counter() - start
    finally:
        pump.terminate()
        pump.wait(10)
    stream.close()
    return lag


def measure_pass(url, admin):
    env = make_env()
    stream = TickFeed(url, env.system_log).events(None, None, "tick")
    plain = redis.Redis.from_url(url).pubsub()
    plain.subscribe(*["tick_" + i for i in INSTRUMENTS])
    while plain.get_message(timeout=0.5) is not None:
        pass  # the confirmations

    def settle():
        # Ticks first, then the marker: every tick is waiting when the marker is read.
        publish_ticks(admin)
        time.sleep(0.3)
        admin.publish("market_event", MARKER)
        time.sleep(0.05)

    # The feed's first pull subscribes: market events are published until it has yielded one.
    # Then it is brought to the end of a pass that yielded a tick of every instrument.
    stop = threading.Event()

    def announce():
        while not stop.wait(0.05):
            admin.publish("market_event", ANNOUNCEMENT)

    announcer = threading.Thread(target=announce)
    announcer.start()
    try:
        next(stream)
    finally:
        stop.set()
        announcer.join()
    settle()
    seen = set()
    marker_seen = False
    while len(seen) < len(INSTRUMENTS) or not marker_seen:
        event = next(stream)
        if event.event_type.name == "TICK":
            seen.add(event.tick.order_book_id)
        else:
            marker_seen = event.calendar_dt.minute == 0
    while plain.get_message() is not None:
        pass

    base_times, feed_times = [], []
    for _ in range(ROUNDS):
        settle()
        start = time.perf_counter()
        drained = 0
        while True:
            message = plain.get_message(ignore_subscribe_messages=True)
            if message is None:
                break
            json.loads(message["data"])
            drained += 1
        base_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        ticks = pull(stream, 1 + len(INSTRUMENTS))
        feed_times.append(time.perf_counter() - start)
        assert drained == len(INSTRUMENTS), drained
        assert ticks == len(INSTRUMENTS), ticks
    stream.close()
    plain.close()
    # Each round measures both back to back, under the same load of the machine.
    ratios = sorted(f / b for b, f in zip(base_times, feed_times))
    return min(base_times), min(feed_times), ratios[len(ratios) // 2]


def main():
    logging.getLogger("vantor.system_log").setLevel(logging.INFO)
    hours = "09:30-11:30,13:00-15:00"
    lumeqc.get_trading_hours = lambda order_book_id, frequency="1m": hours
    with tempfile.TemporaryDirectory() as folder:
        server = start_redis(folder)
        try:
            admin = redis.Redis.from_url(server.url)
            lag = measure_lag(server.url)
            base, feed, ratio = measure_pass(server.url, admin)
            admin.close()
        finally:
            server.stop()
    print(f"Tick feed on a local redis-server, {len(INSTRUMENTS)} instruments")
    print(f"one pass, best of {ROUNDS} rounds:")
    print(f"  baseline (redis-py get_message + json.loads) {base * 1e3:8.2f} ms")
    print(f"  feed (1 before-trading + {len(INSTRUMENTS)} TICK events)   {feed * 1e3:8.2f} ms")
    print(f"  feed/baseline: {feed / base:.2f}x of the best times; {ratio:.2f}x the median of the "
          f"rounds' ratios (goal at most {PASS_LIMIT:.2f}x)")
    print(f"subscription lag: {lag:.3f} s until every instrument yielded a tick "
          f"(goal under {LAG_LIMIT:.0f} s)")
    failed = []
    if ratio > PASS_LIMIT:
        failed.append("pass ratio")
    if lag >= LAG_LIMIT:
        failed.append("subscription lag")
    if failed:
        print("over the goal: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

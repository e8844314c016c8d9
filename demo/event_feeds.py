"""The paper-trading event feeds in the demo: a small feeder publishes one morning of market
events and ticks on the local Redis, and a minute run (BarFeed) and a tick run (TickFeed) turn
them into the engine's events. Each run is started through the plug-in's start-up, which
installs the feed."""

import faulthandler
import json
import threading
import time

import redis
from vantor.const import RUN_TYPE
from vantor.core.events import EVENT
from vantor.environment import Environment
from vantor.mod import load_mod

PACKAGE = "vantor_mod_orbisto_data"
DAY = "2026-12-17"


class Feeder(threading.Thread):
    """Publishes batches of (channel, payload) on Redis once the feed listens, each batch in
    one transaction, 0.3 seconds apart: what an outside quote feeder would send."""

    def __init__(self, url, batches):
        super().__init__(daemon=True)
        self.client = redis.Redis.from_url(url)
        self.batches = batches

    def run(self):
        channels = {channel for batch in self.batches for channel, _ in batch}
        deadline = time.monotonic() + 30
        while any(self.client.pubsub_numsub(c)[0][1] == 0 for c in channels):
            if time.monotonic() > deadline:
                return
            time.sleep(0.01)
        for batch in self.batches:
            pipe = self.client.pipeline(transaction=True)
            for channel, payload in batch:
                pipe.publish(channel, payload)
            pipe.execute()
            time.sleep(0.3)


def market(text):
    return ("market_event", f"{text.split()[0]} {DAY}T{text.split()[1]}")


def tick(order_book_id, clock_ms, last, **fields):
    body = {"date": int(DAY.replace("-", "")), "time": clock_ms, "last": last, **fields}
    return ("tick_" + order_book_id, json.dumps(body))


def start(url, bundle, frequency, universe):
    """A paper-trading environment with the event source the plug-in's start-up installed."""
    env = Environment({"base": {"data_bundle_path": bundle, "run_type": RUN_TYPE.PAPER_TRADING,
                                "frequency": frequency, "future_info": {}}})
    loaded = load_mod(PACKAGE, env, {"redis_url": url})
    env.update_universe(universe)
    return env, loaded


def drive(env, frequency, last_event_type):
    """Pulls the installed feed's events and publishes each on the event bus, as the engine's
    run loop does, until an event of `last_event_type`; prints each."""
    stream = env.event_source.events(None, None, frequency)
    try:
        for event in stream:
            env.calendar_dt, env.trading_dt = event.calendar_dt, event.trading_dt
            env.event_bus.publish_event(event)
            line = f"    {event.event_type.name:15} {event.calendar_dt}"
            if event.trading_dt != event.calendar_dt:
                line += f"  (trading {event.trading_dt})"
            tick = getattr(event, "tick", None)
            if tick is not None:
                line += f"  {tick.order_book_id} last {tick.last} asks {tick.asks}"
            print(line)
            if event.event_type == last_event_type:
                break
    finally:
        stream.close()


def minute_run(url, bundle, stock):
    env, loaded = start(url, bundle, "1m", [stock])
    # The random pauses before the day's first before-trading event (up to 9 s) and before
    # each after-trading event (up to 10 min) are scaled by EVENT_DELAY_MAX, read through the
    # instance: the demo does not wait.
    env.event_source.EVENT_DELAY_MAX = 0
    print(f"minute run's event feed, {type(env.event_source).__name__}:")
    print("  the feeder publishes: before_trading 08:55, open_auction 09:25, bars 09:31 and "
          "09:32 together, bar 09:33, bar 12:00 (lunch break), after_trading 15:30")
    print("  the run receives (the 09:31 and 09:32 bars as one, nothing in the lunch break):")
    Feeder(url, [
        [market("before_trading 08:55:00"), market("open_auction 09:25:00"),
         market("bar 09:31:00"), market("bar 09:32:00")],
        [market("bar 09:33:00")],
        [market("bar 12:00:00"), market("after_trading 15:30:00")],
    ]).start()
    drive(env, "1m", EVENT.AFTER_TRADING)
    loaded.tear_down(True)


def tick_run(url, bundle, stock, future, service):
    service.set_trading_hours(stock, "09:30-11:30,13:00-15:00")
    service.set_trading_hours(future, "21:00-23:00,09:00-10:15,10:30-11:30,13:30-15:00")
    env, loaded = start(url, bundle, "tick", [stock, future])
    print(f"tick run's event feed, {type(env.event_source).__name__}:")
    print(f"  the feeder publishes: before_trading 09:15; three ticks of {stock} and one of "
          f"{future} in one pass; a {stock} tick at 14:58 (closing auction) and a malformed "
          f"{future} tick; after_trading 15:30")
    print("  the run receives (each pass's latest tick of each instrument; nothing in the closing "
          "auction, nothing malformed):")
    Feeder(url, [
        [market("before_trading 09:15:00")],
        [tick(stock, 93500000, 11.01, ask=[11.02]), tick(stock, 93500500, 11.02, ask=[11.03]),
         tick(future, 93500000, 3512.0), tick(stock, 93501000, 11.03, ask=[11.04])],
        [tick(stock, 145800000, 11.2), ("tick_" + future, "not a tick")],
        [market("after_trading 15:30:00")],
    ]).start()
    drive(env, "tick", EVENT.AFTER_TRADING)
    loaded.tear_down(True)


def show(url, bundle, stock, future, service):
    """Both runs against the Redis at `url`; a stuck run ends the demo after 60 seconds."""
    faulthandler.dump_traceback_later(60, exit=True)
    try:
        minute_run(url, bundle, stock)
        tick_run(url, bundle, stock, future, service)
    finally:
        faulthandler.cancel_dump_traceback_later()

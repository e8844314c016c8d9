"""The price boards and the order gate of the paper-trading runs, asked for prices as the engine
asks them: the minute run's board reads the instrument's Redis snapshot at every question; the
tick run's board answers from a tick while it is at most 5 seconds old and from the snapshot
after; the tick run's gate refuses stock orders outside the stock trading hours.

Each run asks the board that start-up installed. Where start-up cannot install a run yet (a
component not built), the same classes are built directly over a stand-in environment whose
data source reads snapshots from the same Redis through the quote store."""

import json
from datetime import datetime

from quote_cache_source import QuoteCacheSource
from vantor.const import RUN_TYPE
from vantor.core.events import EVENT, Event
from vantor.environment import Environment
from vantor.model.instrument import Instrument
from vantor.model.order import Order
from vantor.model.tick import TickObject
from vantor.mod import load_mod

PACKAGE = "vantor_mod_orbisto_data"


def stand_in_source(redis_url, order_book_ids):
    """Snapshots from Redis through RedisQuotes; the current bar carries the snapshot's limits."""
    from vantor_mod_orbisto_data.redis_quotes import RedisQuotes

    quotes = RedisQuotes(redis_url)
    instruments = [Instrument({"order_book_id": i, "type": "CS" if "." in i else "Future"})
                   for i in order_book_ids]
    bars = {}
    for i in order_book_ids:
        bar, snapshot = quotes.get_current_bar(i), quotes.get_snapshot(i)
        if bar is not None and snapshot is not None:
            bars[i] = {**bar, "limit_up": snapshot["limit_up"], "limit_down": snapshot["limit_down"]}
    return QuoteCacheSource(quotes, instruments, bars)


def ask(board, order_book_id):
    names = ["get_last_price", "get_limit_up", "get_limit_down", "get_a1", "get_b1"]
    return ", ".join(f"{n[4:]}={getattr(board, n)(order_book_id)}" for n in names)


def minute_run(env, redis_url, order_book_id, client):
    board = env.price_board
    if board is None:
        print("minute paper trading: board not installed by start-up; SnapshotBoard over a stand-in "
              "environment")
        from vantor_mod_orbisto_data.snapshot_board import SnapshotBoard

        env = Environment({"base": {"run_type": RUN_TYPE.PAPER_TRADING, "frequency": "1m"}})
        env.calendar_dt = env.trading_dt = datetime(2026, 12, 17, 9, 35)
        env.set_data_source(stand_in_source(redis_url, [order_book_id]))
        board = SnapshotBoard(env)
        env.set_price_board(board)
    print(f"minute paper trading, {type(board).__name__} asked for {order_book_id}:")
    print("  ", ask(board, order_book_id))
    key = "snapshot:" + order_book_id
    snapshot = json.loads(client.get(key))
    client.set(key, json.dumps({**snapshot, "last": 11.06, "datetime": 20261217093600000}))
    print("   after the quote feeder writes a newer snapshot, last price:",
          env.get_last_price(order_book_id))
    client.set(key, json.dumps(snapshot))


def start_tick_run(bundle, redis_url, order_book_ids):
    env = Environment({"base": {"data_bundle_path": bundle, "run_type": RUN_TYPE.PAPER_TRADING,
                                "frequency": "tick", "future_info": {}}})
    env.calendar_dt = env.trading_dt = datetime(2026, 12, 17, 10, 0)
    try:
        loaded = load_mod(PACKAGE, env, {"redis_url": redis_url})
        return env, loaded
    except ImportError as error:
        print(f"tick paper trading: start-up stopped ({error}); TickQuoteBoard and TickOrderGate "
              "over a stand-in environment")
    from vantor_mod_orbisto_data.redis_quotes import RedisQuotes
    from vantor_mod_orbisto_data.tick_order_gate import TickOrderGate
    from vantor_mod_orbisto_data.tick_quote_board import TickQuoteBoard

    env = Environment(env.config)
    env.calendar_dt = env.trading_dt = datetime(2026, 12, 17, 10, 0)
    env.set_data_source(stand_in_source(redis_url, order_book_ids))
    env.price_board = TickQuoteBoard(RedisQuotes(redis_url))
    env.add_frontend_validator(TickOrderGate(env))
    return env, None


def tick_run(bundle, redis_url, stock, future):
    env, loaded = start_tick_run(bundle, redis_url, [stock, future])
    board = env.price_board
    print(f"tick paper trading, {type(board).__name__} asked for {stock}:")
    print("   no tick yet (snapshot):  ", ask(board, stock))
    tick_time = datetime(2026, 12, 17, 10, 0, 0)
    tick = TickObject(env.data_proxy.instruments(stock), {
        "datetime": tick_time, "last": 11.21, "limit_up": 12.1, "limit_down": 9.9,
        "asks": [11.22, 11.23], "bids": [11.2, 11.19]})
    env.event_bus.publish_event(Event(EVENT.TICK, calendar_dt=tick_time, trading_dt=tick_time, tick=tick))
    for seconds in (3, 5, 7):
        env.calendar_dt = env.trading_dt = tick_time.replace(second=seconds)
        print(f"   tick of 10:00:00 at 10:00:{seconds:02d}:", ask(board, stock))
    print("   order gate:")
    for order_book_id, clock in [(stock, (9, 20)), (stock, (10, 0)), (stock, (14, 50)), (future, (21, 30))]:
        env.calendar_dt = env.trading_dt = datetime(2026, 12, 17, *clock)
        verdict = env.validate_submission(Order(order_book_id, quantity=100))
        print(f"     {order_book_id} at {clock[0]:02d}:{clock[1]:02d}:", verdict or "accepted")
    if loaded is not None:
        loaded.tear_down(True)


def show_price_boards(env, redis_url, stock, future, client):
    """`env`: the minute paper-trading run already started; `client`: a plain Redis client."""
    minute_run(env, redis_url, stock, client)
    tick_run(env.config.base.data_bundle_path, redis_url, stock, future)

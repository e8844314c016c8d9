"""The price boards and the order gate of the paper-trading runs, asked for prices as the engine
asks them: the minute run's board reads the instrument's Redis snapshot at every question; the
tick run's board answers from a tick while it is at most 5 seconds old and from the snapshot
after; the tick run's gate refuses stock orders outside the stock trading hours. Each run asks
the board and the gate that the plug-in's start-up installed."""

import json
from datetime import datetime

from vantor.const import RUN_TYPE
from vantor.core.events import EVENT, Event
from vantor.environment import Environment
from vantor.model.order import Order
from vantor.model.tick import TickObject
from vantor.mod import load_mod

PACKAGE = "vantor_mod_orbisto_data"


def ask(board, order_book_id):
    names = ["get_last_price", "get_limit_up", "get_limit_down", "get_a1", "get_b1"]
    return ", ".join(f"{n[4:]}={getattr(board, n)(order_book_id)}" for n in names)


def minute_run(env, order_book_id, client):
    board = env.price_board
    print(f"minute run's price board, {type(board).__name__}, asked for {order_book_id}:")
    print(f"  {ask(board, order_book_id)}")
    key = "snapshot:" + order_book_id
    snapshot = json.loads(client.get(key))
    client.set(key, json.dumps({**snapshot, "last": 11.06, "datetime": 20261217093600000}))
    print("  after the quote feeder writes a newer snapshot, last price:",
          env.get_last_price(order_book_id))
    client.set(key, json.dumps(snapshot))


def tick_run(bundle, redis_url, stock, future):
    env = Environment({"base": {"data_bundle_path": bundle, "run_type": RUN_TYPE.PAPER_TRADING,
                                "frequency": "tick", "future_info": {}}})
    env.calendar_dt = env.trading_dt = datetime(2026, 12, 17, 10, 0)
    loaded = load_mod(PACKAGE, env, {"redis_url": redis_url})
    board = env.price_board
    print(f"tick run's price board, {type(board).__name__}, asked for {stock}:")
    print("  no tick yet (snapshot):  ", ask(board, stock))
    tick_time = datetime(2026, 12, 17, 10, 0, 0)
    tick = TickObject(env.data_proxy.instruments(stock), {
        "datetime": tick_time, "last": 11.21, "limit_up": 12.1, "limit_down": 9.9,
        "asks": [11.22, 11.23], "bids": [11.2, 11.19]})
    env.event_bus.publish_event(Event(EVENT.TICK, calendar_dt=tick_time, trading_dt=tick_time, tick=tick))
    for seconds in (3, 5, 7):
        env.calendar_dt = env.trading_dt = tick_time.replace(second=seconds)
        print(f"  tick of 10:00:00 at 10:00:{seconds:02d}:", ask(board, stock))
    gates = ", ".join(type(v).__name__ for v in env.frontend_validators)
    print(f"tick run's order gate, {gates}, asked to accept an order of 100:")
    for order_book_id, clock in [(stock, (9, 20)), (stock, (10, 0)), (stock, (14, 50)), (future, (21, 30))]:
        env.calendar_dt = env.trading_dt = datetime(2026, 12, 17, *clock)
        verdict = env.validate_submission(Order(order_book_id, quantity=100))
        print(f"  {order_book_id} at {clock[0]:02d}:{clock[1]:02d}:", verdict or "accepted")
    loaded.tear_down(True)


def show_price_boards(env, redis_url, stock, future, client):
    """`env`: the minute paper-trading run already started; `client`: a plain Redis client."""
    minute_run(env, stock, client)
    tick_run(env.config.base.data_bundle_path, redis_url, stock, future)

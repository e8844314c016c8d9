"""Speed of the tick quote board on its hot path, in the stand-in engine.

    .venv/bin/python bench/bench_boards.py

Per tick over 1,000 instruments: the board's TICK listener (the one it put first on the event
bus) handles the event, then one `get_last_price` of that instrument, answered from the fresh
tick. Baseline, measured in the same run: the same rule written in plain Python (a dict of
ticks, a dict of times, the 5-second test on the engine's calendar clock, the snapshot
fallback). Ticks are the engine's tick objects. Goal: the board no slower than the baseline.
Figures are the best of several rounds (nanoseconds per tick), as a ratio to the baseline.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
from script_help import answer_help  # noqa: E402

answer_help(__doc__)

import datetime  # noqa: E402
import timeit  # noqa: E402

import numpy as np  # noqa: E402
from vantor.core.events import EVENT, Event  # noqa: E402
from vantor.environment import Environment  # noqa: E402
from vantor.model.instrument import Instrument  # noqa: E402
from vantor.model.tick import TickObject  # noqa: E402
from vantor_mod_orbisto_data.tick_quote_board import TickQuoteBoard  # noqa: E402

LIMIT = 1.0
INSTRUMENTS = 1000
ROUNDS = 7
PASSES = 20  # passes over the instruments per round
START = datetime.datetime(2026, 12, 17, 9, 30)


class PlainBoard:
    """The board's rule in plain Python."""

    def __init__(self, redis_quotes):
        self._env = Environment.get_instance()
        self._redis_quotes = redis_quotes
        self._tick_board = {}
        self._tick_updated_dt = {}

    def _on_tick(self, event):
        tick = event.tick
        order_book_id = tick.order_book_id
        self._tick_board[order_book_id] = tick
        self._tick_updated_dt[order_book_id] = tick.datetime

    def _get_last(self, order_book_id):
        if order_book_id in self._tick_updated_dt:
            age = (Environment.get_instance().calendar_dt
                   - self._tick_updated_dt[order_book_id]).total_seconds()
            if age <= 5:
                return self._tick_board[order_book_id]
            del self._tick_updated_dt[order_book_id]
            del self._tick_board[order_book_id]
        return self._redis_quotes.get_snapshot(order_book_id)

    def get_last_price(self, order_book_id):
        tick = self._get_last(order_book_id)
        if not tick:
            return np.nan
        try:
            return tick["last"]
        except KeyError:
            return np.nan


class NoQuotes:
    """Never asked on this path: every tick is fresh."""

    def get_snapshot(self, order_book_id):
        raise AssertionError("the benchmark's ticks are fresh")


def make_events():
    events = []
    for i in range(INSTRUMENTS):
        instrument = Instrument({"order_book_id": f"{600000 + i:06d}.XSHG", "type": "CS"})
        tick = TickObject(instrument, {
            "datetime": START + datetime.timedelta(milliseconds=3 * i), "last": 10.0 + i / 100,
            "limit_up": 11.0, "limit_down": 9.0, "asks": [10.01], "bids": [9.99]})
        events.append((Event(EVENT.TICK, calendar_dt=START, trading_dt=START, tick=tick),
                       instrument.order_book_id))
    return events


def per_tick_ns(listener, get_last_price, events):
    def run():
        for _ in range(PASSES):
            for event, order_book_id in events:
                listener(event)
                get_last_price(order_book_id)

    run()
    return min(timeit.repeat(run, number=1, repeat=ROUNDS)) / (PASSES * len(events)) * 1e9


def main():
    env = Environment({"base": {"frequency": "tick"}})
    env.calendar_dt = START + datetime.timedelta(seconds=4)
    events = make_events()

    board = TickQuoteBoard(NoQuotes())
    listener = env.event_bus.listeners(EVENT.TICK)[0]
    plain = PlainBoard(NoQuotes())
    for event, order_book_id in events[:3]:
        listener(event)
        plain._on_tick(event)
        assert board.get_last_price(order_book_id) == plain.get_last_price(order_book_id)

    # Interleaved, so that drift of the machine touches both alike.
    base_times, board_times = [], []
    for _ in range(3):
        base_times.append(per_tick_ns(plain._on_tick, plain.get_last_price, events))
        board_times.append(per_tick_ns(listener, board.get_last_price, events))
    base, ours = min(base_times), min(board_times)
    ratio = ours / base
    print(f"TickQuoteBoard, TICK listener + get_last_price per tick over {INSTRUMENTS} instruments "
          f"(best of {ROUNDS} rounds)")
    print(f"{'plain Python ns':>16} {'board ns':>10} {'board/plain':>12}")
    flag = "" if ratio <= LIMIT else "  OVER LIMIT"
    print(f"{base:16.0f} {ours:10.0f} {ratio:11.2f}x{flag}")
    return 0 if ratio <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())

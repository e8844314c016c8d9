"""A data source of the stand-in engine standing in for the paper-trading source where it is
not available: it answers instruments from a table, snapshots from a real `RedisQuotes` (the
engine's tick object over the store's snapshot, None when Redis holds none), and the current
minute bar from a table of bars carrying their limit fields. It records what it is asked."""

from vantor.interface import AbstractDataSource
from vantor.model.tick import TickObject


class QuoteCacheSource(AbstractDataSource):
    def __init__(self, redis_quotes, instruments, bars=None):
        self.redis_quotes = redis_quotes
        self.instruments = {ins.order_book_id: ins for ins in instruments}
        self.bars = dict(bars or {})  # order_book_id -> mapping of bar fields
        self.requests = []

    def get_instruments(self, id_or_syms=None, types=None):
        ids = self.instruments if id_or_syms is None else id_or_syms
        return [self.instruments[i] for i in ids if i in self.instruments]

    def current_snapshot(self, instrument, frequency, dt):
        self.requests.append(("current_snapshot", instrument.order_book_id, frequency, dt))
        snapshot = self.redis_quotes.get_snapshot(instrument.order_book_id)
        return None if snapshot is None else TickObject(instrument, snapshot)

    def get_bar(self, instrument, dt, frequency):
        self.requests.append(("get_bar", instrument.order_book_id, frequency, dt))
        return self.bars.get(instrument.order_book_id)

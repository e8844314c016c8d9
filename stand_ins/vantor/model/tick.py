"""The engine's tick wrapper."""

import datetime

import numpy as np

from vantor.model.bar import NANDict  # noqa: F401  (also importable from here)
from vantor.utils.datetime_func import convert_int_to_datetime, convert_ms_int_to_datetime

_NUMBER_FIELDS = (
    "open", "last", "high", "low", "prev_close", "volume", "total_turnover", "open_interest",
    "prev_settlement", "limit_up", "limit_down",
)
_DEPTH_FIELDS = ("asks", "bids", "ask_vols", "bid_vols")


def _tick_datetime(value):
    if isinstance(value, datetime.datetime) or value is None:
        return value
    if isinstance(value, (int, np.integer)):
        # 17 digits carry milliseconds, 14 digits are a plain datetime number.
        return convert_ms_int_to_datetime(value) if value >= 10 ** 16 \
            else convert_int_to_datetime(value)
    if isinstance(value, float) and np.isnan(value):
        return None
    to_pydatetime = getattr(value, "to_pydatetime", None)
    return to_pydatetime() if to_pydatetime else value


class TickObject:
    """A tick over a mapping of its fields, read by attribute and by key.

    The attributes are the named fields below and nothing else: price and volume fields missing
    from the mapping read NaN, depth lists read an empty list, and any other name raises
    ``AttributeError`` (there is no fallback to the mapping, so an ``AttributeError`` raised by
    a subclass's property reaches the reader). ``tick[key]`` reads the attribute of that name
    for the named fields (so a subclass that overrides one as a property is honoured) and the
    mapping's own entry otherwise, raising ``KeyError`` when it is absent. The mapping is kept,
    unchanged, as ``_tick_dict``.
    """

    def __init__(self, instrument, tick_dict):
        self._instrument = instrument
        self._tick_dict = tick_dict

    @property
    def instrument(self):
        return self._instrument

    @property
    def order_book_id(self):
        return self._instrument.order_book_id

    @property
    def datetime(self):
        return _tick_datetime(self._tick_dict.get("datetime", None))

    def _number(self, name):
        return self._tick_dict.get(name, np.nan)

    open = property(lambda self: self._number("open"))
    last = property(lambda self: self._number("last"))
    high = property(lambda self: self._number("high"))
    low = property(lambda self: self._number("low"))
    prev_close = property(lambda self: self._number("prev_close"))
    volume = property(lambda self: self._number("volume"))
    total_turnover = property(lambda self: self._number("total_turnover"))
    open_interest = property(lambda self: self._number("open_interest"))
    prev_settlement = property(lambda self: self._number("prev_settlement"))
    limit_up = property(lambda self: self._number("limit_up"))
    limit_down = property(lambda self: self._number("limit_down"))

    asks = property(lambda self: self._tick_dict.get("asks", []))
    bids = property(lambda self: self._tick_dict.get("bids", []))
    ask_vols = property(lambda self: self._tick_dict.get("ask_vols", []))
    bid_vols = property(lambda self: self._tick_dict.get("bid_vols", []))

    @property
    def isnan(self):
        return self._tick_dict is NANDict or np.isnan(self.last)

    def __getitem__(self, key):
        if key in _NUMBER_FIELDS or key in _DEPTH_FIELDS or key in ("datetime", "order_book_id"):
            return getattr(self, key)
        return self._tick_dict[key]

    def __repr__(self):
        return "TickObject({!r}, {!r})".format(
            getattr(self._instrument, "order_book_id", None), self._tick_dict)

"""The engine's instrument record."""

import datetime
from collections import namedtuple

import numpy as np

_DATE_FIELDS = ("listed_date", "de_listed_date", "maturity_date", "start_delivery_date",
                "end_delivery_date")
_FAR_FUTURE = datetime.datetime(2999, 12, 31)


def _to_datetime(value):
    if isinstance(value, datetime.datetime):
        return value
    if isinstance(value, datetime.date):
        return datetime.datetime(value.year, value.month, value.day)
    if isinstance(value, str):
        if value in ("", "0000-00-00", "0"):
            return _FAR_FUTURE
        return datetime.datetime.strptime(value[:10], "%Y-%m-%d")
    to_pydatetime = getattr(value, "to_pydatetime", None)
    return to_pydatetime() if to_pydatetime else value


class Instrument:
    """An instrument built from an attribute mapping (such as a client record's ``__dict__``)
    and an optional tick-size getter called with the instrument.

    Every key of the mapping is an attribute; the date fields (``listed_date``...) become
    datetimes ("0000-00-00" meaning never). ``contract_multiplier`` defaults to 1.
    Instruments are equal, and hash alike, when their ``order_book_id`` is equal.
    """

    def __init__(self, dic, tick_size_getter=None):
        self.__dict__["_ins_dict"] = dict(dic)
        self.__dict__["_tick_size_getter"] = tick_size_getter
        for key, value in dic.items():
            if key in _DATE_FIELDS:
                value = _to_datetime(value)
            self.__dict__[key] = value
        self.__dict__.setdefault("contract_multiplier", 1.0)

    def __getattr__(self, name):
        raise AttributeError("Instrument has no attribute {!r}".format(name))

    def tick_size(self):
        if self._tick_size_getter is not None:
            return self._tick_size_getter(self)
        return self._ins_dict.get("tick_size", np.nan)

    def __eq__(self, other):
        if not isinstance(other, Instrument):
            return NotImplemented
        return self.__dict__.get("order_book_id") == other.__dict__.get("order_book_id")

    def __hash__(self):
        return hash(self.__dict__.get("order_book_id"))

    def __repr__(self):
        return "Instrument({!r}, type={!r})".format(
            self.__dict__.get("order_book_id"), self.__dict__.get("type"))


class InstrumentStore:
    """The instruments of one type, found by ``order_book_id`` or by symbol."""

    def __init__(self, instruments, ins_type):
        self._instrument_type = ins_type
        self._instruments = [i for i in instruments if getattr(i, "type", None) == ins_type]
        self._by_id = {}
        self._by_sym = {}
        for ins in self._instruments:
            self._by_id[ins.order_book_id] = ins
            symbol = ins.__dict__.get("symbol")
            if symbol is not None:
                self._by_sym.setdefault(symbol, ins)

    @property
    def instrument_type(self):
        return self._instrument_type

    @property
    def all_id_and_syms(self):
        """Every id and every symbol of the store: ids first, in instrument order."""
        return list(self._by_id) + [s for s in self._by_sym if s not in self._by_id]

    def get_instruments(self, id_or_syms):
        """All instruments for ``None``; else the instrument of each known id or symbol,
        in the order asked (unknown entries are skipped)."""
        if id_or_syms is None:
            return list(self._instruments)
        result = []
        for key in id_or_syms:
            ins = self._by_id.get(key) or self._by_sym.get(key)
            if ins is not None:
                result.append(ins)
        return result


FuturesTradingParameters = namedtuple("FuturesTradingParameters", [
    "long_margin_ratio", "short_margin_ratio", "commission_type",
    "open_commission_ratio", "close_commission_ratio", "close_commission_today_ratio",
])
FuturesTradingParameters.__doc__ = "A futures contract's six trading parameters on one day."

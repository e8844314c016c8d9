"""Filling the stand-in client's answers and reading the calls it received.

Every public call of ``lumeqc`` (sub-namespaces included, named with dots:
``"futures.get_trading_parameters"``, ``"fund.get_nav"``, ``"client.execute"``,
``"fenji.<name>"``) is appended to ``calls`` as ``Call(name, args, kwargs)``, exactly as
passed, before it is answered.

An answer comes from, in this order:

1. ``set_error(name, exc, key=ANY)``: the call raises ``exc``;
2. ``set_handler(name, func)``: ``func(*args, **kwargs)`` is the answer;
3. ``set_answer(name, key, value)``: ``value`` is the answer;
4. the tables below, for the calls that select from them;
5. what the service answers when it holds nothing: None (an empty list for
   ``get_trading_dates``, ``instruments`` of a list and ``client.execute``; an empty frame
   for ``all_instruments``).

``key`` selects calls by their leading arguments (keywords bound to their parameters):
``ANY`` matches every call, a tuple matches that many leading arguments, any other value
matches the first argument. The last matching setting wins.

Tables (all cleared by ``reset()``):

- ``set_instruments(records)``: mappings with at least ``order_book_id``; a ``tick_size``
  entry is kept aside for the record's ``tick_size()`` and left out of its ``__dict__``.
- ``set_trading_dates(dates)``: the calendar of ``get_trading_dates`` and the flag frames.
- ``set_price(order_book_id, frequency, frame)``: rows indexed by time (a two-level
  (order_book_id, time) frame is accepted too); ``get_price`` selects from it.
- ``set_suspended(order_book_id, dates)`` / ``set_st(order_book_id, dates)``: the flagged
  days of ``is_suspended`` / ``is_st_stock`` and ``_is_st_stock``.
- ``set_trading_parameters(order_book_id, frame)``: rows indexed by trading date.
- ``set_dominant(underlying_symbol, series)``: trading date to dominant contract id, for
  ``futures.get_dominant`` and ``get_dominant_future``.
- ``set_open_auction(order_book_id, frame)``: rows indexed by time.
- ``set_trading_hours(order_book_id, text)``.

``hide(name)`` removes a client function (looking it up raises ``AttributeError``) until
``reset()``.
"""

from collections import namedtuple

Call = namedtuple("Call", ["name", "args", "kwargs"])


class _Any:
    def __repr__(self):
        return "ANY"


ANY = _Any()

calls = []


class _State:
    def __init__(self):
        self.clear()

    def clear(self):
        self.errors = []      # (name, key, exc)
        self.handlers = {}    # name -> func
        self.answers = []     # (name, key, value)
        self.instruments = {}
        self.tick_sizes = {}
        self.trading_dates = []
        self.prices = {}      # (order_book_id, frequency) -> frame indexed by time
        self.suspended = {}
        self.st = {}
        self.trading_parameters = {}
        self.dominant = {}
        self.open_auction = {}
        self.trading_hours = {}
        self.initialized = False


state = _State()
_hidden = []  # (owner, name, value)


def _matches(key, args):
    if key is ANY:
        return True
    try:
        if isinstance(key, tuple):
            return len(args) >= len(key) and all(
                bool(a == k) for a, k in zip(args, key))
        return len(args) >= 1 and bool(args[0] == key)
    except (TypeError, ValueError):
        return False


def reset():
    """Forget every call, setting and table; restore hidden functions."""
    del calls[:]
    state.clear()
    while _hidden:
        owner, name, value = _hidden.pop()
        setattr(owner, name, value)
    import lumeqc

    lumeqc.__version__ = lumeqc.DEFAULT_VERSION


def calls_of(name):
    """The recorded calls of one function, in order."""
    return [c for c in calls if c.name == name]


def clear_calls():
    del calls[:]


def set_error(name, exc, key=ANY):
    state.errors.append((name, key, exc))


def set_handler(name, func):
    state.handlers[name] = func


def set_answer(name, key, value):
    state.answers.append((name, key, value))


def set_instruments(records):
    for record in records:
        record = dict(record)
        order_book_id = record["order_book_id"]
        if "tick_size" in record:
            state.tick_sizes[order_book_id] = record.pop("tick_size")
        state.instruments[order_book_id] = record


def set_trading_dates(dates):
    import pandas as pd

    state.trading_dates = sorted(pd.Timestamp(d).normalize() for d in dates)


def set_price(order_book_id, frequency, frame):
    if frame.index.nlevels == 2:
        frame = frame.droplevel(0)
    state.prices[(order_book_id, frequency)] = frame


def set_suspended(order_book_id, dates):
    import pandas as pd

    state.suspended[order_book_id] = {pd.Timestamp(d).normalize() for d in dates}


def set_st(order_book_id, dates):
    import pandas as pd

    state.st[order_book_id] = {pd.Timestamp(d).normalize() for d in dates}


def set_trading_parameters(order_book_id, frame):
    if frame.index.nlevels == 2:
        frame = frame.droplevel(0)
    state.trading_parameters[order_book_id] = frame


def set_dominant(underlying_symbol, series):
    import pandas as pd

    series = pd.Series(series)
    series.index = pd.DatetimeIndex(pd.to_datetime(series.index)).normalize()
    state.dominant[underlying_symbol] = series.sort_index()


def set_open_auction(order_book_id, frame):
    if frame.index.nlevels == 2:
        frame = frame.droplevel(0)
    state.open_auction[order_book_id] = frame


def set_trading_hours(order_book_id, text):
    state.trading_hours[order_book_id] = text


def hide(name):
    """Remove ``lumeqc.<name>`` (dotted for sub-namespaces) until ``reset()``."""
    import lumeqc

    owner = lumeqc
    *path, attr = name.split(".")
    for part in path:
        owner = getattr(owner, part)
    _hidden.append((owner, attr, getattr(owner, attr)))
    delattr(owner, attr)

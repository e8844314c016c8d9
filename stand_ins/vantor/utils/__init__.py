"""Engine helpers: trading periods and small numeric utilities.

Trading periods are lists of ``TimeRange(start, end)`` with ``datetime.time`` bounds, both
included. The universe's period is the union of its instruments' periods:

- an instrument whose record carries a ``trading_hours`` text ("21:00-02:30,09:00-10:15")
  uses those hours (a range across midnight is split at 23:59 / 00:00);
- otherwise a stock, fund or index uses 09:30-11:30 and 13:00-15:00; a future of CFFEX uses
  09:30-11:30 and 13:00-15:00; any other future uses the commodity day and night sessions
  (21:00-23:59, 00:00-02:30, 09:00-10:15, 10:30-11:30, 13:30-15:00).

With an empty universe the period follows the account types ("STOCK", "FUTURE") configured.
"""

import datetime
import math
from collections import namedtuple

TimeRange = namedtuple("TimeRange", ["start", "end"])

_t = datetime.time
STOCK_TRADING_PERIOD = [TimeRange(_t(9, 30), _t(11, 30)), TimeRange(_t(13, 0), _t(15, 0))]
FINANCIAL_FUTURE_TRADING_PERIOD = list(STOCK_TRADING_PERIOD)
COMMODITY_FUTURE_TRADING_PERIOD = [
    TimeRange(_t(21, 0), _t(23, 59)),
    TimeRange(_t(0, 0), _t(2, 30)),
    TimeRange(_t(9, 0), _t(10, 15)),
    TimeRange(_t(10, 30), _t(11, 30)),
    TimeRange(_t(13, 30), _t(15, 0)),
]
_FINANCIAL_EXCHANGES = {"CFFEX", "CCFX"}


def is_trading(dt, trading_period):
    """Whether the time of day of ``dt`` lies in one of the ranges (bounds included)."""
    t = dt.time()
    return any(r.start <= t <= r.end for r in trading_period)


def parse_trading_hours(text):
    """Ranges of a trading-hours text such as "21:00-02:30,09:00-10:15"."""
    result = []
    for piece in text.split(","):
        start_text, end_text = piece.split("-")
        sh, sm = (int(x) for x in start_text.split(":"))
        eh, em = (int(x) for x in end_text.split(":"))
        start, end = _t(sh, sm), _t(eh, em)
        if start > end:
            result.append(TimeRange(start, _t(23, 59)))
            result.append(TimeRange(_t(0, 0), end))
        else:
            result.append(TimeRange(start, end))
    return result


def _lookup_instrument(order_book_id):
    from vantor.environment import Environment

    try:
        return Environment.get_instance().get_instrument(order_book_id)
    except Exception:
        return None


def _instrument_period(instrument):
    hours = getattr(instrument, "trading_hours", None)
    if isinstance(hours, str) and hours:
        return parse_trading_hours(hours)
    if getattr(instrument, "type", None) == "Future":
        if getattr(instrument, "exchange", None) in _FINANCIAL_EXCHANGES:
            return FINANCIAL_FUTURE_TRADING_PERIOD
        return COMMODITY_FUTURE_TRADING_PERIOD
    return STOCK_TRADING_PERIOD


def _union(periods):
    seen = []
    for period in periods:
        for r in period:
            if r not in seen:
                seen.append(r)
    return sorted(seen)


def get_trading_period(universe, accounts):
    """The union of the trading periods of the universe's instruments."""
    periods = []
    for order_book_id in universe:
        instrument = _lookup_instrument(order_book_id)
        periods.append(_instrument_period(instrument) if instrument is not None
                       else STOCK_TRADING_PERIOD)
    if not periods:
        names = {getattr(a, "name", a) for a in (accounts or {})}
        if "STOCK" in names:
            periods.append(STOCK_TRADING_PERIOD)
        if "FUTURE" in names:
            periods.append(COMMODITY_FUTURE_TRADING_PERIOD)
    return _union(periods)


def is_night_trading(universe):
    """Whether an instrument of the universe trades after 20:00 or before 04:00."""
    for order_book_id in universe:
        instrument = _lookup_instrument(order_book_id)
        if instrument is None:
            continue
        for r in _instrument_period(instrument):
            if r.start.hour >= 20 or r.start.hour < 4:
                return True
    return False


def safe_div(a, b):
    """a / b, and 0 when b is 0 (or NaN), so empty aggregates do not raise."""
    if b == 0 or (isinstance(b, float) and math.isnan(b)):
        return 0
    return a / b

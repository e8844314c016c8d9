"""Trading-calendar queries over a mapping of calendar type to trading dates."""

import datetime

import pandas as pd

from vantor.const import TRADING_CALENDAR_TYPE
from vantor.utils.datetime_func import to_date

# A datetime from this hour on belongs to the next trading day (night sessions).
NIGHT_SESSION_HOUR = 19


def _to_timestamp(value):
    return pd.Timestamp(to_date(value))


class TradingDatesMixin:
    """``trading_calendars`` maps a ``TRADING_CALENDAR_TYPE`` to a ``pandas.DatetimeIndex``
    of midnight timestamps, ascending. Dates may be given as dates, datetimes, timestamps,
    date or datetime numbers, or texts of them ("20240102", "20240102000000",
    "2024-01-02"); a time of day is ignored. Answers are ``pandas.Timestamp`` values.
    """

    def __init__(self, trading_calendars):
        self.trading_calendars = trading_calendars

    def get_trading_calendar(self, trading_calendar_type=None):
        if trading_calendar_type is None:
            trading_calendar_type = TRADING_CALENDAR_TYPE.EXCHANGE
        return self.trading_calendars[trading_calendar_type]

    def get_trading_dates(self, start_date, end_date, trading_calendar_type=None):
        """The trading dates from ``start_date`` to ``end_date``, both included."""
        calendar = self.get_trading_calendar(trading_calendar_type)
        start, end = _to_timestamp(start_date), _to_timestamp(end_date)
        left = calendar.searchsorted(start, side="left")
        right = calendar.searchsorted(end, side="right")
        return calendar[left:right]

    def get_previous_trading_date(self, date, n=1, trading_calendar_type=None):
        """The n-th trading date before ``date``. With ``n=0``: ``date`` itself when it is a
        trading date, else the first trading date after it (the day it belongs to)."""
        calendar = self.get_trading_calendar(trading_calendar_type)
        ts = _to_timestamp(date)
        pos = calendar.searchsorted(ts, side="left") - n
        # A date before the calendar's first one is not covered, whatever n.
        if pos < 0 or pos >= len(calendar) or not len(calendar) or ts < calendar[0]:
            raise IndexError("no trading date {} before {}".format(n, date))
        return calendar[pos]

    def get_next_trading_date(self, date, n=1, trading_calendar_type=None):
        """The n-th trading date after ``date``."""
        calendar = self.get_trading_calendar(trading_calendar_type)
        pos = calendar.searchsorted(_to_timestamp(date), side="right") + n - 1
        if pos < 0 or pos >= len(calendar):
            raise IndexError("no trading date {} after {}".format(n, date))
        return calendar[pos]

    def is_trading_date(self, date, trading_calendar_type=None):
        calendar = self.get_trading_calendar(trading_calendar_type)
        ts = _to_timestamp(date)
        pos = calendar.searchsorted(ts)
        return pos < len(calendar) and calendar[pos] == ts

    def get_future_trading_date(self, dt):
        """The trading date a datetime belongs to: from 19:00 on, the next trading date;
        before, the date itself when it trades, else the next trading date (so the small
        hours of a Saturday belong to Monday)."""
        if isinstance(dt, datetime.datetime) and dt.hour >= NIGHT_SESSION_HOUR:
            return self.get_next_trading_date(dt)
        return self.get_previous_trading_date(dt, n=0)

    def batch_get_trading_date(self, dt_index):
        """``get_future_trading_date`` of each datetime, as a ``DatetimeIndex``."""
        return pd.DatetimeIndex([self.get_future_trading_date(pd.Timestamp(dt).to_pydatetime())
                                 for dt in dt_index])

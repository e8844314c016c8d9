"""The engine's event source of backtests: a simulated trading day, day after day.

For each trading date of the data proxy's calendar from ``start_date`` to ``end_date``:
``BEFORE_TRADING`` at 08:30; then, by frequency, ``BAR`` events for every minute of the stock
session (09:31-11:30 and 13:01-15:00, 240 bars) at "1m", one ``BAR`` at 15:00 at "1d", or at
"tick" a ``TICK`` event for each tick of the universe that the installed data source's
``get_merge_ticks(universe, trading_date)`` yields; last ``AFTER_TRADING`` at 15:30. Calendar
and trading datetimes are equal (no night session).
"""

import datetime

from vantor.core.events import EVENT, Event
from vantor.interface import AbstractEventSource

BEFORE_TRADING_TIME = datetime.time(8, 30)
AFTER_TRADING_TIME = datetime.time(15, 30)
SESSIONS = ((datetime.time(9, 31), datetime.time(11, 30)), (datetime.time(13, 1), datetime.time(15, 0)))


def stock_minutes(day):
    """The minute-bar times of a stock trading day."""
    minutes = []
    for start, end in SESSIONS:
        t = datetime.datetime.combine(day, start)
        while t.time() <= end:
            minutes.append(t)
            t += datetime.timedelta(minutes=1)
    return minutes


class SimulationEventSource(AbstractEventSource):
    def __init__(self, env):
        self._env = env

    def _at(self, event_type, dt, **kwargs):
        return Event(event_type, calendar_dt=dt, trading_dt=dt, **kwargs)

    def events(self, start_date, end_date, frequency):
        proxy = self._env.data_proxy
        for day in proxy.get_trading_dates(start_date, end_date):
            day = day.date()
            yield self._at(EVENT.BEFORE_TRADING, datetime.datetime.combine(day, BEFORE_TRADING_TIME))
            if frequency == "1m":
                for minute in stock_minutes(day):
                    yield self._at(EVENT.BAR, minute)
            elif frequency == "1d":
                yield self._at(EVENT.BAR, datetime.datetime.combine(day, datetime.time(15, 0)))
            elif frequency == "tick":
                universe = sorted(self._env.get_universe())
                for tick in self._env.data_source.get_merge_ticks(universe, day):
                    yield self._at(EVENT.TICK, tick.datetime, tick=tick)
            yield self._at(EVENT.AFTER_TRADING, datetime.datetime.combine(day, AFTER_TRADING_TIME))

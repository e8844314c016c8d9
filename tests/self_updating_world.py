"""A backtest world for the stores kept in the engine's self-updating bundle files: a stand-in
environment whose data-service client is initialised, a data source with a calendar and a few
instruments, and helpers to read the engine's user warnings."""

import datetime

import pandas as pd
from vantor.const import TRADING_CALENDAR_TYPE
from vantor.data.base_data_source import BaseDataSource
from vantor.model.instrument import Instrument

# Six trading days: Tuesday 2 January to Tuesday 9 January 2024.
CALENDAR = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05",
                             "2024-01-08", "2024-01-09"])
DAYS = [d.date() for d in CALENDAR]
END_DATE = DAYS[-1]

INSTRUMENTS = [
    Instrument({"order_book_id": "000001.XSHE", "type": "CS", "symbol": "PING AN BANK"}),
    Instrument({"order_book_id": "A2401", "type": "Future", "underlying_symbol": "A"}),
    Instrument({"order_book_id": "A2405", "type": "Future", "underlying_symbol": "A"}),
    Instrument({"order_book_id": "A88", "type": "Future", "underlying_symbol": "A"}),
    Instrument({"order_book_id": "A888", "type": "Future", "underlying_symbol": "A"}),
]


class CalendarSource(BaseDataSource):
    """The installed data source the stores' callbacks ask for trading dates."""

    def __init__(self):
        super().__init__({TRADING_CALENDAR_TYPE.EXCHANGE: CALENDAR})

    def get_instruments(self, id_or_syms=None, types=None):
        if id_or_syms is None:
            return list(INSTRUMENTS)
        return [i for i in INSTRUMENTS if i.order_book_id in id_or_syms]


def make_world(make_env, lumeqc_init=True):
    env = make_env({"base": {"end_date": END_DATE}})
    env.lumeqc_init = lumeqc_init
    env.set_data_source(CalendarSource())
    return env


def instrument(order_book_id):
    return next(i for i in INSTRUMENTS if i.order_book_id == order_book_id)


def user_warnings(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == "vantor.user_system_log" and r.levelname == "WARNING"]


def at(day, hour=0, minute=0):
    return datetime.datetime.combine(day, datetime.time(hour, minute))

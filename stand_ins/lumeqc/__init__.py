"""Stand-in of the ``lumeqc`` data-service client for developing and testing plug-ins.

Answers come from in-memory tables and settings filled by tests through
``lumeqc.testing``; every call is recorded there. Nothing reaches a network.
"""

import datetime

import pandas as pd

from lumeqc import testing
from lumeqc._service import service
from lumeqc._tables import (concat_or_none, day_mask, ids_of, rows_by_day, select_columns,
                            time_mask, with_id_level)

DEFAULT_VERSION = "2.11.12"
__version__ = DEFAULT_VERSION

_state = testing.state


class Instrument:
    """A client instrument record: its attributes are exactly the mapping it was filled
    with (``__dict__``); ``tick_size()`` answers the tick size kept aside for it."""

    def __init__(self, mapping):
        self.__dict__.update(mapping)

    def tick_size(self):
        size = _state.tick_sizes.get(self.__dict__.get("order_book_id"))
        if size is None:
            return 1.0 if self.__dict__.get("type") == "Future" else 0.01
        return size

    def __repr__(self):
        return "Instrument({!r})".format(self.__dict__.get("order_book_id"))


@service("init")
def init(*args, **kwargs):
    _state.initialized = True


def initialized():
    return _state.initialized


# instruments and calendar

@service("all_instruments")
def all_instruments(type=None, date=None, market="cn"):
    rows = list(_state.instruments.values())
    if type is not None:
        types = {type} if isinstance(type, str) else set(type)
        rows = [r for r in rows if r.get("type") in types]
    if not rows:
        return pd.DataFrame(columns=["order_book_id"])
    return pd.DataFrame(rows)


@service("instruments")
def instruments(order_book_ids, market="cn"):
    if isinstance(order_book_ids, str):
        record = _state.instruments.get(order_book_ids)
        return None if record is None else Instrument(record)
    return [Instrument(_state.instruments[i]) for i in order_book_ids
            if i in _state.instruments]


@service("get_trading_dates")
def get_trading_dates(start_date, end_date, market="cn"):
    dates = pd.DatetimeIndex(_state.trading_dates)
    return [d.date() for d in dates[day_mask(dates, start_date, end_date)]]


def _calendar(order_book_id, start_date, end_date):
    dates = pd.DatetimeIndex(_state.trading_dates)
    if start_date is None:
        record = _state.instruments.get(order_book_id, {})
        listed = record.get("listed_date")
        if listed not in (None, "", "0000-00-00"):
            start_date = listed
    if end_date is None:
        end_date = datetime.date.today()
    return dates[day_mask(dates, start_date, end_date)]


def _flag_frame(table, order_book_ids, start_date, end_date):
    ids = ids_of(order_book_ids)
    dates = _calendar(ids[0], start_date, end_date)
    if not len(dates):
        return None
    return pd.DataFrame({i: [d in table.get(i, ()) for d in dates] for i in ids},
                        index=pd.DatetimeIndex(dates, name="date"))


@service("is_suspended")
def is_suspended(order_book_ids, start_date=None, end_date=None, market="cn"):
    """Flags by trading date, one column per id; the whole history without dates."""
    return _flag_frame(_state.suspended, order_book_ids, start_date, end_date)


@service("is_st_stock")
def is_st_stock(order_book_ids, start_date=None, end_date=None, market="cn"):
    return _flag_frame(_state.st, order_book_ids, start_date, end_date)


@service("_is_st_stock")
def _is_st_stock(order_book_id, date):
    return pd.Timestamp(date).normalize() in _state.st.get(order_book_id, ())


# prices

@service("get_price")
def get_price(order_book_ids, start_date=None, end_date=None, frequency="1d", fields=None,
              adjust_type="pre", skip_suspended=False, expect_df=True, time_slice=None,
              market="cn"):
    """Rows of the filled frames from ``start_date`` to ``end_date`` (a bound without a time
    of day stands for its whole day; daily rows compare by day; minute and tick rows of a
    frame with a ``trading_date`` column are selected by that column). Answers a frame
    indexed by (``order_book_id``, ``datetime``), or, for one id and one field name, a
    series indexed by time alone; None when nothing is selected."""
    ids = ids_of(order_book_ids)
    frames = []
    for order_book_id in ids:
        frame = _state.prices.get((order_book_id, frequency))
        if frame is None:
            continue
        if frequency != "1d" and "trading_date" in frame.columns:
            mask = day_mask(frame["trading_date"], start_date, end_date)
        else:
            mask = time_mask(frame.index, start_date, end_date, by_day=frequency == "1d")
        selected = frame[mask]
        if len(selected):
            frames.append(with_id_level(selected, order_book_id, "datetime"))
    result = concat_or_none(frames)
    if result is None:
        return None
    result = select_columns(result, fields)
    if isinstance(fields, str) and isinstance(order_book_ids, str):
        return result[fields].droplevel(0)
    return result


# reference tables answered through set_answer / set_handler

@service("get_dividend")
def get_dividend(order_book_ids, start_date=None, end_date=None, adjusted=True, market="cn"):
    return None


@service("get_split")
def get_split(order_book_ids, start_date=None, end_date=None, market="cn"):
    return None


@service("get_share_transformation")
def get_share_transformation(predecessor=None, market="cn"):
    return None


@service("get_yield_curve")
def get_yield_curve(start_date=None, end_date=None, tenor=None, market="cn"):
    return None


@service("future_commission_margin")
def future_commission_margin(order_book_ids=None, fields=None, hedge_flag="speculation"):
    return None


@service("get_trading_hours")
def get_trading_hours(order_book_id, date=None, expected_fmt="str", frequency="1m",
                      market="cn"):
    return _state.trading_hours.get(order_book_id)


@service("get_dominant_future")
def get_dominant_future(underlying_symbol, start_date=None, end_date=None, rule=0,
                        market="cn"):
    """Dominant contract ids by trading date over the range, or None."""
    series = _state.dominant.get(underlying_symbol)
    if series is None:
        return None
    selected = series[day_mask(series.index, start_date, end_date)]
    return selected if len(selected) else None


@service("get_open_auction_info")
def get_open_auction_info(order_book_ids, start_date=None, end_date=None, fields=None,
                          market="cn"):
    return rows_by_day(_state.open_auction, order_book_ids, start_date, end_date, "datetime",
                       fields)


class _Fenji:
    """The structured-fund namespace: every attribute is a recorded client function that
    answers through ``set_answer("fenji.<name>", ...)`` (None by default)."""

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return service("fenji." + name)(lambda *args, **kwargs: None)

    def __repr__(self):
        return "<lumeqc.fenji>"


fenji = _Fenji()

from lumeqc import client, fund, futures, share  # noqa: E402

__all__ = [
    "all_instruments", "instruments", "get_trading_dates", "is_suspended", "_is_st_stock",
    "is_st_stock", "get_price", "get_dividend", "get_split", "get_share_transformation",
    "get_yield_curve", "future_commission_margin", "get_trading_hours", "get_dominant_future",
    "get_open_auction_info", "fenji", "futures", "fund", "client", "share", "init",
]

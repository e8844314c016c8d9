"""Futures queries of the stand-in client."""

from lumeqc import testing
from lumeqc._service import service
from lumeqc._tables import day_mask, rows_by_day


@service("futures.get_trading_parameters")
def get_trading_parameters(order_book_ids, start_date=None, end_date=None, fields=None,
                           market="cn"):
    """Rows by (``order_book_id``, ``trading_date``) over the days of the range (every day
    when no range is given), with the columns asked for; None when nothing is selected."""
    return rows_by_day(testing.state.trading_parameters, order_book_ids, start_date, end_date,
                       "trading_date", fields)


@service("futures.get_dominant")
def get_dominant(underlying_symbol, start_date=None, end_date=None, rule=0, rank=1,
                 market="cn"):
    """Trading date to that day's dominant contract id over the range, or None."""
    series = testing.state.dominant.get(underlying_symbol)
    if series is None:
        return None
    selected = series[day_mask(series.index, start_date, end_date)]
    return selected if len(selected) else None

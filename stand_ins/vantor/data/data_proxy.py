"""The engine's data proxy: what strategies and components ask by ``order_book_id``,
forwarded to the installed data source with the id turned into its ``Instrument``."""

import datetime

from vantor.const import TRADING_CALENDAR_TYPE
from vantor.data.trading_dates_mixin import TradingDatesMixin
from vantor.model.bar import BarObject


class DataProxy(TradingDatesMixin):
    def __init__(self, data_source, price_board=None):
        self._data_source = data_source
        self._price_board = price_board
        # The calendar is read from the source on first use: some sources load it lazily.
        self._calendars = None

    @property
    def trading_calendars(self):
        if self._calendars is None:
            self._calendars = self._data_source.get_trading_calendars()
        return self._calendars

    @trading_calendars.setter
    def trading_calendars(self, value):
        self._calendars = value

    def set_price_board(self, price_board):
        self._price_board = price_board

    # instruments

    def instruments(self, order_book_ids):
        """One id gives its ``Instrument`` (None when unknown); a list gives a list."""
        if isinstance(order_book_ids, str):
            found = list(self._data_source.get_instruments(id_or_syms=[order_book_ids]))
            return found[0] if found else None
        return list(self._data_source.get_instruments(id_or_syms=list(order_book_ids)))

    def instrument(self, order_book_id):
        return self.instruments(order_book_id)

    def all_instruments(self, types=None):
        return list(self._data_source.get_instruments(types=types))

    def _instrument(self, id_or_ins):
        return self.instrument(id_or_ins) if isinstance(id_or_ins, str) else id_or_ins

    # calendar

    def get_trading_dt(self, calendar_dt):
        """The trading datetime of a calendar datetime: its clock time on the trading date
        it belongs to. ``RuntimeError`` when the calendar does not cover it."""
        try:
            trading_date = self.get_future_trading_date(calendar_dt)
        except (IndexError, KeyError, TypeError, NotImplementedError) as e:
            raise RuntimeError("no trading datetime for {}".format(calendar_dt)) from e
        return datetime.datetime.combine(trading_date.date(), calendar_dt.time())

    def get_trading_calendar(self, trading_calendar_type=None):
        if trading_calendar_type is None:
            trading_calendar_type = TRADING_CALENDAR_TYPE.EXCHANGE
        return self.trading_calendars[trading_calendar_type]

    # bars, ticks and prices

    def get_bar(self, order_book_id, dt, frequency="1d"):
        """The source's bar wrapped for attribute access, or None when it has none."""
        instrument = self._instrument(order_book_id)
        bar = self._data_source.get_bar(instrument, dt, frequency)
        if bar is None:
            return None
        return BarObject(instrument, bar, dt)

    def history_bars(self, order_book_id, bar_count, frequency, field, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        return self._data_source.history_bars(
            self._instrument(order_book_id), bar_count, frequency, field, dt,
            skip_suspended=skip_suspended, include_now=include_now, adjust_type=adjust_type,
            adjust_orig=adjust_orig)

    def history_ticks(self, order_book_id, count, dt):
        return self._data_source.history_ticks(self._instrument(order_book_id), count, dt)

    def current_snapshot(self, order_book_id, frequency, dt):
        return self._data_source.current_snapshot(self._instrument(order_book_id), frequency, dt)

    def get_settle_price(self, order_book_id, date):
        return self._data_source.get_settle_price(self._instrument(order_book_id), date)

    def get_open_auction_bar(self, order_book_id, dt):
        return self._data_source.get_open_auction_bar(self._instrument(order_book_id), dt)

    def get_last_price(self, order_book_id):
        return self._price_board.get_last_price(order_book_id)

    def get_limit_up(self, order_book_id):
        return self._price_board.get_limit_up(order_book_id)

    def get_limit_down(self, order_book_id):
        return self._price_board.get_limit_down(order_book_id)

    # reference data

    def is_suspended(self, order_book_id, dates):
        return self._data_source.is_suspended(order_book_id, dates)

    def is_st_stock(self, order_book_id, dates):
        return self._data_source.is_st_stock(order_book_id, dates)

    def get_dividend(self, order_book_id):
        return self._data_source.get_dividend(self._instrument(order_book_id))

    def get_split(self, order_book_id):
        return self._data_source.get_split(self._instrument(order_book_id))

    def get_share_transformation(self, order_book_id):
        return self._data_source.get_share_transformation(order_book_id)

    def get_yield_curve(self, start_date, end_date, tenor=None):
        return self._data_source.get_yield_curve(start_date, end_date, tenor)

    def get_commission_info(self, order_book_id):
        return self._data_source.get_commission_info(self._instrument(order_book_id))

    def get_futures_trading_parameters(self, order_book_id, dt):
        return self._data_source.get_futures_trading_parameters(
            self._instrument(order_book_id), dt)

    def available_data_range(self, frequency):
        return self._data_source.available_data_range(frequency)

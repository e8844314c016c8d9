"""Interfaces between the engine and the components a plug-in installs.

Only the operations every implementation must define are abstract. A data source answers
whatever subset of queries its run needs, so the data-source operations raise
``NotImplementedError`` unless a subclass overrides them (or binds them on the instance).
"""

import abc


class AbstractMod(abc.ABC):
    """A plug-in: started once per run by the mod loader, stopped at the end."""

    @abc.abstractmethod
    def start_up(self, env, mod_config):
        raise NotImplementedError

    @abc.abstractmethod
    def tear_down(self, success, exception=None):
        raise NotImplementedError


class AbstractEventSource(abc.ABC):
    """Produces the run's events; the engine pulls ``events`` one event at a time."""

    @abc.abstractmethod
    def events(self, start_date, end_date, frequency):
        raise NotImplementedError

    def get_state(self):
        return None

    def set_state(self, state):
        pass


class AbstractPriceBoard(abc.ABC):
    """Answers the current prices of an instrument, by ``order_book_id``."""

    @abc.abstractmethod
    def get_last_price(self, order_book_id):
        raise NotImplementedError

    @abc.abstractmethod
    def get_limit_up(self, order_book_id):
        raise NotImplementedError

    @abc.abstractmethod
    def get_limit_down(self, order_book_id):
        raise NotImplementedError

    @abc.abstractmethod
    def get_a1(self, order_book_id):
        raise NotImplementedError

    @abc.abstractmethod
    def get_b1(self, order_book_id):
        raise NotImplementedError


class AbstractFrontendValidator(abc.ABC):
    """Vets orders before they reach the broker: None accepts, a text is the refusal."""

    @abc.abstractmethod
    def validate_submission(self, order, account=None):
        raise NotImplementedError

    @abc.abstractmethod
    def validate_cancellation(self, order, account=None):
        raise NotImplementedError


class AbstractDataSource(abc.ABC):
    """The engine's data-source contract. Every query has a default that raises
    ``NotImplementedError``; the engine only asks what the run needs, and a source may bind
    some of them on the instance, which an abstract method would forbid."""

    def get_instruments(self, id_or_syms=None, types=None):
        raise NotImplementedError

    def get_trading_calendars(self):
        raise NotImplementedError

    def get_yield_curve(self, start_date, end_date, tenor=None):
        raise NotImplementedError

    def get_dividend(self, instrument):
        raise NotImplementedError

    def get_split(self, instrument):
        raise NotImplementedError

    def get_share_transformation(self, order_book_id):
        raise NotImplementedError

    def get_bar(self, instrument, dt, frequency):
        raise NotImplementedError

    def get_open_auction_bar(self, instrument, dt):
        raise NotImplementedError

    def get_settle_price(self, instrument, date):
        raise NotImplementedError

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        raise NotImplementedError

    def history_ticks(self, instrument, count, dt):
        raise NotImplementedError

    def current_snapshot(self, instrument, frequency, dt):
        raise NotImplementedError

    def get_trading_minutes_for(self, instrument, trading_dt):
        raise NotImplementedError

    def available_data_range(self, frequency):
        raise NotImplementedError

    def get_commission_info(self, instrument):
        raise NotImplementedError

    def get_futures_trading_parameters(self, instrument, dt):
        raise NotImplementedError

    def get_merge_ticks(self, order_book_id_list, trading_date, last_dt=None):
        raise NotImplementedError

    def is_suspended(self, order_book_id, dates):
        raise NotImplementedError

    def is_st_stock(self, order_book_id, dates):
        raise NotImplementedError

    def get_algo_bar(self, id_or_ins, start_min, end_min, dt):
        raise NotImplementedError

    def get_open_auction_volume(self, instrument, dt):
        raise NotImplementedError


"""Base of the engine's bundle data sources: the constants plug-ins read of it."""

from vantor.const import INSTRUMENT_TYPE
from vantor.data.trading_dates_mixin import TradingDatesMixin
from vantor.interface import AbstractDataSource


class BaseDataSource(TradingDatesMixin, AbstractDataSource):
    DEFAULT_INS_TYPES = (
        INSTRUMENT_TYPE.CS, INSTRUMENT_TYPE.FUTURE, INSTRUMENT_TYPE.ETF, INSTRUMENT_TYPE.LOF,
        INSTRUMENT_TYPE.INDX, INSTRUMENT_TYPE.PUBLIC_FUND, INSTRUMENT_TYPE.REPO,
        INSTRUMENT_TYPE.CONVERTIBLE, INSTRUMENT_TYPE.OPTION, INSTRUMENT_TYPE.SPOT,
    )
    OPEN_AUCTION_BAR_FIELDS = ["datetime", "open", "limit_up", "limit_down", "volume",
                               "total_turnover"]

    def __init__(self, trading_calendars=None):
        TradingDatesMixin.__init__(self, trading_calendars or {})

    def get_trading_calendars(self):
        return self.trading_calendars


__all__ = ["BaseDataSource", "TradingDatesMixin"]

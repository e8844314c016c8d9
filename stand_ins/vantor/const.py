"""Enumerations shared by the engine and its plug-ins."""

from enum import Enum, StrEnum


class RUN_TYPE(Enum):
    BACKTEST = "b"
    PAPER_TRADING = "p"
    LIVE_TRADING = "r"


class COMMISSION_TYPE(Enum):
    BY_MONEY = "by_money"
    BY_VOLUME = "by_volume"


class TRADING_CALENDAR_TYPE(Enum):
    EXCHANGE = "EXCHANGE"
    INTER_BANK = "INTERBANK"


class INSTRUMENT_TYPE(StrEnum):
    """Instrument types; members equal the ``type`` text of an instrument record and sort
    by that text, which is the order in which stores of several types are visited."""

    CS = "CS"
    FUTURE = "Future"
    OPTION = "Option"
    ETF = "ETF"
    LOF = "LOF"
    INDX = "INDX"
    CONVERTIBLE = "Convertible"
    PUBLIC_FUND = "PublicFund"
    REPO = "Repo"
    SPOT = "Spot"


class DEFAULT_ACCOUNT_TYPE(Enum):
    STOCK = "STOCK"
    FUTURE = "FUTURE"


class ALGO(Enum):
    VWAP = "VWAP"
    TWAP = "TWAP"


class EXECUTION_PHASE(Enum):
    GLOBAL = "[全局]"
    ON_INIT = "[程序初始化]"
    BEFORE_TRADING = "[日内交易前]"
    OPEN_AUCTION = "[集合竞价]"
    ON_BAR = "[盘中 handle_bar 函数]"
    ON_TICK = "[盘中 handle_tick 函数]"
    AFTER_TRADING = "[日内交易后]"
    FINALIZED = "[程序结束]"
    SCHEDULED = "[scheduler函数内]"


class SIDE(Enum):
    BUY = "BUY"
    SELL = "SELL"


class ORDER_TYPE(Enum):
    MARKET = "MARKET"
    LIMIT = "LIMIT"

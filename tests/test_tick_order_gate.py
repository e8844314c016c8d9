"""The tick order gate: stock orders of the two stock exchanges refused outside the trading
windows of the engine's calendar clock (and ".XSHE" ones from 14:47), everything else passing;
the reason translated before it is filled."""

import datetime
import inspect
import typing
from typing import Optional

import numpy as np
import pytest
from vantor.interface import AbstractDataSource
from vantor.model.instrument import Instrument
from vantor.model.order import Order
from vantor.portfolio.account import Account
from vantor.utils.i18n import set_translations

import vantor_mod_orbisto_data.tick_order_gate as gate_module
from vantor_mod_orbisto_data.tick_order_gate import TickOrderGate

INSTRUMENTS = {i.order_book_id: i for i in [
    Instrument({"order_book_id": "000001.XSHE", "type": "CS"}),
    Instrument({"order_book_id": "600000.XSHG", "type": "CS"}),
    Instrument({"order_book_id": "RB2605", "type": "Future"}),
    Instrument({"order_book_id": "510050.XSHG", "type": "ETF"}),
    Instrument({"order_book_id": "00700.XHKG", "type": "CS"}),
]}
DAY = datetime.date(2026, 12, 17)
TRADING_DT = datetime.datetime(2026, 12, 18, 9, 0)


class InstrumentSource(AbstractDataSource):
    def get_instruments(self, id_or_syms=None, types=None):
        return [INSTRUMENTS[i] for i in (id_or_syms or INSTRUMENTS) if i in INSTRUMENTS]


@pytest.fixture
def env(make_env):
    env = make_env({"base": {"frequency": "tick"}})
    env.set_data_source(InstrumentSource())
    env.trading_dt = TRADING_DT
    yield env
    set_translations(None)


def at(env, *clock):
    env.calendar_dt = datetime.datetime.combine(DAY, datetime.time(*clock))


# time of day -> accepted for ".XSHG", accepted for ".XSHE"
WINDOWS = [
    ((9, 29, 59, 999999), False, False),
    ((9, 30), True, True),
    ((11, 29, 59, 999999), True, True),
    ((11, 30), False, False),
    ((12, 59, 59, 999999), False, False),
    ((13, 0), True, True),
    ((14, 46, 59, 999999), True, True),
    ((14, 47), True, False),
    ((14, 59, 59, 999999), True, False),
    ((15, 0), False, False),
    ((21, 0), False, False),
    ((3, 0), False, False),
]


@pytest.mark.parametrize("clock, xshg, xshe", WINDOWS, ids=[":".join(map(str, w[0])) for w in WINDOWS])
def test_stock_windows(env, clock, xshg, xshe):
    gate = TickOrderGate(env)
    at(env, *clock)
    assert (gate.validate_submission(Order("600000.XSHG")) is None) is xshg
    assert (gate.validate_submission(Order("000001.XSHE"), None) is None) is xshe


@pytest.mark.parametrize("order_book_id", ["RB2605", "510050.XSHG", "00700.XHKG"])
@pytest.mark.parametrize("clock", [(3, 0), (12, 0), (14, 50), (15, 0)])
def test_other_instruments_always_pass(env, order_book_id, clock):
    at(env, *clock)
    assert TickOrderGate(env).validate_submission(Order(order_book_id)) is None


def test_the_reason_names_the_order_and_the_trading_datetime(env):
    at(env, 14, 47)
    assert TickOrderGate(env).validate_submission(Order("000001.XSHE")) == \
        "Not supported trading period for 000001.XSHE on 2026-12-18 09:00:00"


def test_the_reason_is_translated_before_it_is_filled(env, monkeypatch):
    set_translations({"Not supported trading period for {order_book_id} on {date}":
                      "{date}: {order_book_id} hors séance"})
    at(env, 8, 0)
    gate = TickOrderGate(env)
    assert gate.validate_submission(Order("600000.XSHG")) == "2026-12-18 09:00:00: 600000.XSHG hors séance"
    # the module's translation function is read at each refusal
    monkeypatch.setattr(gate_module, "_", lambda text: "[" + text + "]")
    assert gate.validate_submission(Order("600000.XSHG")).startswith("[Not supported")


@pytest.mark.parametrize("clock", [(3, 0), (10, 0), (14, 50)])
def test_every_cancellation_passes(env, clock):
    at(env, *clock)
    gate = TickOrderGate(env)
    assert gate.validate_cancellation(Order("000001.XSHE")) is None
    assert gate.validate_cancellation(Order("000001.XSHE"), account=None) is None


def test_construction_keeps_the_environment_only(env):
    gate = TickOrderGate(env)
    assert vars(gate) == {"_env": env}


def test_an_unknown_instrument_passes_the_error_on(env):
    at(env, 10, 0)
    with pytest.raises(AttributeError):
        TickOrderGate(env).validate_submission(Order("999999.XSHE"))


def test_the_module_holds_the_names_of_the_annotations():
    assert (gate_module.Order, gate_module.Account, gate_module.Optional) == (Order, Account, Optional)


POK = inspect.Parameter.POSITIONAL_OR_KEYWORD
CHECK = inspect.Signature([inspect.Parameter("self", POK),
                           inspect.Parameter("order", POK, annotation=Order),
                           inspect.Parameter("account", POK, default=None, annotation=Optional[Account])],
                          return_annotation=Optional[str])


@pytest.mark.parametrize("name", ["validate_submission", "validate_cancellation"])
def test_both_checks_carry_their_annotations(env, name):
    on_class = getattr(TickOrderGate, name)
    assert inspect.signature(on_class) == CHECK
    assert str(inspect.signature(getattr(TickOrderGate(env), name))) == \
        "(order: vantor.model.order.Order, account: Optional[vantor.portfolio.account.Account] = None)" \
        " -> Optional[str]"
    assert typing.get_type_hints(on_class) == {"order": Order, "account": Optional[Account],
                                               "return": Optional[str]}
    assert str(inspect.signature(TickOrderGate)) == "(env)"


def test_the_checks_take_their_arguments_by_keyword(env):
    at(env, 12, 0)
    gate = TickOrderGate(env=env)
    assert gate.validate_submission(order=Order("600000.XSHG"), account=None).startswith("Not supported")
    assert TickOrderGate.validate_submission(gate, account=None, order=Order("RB2605")) is None
    assert gate.validate_cancellation(account=None, order=Order("600000.XSHG")) is None


# a call of a wrong shape -> Python's own TypeError
ARGUMENT_ERRORS = [
    (lambda gate: gate.validate_submission(),
     "TickOrderGate.validate_submission() missing 1 required positional argument: 'order'"),
    (lambda gate: gate.validate_submission(Order("600000.XSHG"), None, None),
     "TickOrderGate.validate_submission() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda gate: gate.validate_submission(Order("600000.XSHG"), acount=None),
     "TickOrderGate.validate_submission() got an unexpected keyword argument 'acount'. Did you mean 'account'?"),
    (lambda gate: gate.validate_cancellation(Order("600000.XSHG"), order=None),
     "TickOrderGate.validate_cancellation() got multiple values for argument 'order'"),
    (lambda gate: TickOrderGate.validate_cancellation(),
     "TickOrderGate.validate_cancellation() missing 2 required positional arguments: 'self' and 'order'"),
    (lambda gate: TickOrderGate(),
     "TickOrderGate.__init__() missing 1 required positional argument: 'env'"),
    (lambda gate: TickOrderGate(gate, gate),
     "TickOrderGate.__init__() takes 2 positional arguments but 3 were given"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS, ids=range(len(ARGUMENT_ERRORS)))
def test_a_call_of_a_wrong_shape_raises_pythons_own_error(env, call, message):
    with pytest.raises(TypeError) as raised:
        call(TickOrderGate(env))
    assert str(raised.value) == message


class Suffixed(str):
    """An id whose endswith answers `answer`, or raises it."""

    def __new__(cls, text, answer):
        self = super().__new__(cls, text)
        self.answer = answer
        return self

    def endswith(self, suffix):
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


class Untruthful:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class Incomparable:
    def __ne__(self, other):
        raise ZeroDivisionError("no comparison")


@pytest.fixture
def any_stock(env, monkeypatch):
    """Every id is the stock of the given type ("CS" unless set); the clock at noon."""
    kind = {"type": "CS"}
    monkeypatch.setattr(env.data_proxy, "instruments",
                        lambda order_book_id: Instrument({"order_book_id": order_book_id, "type": kind["type"]}))
    at(env, 12, 0)
    return kind


REFUSED = "refused"

# order_book_id -> None (passes), REFUSED, or the error raised: as the same test in plain Python
ABSURD_IDS = [
    (None, AttributeError("'NoneType' object has no attribute 'endswith'")),
    (10 ** 100, AttributeError("'int' object has no attribute 'endswith'")),
    ("\udc80.XSHE", REFUSED),
    ("600000.\udc80", None),
    (Suffixed("600000.XSHG", []), None),
    (Suffixed("600000.XSHG", ["yes"]), REFUSED),
    (Suffixed("600000.XSHG", np.bool_(True)), REFUSED),
    (Suffixed("600000.XSHG", Untruthful()), ZeroDivisionError("no truth")),
    (Suffixed("600000.XSHG", TypeError("its own")), TypeError("its own")),
]


@pytest.mark.parametrize("order_book_id, expected", ABSURD_IDS, ids=range(len(ABSURD_IDS)))
def test_an_absurd_order_book_id(env, any_stock, order_book_id, expected):
    gate = TickOrderGate(env)
    if isinstance(expected, BaseException):
        with pytest.raises(type(expected)) as raised:
            gate.validate_submission(Order(order_book_id))
        assert str(raised.value) == str(expected)
    elif expected == REFUSED:
        assert gate.validate_submission(Order(order_book_id)) == \
            f"Not supported trading period for {order_book_id} on 2026-12-18 09:00:00"
    else:
        assert gate.validate_submission(Order(order_book_id)) is None


# instrument type -> as for ABSURD_IDS, the id being "600000.XSHG"
ABSURD_TYPES = [
    (None, None),
    (10 ** 100, None),
    ("\udc80", None),
    (np.str_("CS"), REFUSED),
    (Suffixed("CS", False), REFUSED),
    (Incomparable(), ZeroDivisionError("no comparison")),
    (np.array(["CS", "CS"]), ValueError),
]


@pytest.mark.parametrize("kind, expected", ABSURD_TYPES, ids=range(len(ABSURD_TYPES)))
def test_an_absurd_instrument_type(env, any_stock, kind, expected):
    any_stock["type"] = kind
    gate = TickOrderGate(env)
    if expected is ValueError:
        with pytest.raises(ValueError, match="truth value of an array"):
            gate.validate_submission(Order("600000.XSHG"))
    elif isinstance(expected, BaseException):
        with pytest.raises(type(expected), match=str(expected)):
            gate.validate_submission(Order("600000.XSHG"))
    elif expected == REFUSED:
        assert gate.validate_submission(Order("600000.XSHG")).startswith("Not supported")
    else:
        assert gate.validate_submission(Order("600000.XSHG")) is None


def test_a_clock_that_gives_no_time_of_day(env, any_stock):
    env.calendar_dt = datetime.date(2026, 12, 17)  # a date has no time()
    with pytest.raises(AttributeError):
        TickOrderGate(env).validate_submission(Order("600000.XSHG"))
    env.calendar_dt = type("Clock", (), {"time": lambda self: "12:00"})()
    with pytest.raises(TypeError, match="'<=' not supported between instances of 'datetime.time' and 'str'"):
        TickOrderGate(env).validate_submission(Order("600000.XSHG"))

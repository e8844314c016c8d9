"""The tick order gate: stock orders of the two stock exchanges refused outside the trading
windows of the engine's calendar clock (and ".XSHE" ones from 14:47), everything else passing;
the reason translated before it is filled."""

import datetime

import pytest
from vantor.interface import AbstractDataSource
from vantor.model.instrument import Instrument
from vantor.model.order import Order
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

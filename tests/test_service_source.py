"""ServiceSource: construction, instruments, flags, reference tables, futures parameters,
the data range and the queries it does not serve; every client call is checked as made."""

import datetime
import gc
import logging
import weakref

import numpy as np
import pandas as pd
import pytest
from lumeqc import testing
from vantor.const import COMMISSION_TYPE, TRADING_CALENDAR_TYPE
from vantor.core.events import EVENT
from vantor.model.instrument import FuturesTradingParameters, Instrument

from test_service_source_support import (DAYS, FIN_FUTURE, FUTURE, INSTRUMENTS, STOCK,
                                         STOCK2, env, instrument, source)  # noqa: F401
from vantor_mod_orbisto_data.data_sources import service_source
from vantor_mod_orbisto_data.data_sources.service_source import ServiceSource


def call_list(name=None):
    calls = testing.calls if name is None else testing.calls_of(name)
    return [(c.name, c.args, c.kwargs) for c in calls]


# construction -------------------------------------------------------------------------------

def test_construction_loads_instruments_and_calendar_once(env):
    testing.set_instruments([{"order_book_id": "", "type": "CS"},
                             {"order_book_id": None, "type": "CS"}])
    src = ServiceSource()

    ids = [r["order_book_id"] for r in INSTRUMENTS] + ["", None]
    assert call_list() == [
        ("all_instruments", (), {}),
        ("instruments", (ids,), {}),
        ("get_trading_dates", ("2005-01-04", "2050-01-01"), {}),
    ]
    # Ids that are not a non-empty text make no instrument.
    assert sorted(src._ins_id_or_sym_type_map) == sorted(
        [STOCK, STOCK2, FUTURE, FIN_FUTURE, "PingAn", "PuFa", "A", "IF"])
    assert isinstance(src._trading_dates, pd.DatetimeIndex)
    assert list(src._trading_dates) == list(DAYS)
    assert src.get_trading_calendars() is src.trading_calendars
    assert src.trading_calendars == {TRADING_CALENDAR_TYPE.EXCHANGE: src._trading_dates}
    assert src._history_cache == {} and src._minute_bar_cache.get_size() == 512
    assert len(env.event_bus.listeners(EVENT.PRE_BEFORE_TRADING)) == 1


def test_tick_size_is_asked_on_first_use_and_memoised(source, env):
    stock, twin = instrument(env, STOCK), list(source.get_instruments([STOCK]))[0]
    assert call_list() == []
    assert stock.tick_size() == 0.01 and twin.tick_size() == 0.01
    assert call_list() == [("instruments", (STOCK,), {})]


def test_failed_construction_registers_no_listener(env):
    testing.set_error("get_trading_dates", RuntimeError("service down"))
    with pytest.raises(RuntimeError, match="service down"):
        ServiceSource()
    assert env.event_bus.listeners(EVENT.PRE_BEFORE_TRADING) == []


def test_pre_before_trading_empties_the_same_day_cache_dict(source, env):
    cache = source._history_cache
    cache["x"] = 1
    env.event_bus.publish_event(type("E", (), {"event_type": EVENT.PRE_BEFORE_TRADING})())
    assert source._history_cache is cache and cache == {}


# instruments --------------------------------------------------------------------------------

ALL_IN_STORE_ORDER = [STOCK, STOCK2, FUTURE, FIN_FUTURE]


@pytest.mark.parametrize("id_or_syms, types, expected", [
    (None, None, ALL_IN_STORE_ORDER),
    (None, [], ALL_IN_STORE_ORDER),
    (None, ["Future"], [FUTURE, FIN_FUTURE]),
    (None, ["Future", "CS", "Future"], [FUTURE, FIN_FUTURE, STOCK, STOCK2, FUTURE, FIN_FUTURE]),
    (None, ["Option", None], []),
    ([], ["Future"], []),
    # Sorted by type (stocks first), each type in the caller's order; unknown ids dropped.
    ([FUTURE, "nope", STOCK2, "PingAn"], None, [STOCK2, STOCK, FUTURE]),
    ([FIN_FUTURE, STOCK], ["Future"], [STOCK, FIN_FUTURE]),
])
def test_get_instruments(source, id_or_syms, types, expected):
    found = source.get_instruments(id_or_syms, types)
    assert [i.order_book_id for i in found] == expected


def test_get_instruments_looks_up_only_when_iterated(source):
    by_id = source.get_instruments(id_or_syms=[STOCK])
    by_type = source.get_instruments(types=["CS"])
    source._ins_id_or_sym_type_map.clear()
    source._instruments_stores.pop("CS")
    assert list(by_id) == [] and list(by_type) == []


def test_an_iterator_in_a_reference_cycle_is_collected(source):
    """The iterator shows the collector what it holds: a cycle through it (a source keeping one
    of its own iterators) is freed, half-read or not."""
    references = []
    for pulled in (0, 1):
        src = object.__new__(ServiceSource)
        vars(src).update(vars(source))
        src.kept = src.get_instruments([STOCK, STOCK2])
        for _ in range(pulled):
            next(src.kept)
        references.append(weakref.ref(src.kept))
        del src
    gc.collect()
    assert [reference() for reference in references] == [None, None]


def test_a_key_of_two_stores_maps_to_the_later_type(env):
    testing.set_instruments([{"order_book_id": "000002.XSHE", "symbol": "A", "type": "CS"}])
    src = ServiceSource()
    assert src._ins_id_or_sym_type_map["A"] == "Future"
    assert [i.order_book_id for i in src.get_instruments(["A"])] == [FUTURE]


# flags --------------------------------------------------------------------------------------

D1, D2, D3 = (pd.Timestamp(d) for d in ("2024-03-04", "2024-03-05", "2024-03-06"))


@pytest.mark.parametrize("st_days, dates, expected, calls", [
    ([D2], [D2], [True], [("_is_st_stock", (STOCK, D2), {})]),
    ([D2], [D1, D2, D3], [[False], [True], [False]], [("is_st_stock", (STOCK, D1, D3), {})]),
    ([], [D1, D2, D3], [False, False, False], [("is_st_stock", (STOCK, D1, D3), {})]),
])
def test_is_st_stock(source, st_days, dates, expected, calls):
    testing.set_st(STOCK, st_days)
    if not st_days:
        testing.set_answer("is_st_stock", STOCK, None)
    answer = source.is_st_stock(STOCK, dates)
    assert np.asarray(answer).tolist() == expected
    assert call_list() == calls


@pytest.mark.parametrize("order_book_id, dates, error, expected, calls", [
    (FUTURE, [D1, D2], None, [False, False], []),
    (STOCK, [D1, D2, D3], None, [False, True, False],
     [("is_suspended", (STOCK, "2024-03-04 00:00:00", "2024-03-06 00:00:00"), {})]),
    (STOCK, ["2024-03-04", "2024-03-05"], ValueError("bad span"), [False, False],
     [("is_suspended", (STOCK, "2024-03-04", "2024-03-05"), {})]),
])
def test_is_suspended(source, order_book_id, dates, error, expected, calls):
    testing.set_suspended(STOCK, [D2])
    if error is not None:
        testing.set_error("is_suspended", error)
    assert list(source.is_suspended(order_book_id, dates)) == expected
    assert call_list() == calls


def test_is_suspended_passes_other_errors(source):
    testing.set_error("is_suspended", RuntimeError("down"))
    with pytest.raises(RuntimeError):
        source.is_suspended(STOCK, [D1])


# dividends, splits, share transformation, yield curve ---------------------------------------

def test_dividend_table(source, env):
    now = datetime.datetime.now()
    today = pd.Timestamp(now.date())
    later = today + pd.Timedelta(days=30)
    frame = pd.DataFrame({
        "book_closure_date": [pd.Timestamp("2023-06-01"), today, later],
        "ex_dividend_date": [pd.Timestamp("2023-06-02"), today, later],
        "payable_date": [datetime.date(2023, 6, 3), today.date(), later.date()],
        "dividend_cash_before_tax": [1.5, 2.25, 9.0],
        "round_lot": [10.0, 100.0, 10.0],
    }, index=pd.DatetimeIndex(["2023-05-20", today, later]))
    testing.set_answer("get_dividend", STOCK, frame)

    table = source.get_dividend(instrument(env, STOCK))

    assert call_list() == [("get_dividend", (STOCK,), {"adjusted": False})]
    assert table.dtype == np.dtype([
        ("announcement_date", "<u4"), ("book_closure_date", "<u4"),
        ("ex_dividend_date", "<u4"), ("payable_date", "<u4"),
        ("dividend_cash_before_tax", "<f8"), ("round_lot", "<u4")])
    t = int(today.strftime("%Y%m%d"))
    # Announced today (at 00:00) is in; announced after now is not.
    assert table.tolist() == [(20230520, 20230601, 20230602, 20230603, 1.5, 10),
                              (t, t, t, t, 2.25, 100)]


def test_dividends_all_announced_later_give_an_empty_table(source, env):
    later = pd.Timestamp(datetime.date.today()) + pd.Timedelta(days=3)
    frame = pd.DataFrame({"book_closure_date": [later], "ex_dividend_date": [later],
                          "payable_date": [later], "dividend_cash_before_tax": [1.0],
                          "round_lot": [100]}, index=pd.DatetimeIndex([later]))
    testing.set_answer("get_dividend", STOCK, frame)
    table = source.get_dividend(instrument(env, STOCK))
    assert table is not None and len(table) == 0


@pytest.mark.parametrize("method, client_name", [
    ("get_dividend", "get_dividend"), ("get_split", "get_split")])
@pytest.mark.parametrize("answer", [None, pd.DataFrame()])
def test_missing_reference_tables_are_none(source, env, method, client_name, answer):
    testing.set_answer(client_name, STOCK, answer)
    assert getattr(source, method)(instrument(env, STOCK)) is None


def test_split_table(source, env):
    later = pd.Timestamp(datetime.date.today()) + pd.Timedelta(days=400)
    frame = pd.DataFrame({"split_coefficient_from": [10.0, 1.0],
                          "split_coefficient_to": [15.0, 2.0]},
                         index=pd.DatetimeIndex(["2023-07-10", later]))
    testing.set_answer("get_split", STOCK, frame)

    table = source.get_split(instrument(env, STOCK))

    assert call_list() == [("get_split", (STOCK,), {})]
    assert table.dtype == np.dtype([("ex_date", "<i8"), ("split_factor", "<f8")])
    # A split in the future stays in the table.
    assert table.tolist() == [(20230710000000, 1.5),
                              (int(later.strftime("%Y%m%d")) * 1000000, 2.0)]


def test_share_transformation(source):
    frame = pd.DataFrame({"successor": ["601318.XSHG", "000002.XSHE"],
                          "share_conversion_ratio": [1.2, 3.0]}, index=[1, 0])
    testing.set_answer("get_share_transformation", STOCK, frame)
    # By row label 0, not by position.
    assert source.get_share_transformation(STOCK) == ("000002.XSHE", 3.0)
    testing.set_answer("get_share_transformation", STOCK, None)
    assert source.get_share_transformation(STOCK) is None


def test_share_transformation_without_the_client_call(source, caplog):
    testing.hide("get_share_transformation")
    with caplog.at_level(logging.DEBUG, logger="vantor.system_log"):
        assert source.get_share_transformation(STOCK) is None
    assert [r.getMessage() for r in caplog.records] == [
        "lumeqc no api get_share_transformation for get " + STOCK]


def test_share_transformation_error_inside_the_client_is_answered_too(source):
    testing.set_error("get_share_transformation", AttributeError("inside"))
    assert source.get_share_transformation(STOCK) is None
    testing.set_error("get_share_transformation", RuntimeError("down"))
    with pytest.raises(RuntimeError):
        source.get_share_transformation(STOCK)


def test_yield_curve_is_handed_back(source):
    curve = pd.DataFrame({"1Y": [0.02]})
    testing.set_handler("get_yield_curve", lambda *a, **k: curve)
    assert source.get_yield_curve("2024-01-02", "2024-01-05") is curve
    assert call_list() == [("get_yield_curve", ("2024-01-02", "2024-01-05", None), {})]


# futures ------------------------------------------------------------------------------------

def commission_frame(commission_type):
    return pd.DataFrame({"close_commission_ratio": [0.1, 9], "close_commission_today_ratio": [0.2, 9],
                         "open_commission_ratio": [0.3, 9], "commission_type": [commission_type, 9],
                         "short_margin_ratio": [0.07, 9], "long_margin_ratio": [0.08, 9]})


@pytest.mark.parametrize("raw, expected", [
    ("by_money", COMMISSION_TYPE.BY_MONEY), ("by_volume", COMMISSION_TYPE.BY_VOLUME),
    ("other", COMMISSION_TYPE.BY_VOLUME), (np.nan, COMMISSION_TYPE.BY_VOLUME)])
def test_commission_info(source, env, raw, expected):
    testing.set_answer("future_commission_margin", FUTURE, commission_frame(raw))
    ins = instrument(env, FUTURE)
    info = source.get_commission_info(ins)
    assert list(info.items()) == [
        ("close_commission_ratio", 0.1), ("close_commission_today_ratio", 0.2),
        ("open_commission_ratio", 0.3), ("commission_type", expected),
        ("short_margin_ratio", 0.07), ("long_margin_ratio", 0.08)]
    assert source.get_commission_info(ins) is info
    assert call_list() == [("future_commission_margin", (FUTURE,), {"hedge_flag": "speculation"})]


def test_commission_memo_keeps_none_and_evicts_after_128(source, env):
    testing.set_answer("future_commission_margin", FUTURE, None)
    ins = instrument(env, FUTURE)
    assert source.get_commission_info(ins) is None
    assert source.get_commission_info(ins) is None
    assert len(call_list()) == 1
    for i in range(128):
        source.get_commission_info(Instrument({"order_book_id": "X%d" % i, "type": "Future"}))
    source.get_commission_info(ins)
    assert [c[1] for c in call_list()].count((FUTURE,)) == 2


def test_futures_trading_parameters(source, env):
    dt = datetime.datetime(2024, 3, 5, 10)
    frame = pd.DataFrame({"long_margin_ratio": [0.1, 0.5], "short_margin_ratio": [0.2, 0.5],
                          "commission_type": ["by_money", "by_volume"],
                          "open_commission": [1e-4, 1.0], "close_commission": [2e-4, 1.0],
                          "close_commission_today": [3e-4, 1.0]},
                         index=pd.DatetimeIndex(["2024-03-05", "2024-03-06"]))
    testing.set_answer("futures.get_trading_parameters", FUTURE, frame)
    ins = instrument(env, FUTURE)

    params = source.get_futures_trading_parameters(ins, dt)
    assert params == FuturesTradingParameters(
        long_margin_ratio=0.1, short_margin_ratio=0.2, commission_type=COMMISSION_TYPE.BY_MONEY,
        open_commission_ratio=1e-4, close_commission_ratio=2e-4, close_commission_today_ratio=3e-4)
    testing.set_answer("futures.get_trading_parameters", FUTURE, frame.iloc[:0])
    assert source.get_futures_trading_parameters(ins, dt) is None
    assert call_list() == [("futures.get_trading_parameters", (FUTURE, dt, dt), {})] * 2


# data range ---------------------------------------------------------------------------------

def probe_starts():
    return [c.args[1] for c in testing.calls_of("get_price")]


def test_available_data_range_first_probe(source):
    last_bar = pd.Timestamp("2024-06-27 15:00")
    testing.set_handler("get_price", lambda *a, **k: pd.Series([1.0], index=[last_bar]))
    today = datetime.date.today()

    assert source.available_data_range("1m") == (datetime.date(2005, 1, 4), last_bar.date())

    (args, kwargs), = [(c.args, c.kwargs) for c in testing.calls_of("get_price")]
    start = source.get_previous_trading_date(today) - datetime.timedelta(days=7)
    assert args[:2] == ("000001.XSHG", start) and args[2] in (today, datetime.date.today())
    assert kwargs == {"fields": "ClosingPx", "frequency": "1m", "adjust_type": "internal"}


def test_available_data_range_widens_backwards(source):
    answers = [None, pd.Series([1.0], index=[pd.Timestamp("2024-06-20")])]
    testing.set_handler("get_price", lambda *a, **k: answers.pop(0))
    assert source.available_data_range("1d") == (datetime.date(2005, 1, 4),
                                                 datetime.date(2024, 6, 20))
    previous = source.get_previous_trading_date(datetime.date.today())
    assert probe_starts() == [previous - datetime.timedelta(days=7),
                              previous - datetime.timedelta(days=37)]


def test_available_data_range_without_data_is_none(source):
    assert source.available_data_range("1d") is None
    starts = probe_starts()
    first = pd.Timestamp("2005-01-04")
    assert min(starts) >= first and min(starts) - pd.Timedelta(days=30) < first
    assert all(b - a == pd.Timedelta(days=-30) for a, b in zip(starts, starts[1:]))


# queries not served -------------------------------------------------------------------------

@pytest.mark.parametrize("method, args", [
    ("get_trading_minutes_for", ("ins", "dt")),
    ("get_bar", ("ins", "dt", "1m")),
    ("get_last_price", ("ins", "dt")),
    ("current_snapshot", ("ins", "1m", "dt")),
    ("get_settle_price", ("ins", "date")),
])
def test_unserved_queries(source, method, args):
    with pytest.raises(NotImplementedError) as raised:
        getattr(source, method)(*args)
    assert str(raised.value) == "" and raised.value.args == ()
    with pytest.raises(TypeError):
        getattr(source, method)(*args[:-1])
    assert testing.calls == []


def test_module_functions(env):
    assert [service_source._is_valid_order_book_ie(v) for v in ("A", "", None, 1)] == [
        True, False, False, False]
    testing.set_suspended(STOCK, ["2024-03-05"])
    series = service_source._is_suspended(STOCK)
    assert series is service_source._is_suspended(STOCK)
    assert bool(series[pd.Timestamp("2024-03-05")]) and not series[pd.Timestamp("2024-03-04")]
    assert call_list() == [("is_suspended", (STOCK,), {})]

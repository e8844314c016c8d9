"""FuturesTradingParametersStore: a futures contract's daily margins and commission rates from
the self-updating bundle file, fed by the data service (continuous contracts through their
dominant contracts), with the run's overrides; written to and read from a real HDF5 file by
the engine's bundle."""

import h5py
import lumeqc
import numpy as np
import pandas as pd
import pytest
from lumeqc.share.errors import PermissionDenied
from self_updating_world import DAYS, END_DATE, at, instrument, make_world, user_warnings
from vantor.const import COMMISSION_TYPE
from vantor.data.base_data_source import storages
from vantor.model.instrument import FuturesTradingParameters
from vantor.utils import i18n

from vantor_mod_orbisto_data.data_sources import local_stores
from vantor_mod_orbisto_data.data_sources.local_stores import (
    FUTURES_TRADING_PARAMETERS_FIELDS, FuturesTradingParametersStore)

CLIENT_FIELDS = ["long_margin_ratio", "short_margin_ratio", "commission_type",
                 "open_commission", "close_commission", "close_commission_today"]
NOTICE = ("Vantor already supports backtesting using futures historical margins and rates, "
          "please upgrade Lumeqc to version 2.11.12 and above to use it")
REFUSAL = ("Lumeqc does not have permission to obtain futures histrical trading parameters, "
           "\"config.base.futures_time_series_trading_parameters\" will be disabled.")


@pytest.fixture
def world(make_env, service):
    return make_world(make_env)


def client_table(days, commission_types=None, base=0.1):
    """A client table for one contract, indexed by trading date."""
    n = len(days)
    return pd.DataFrame({
        "long_margin_ratio": base + np.arange(n) / 100,
        "short_margin_ratio": base + 0.001 + np.arange(n) / 100,
        "commission_type": commission_types or ["by_money"] * n,
        "open_commission": np.full(n, 0.0001),
        "close_commission": np.full(n, 0.0002),
        "close_commission_today": np.full(n, 0.0003),
    }, index=pd.DatetimeIndex(pd.to_datetime(days), name="trading_date"))


class RecordingBundle(storages.AutomaticUpdateBundle):
    made = []

    def __init__(self, *args, **kwargs):
        RecordingBundle.made.append((args, kwargs))
        super().__init__(*args, **kwargs)


def test_module_names_and_class_tables():
    assert FUTURES_TRADING_PARAMETERS_FIELDS == [
        "long_margin_ratio", "short_margin_ratio", "commission_type", "open_commission_ratio",
        "close_commission_ratio", "close_commission_today_ratio"]
    assert FUTURES_TRADING_PARAMETERS_FIELDS == list(FuturesTradingParameters._fields)
    assert FuturesTradingParametersStore.COMMISSION_TYPE_MAP == {
        0: COMMISSION_TYPE.BY_MONEY, 1: COMMISSION_TYPE.BY_VOLUME}
    dtype = FuturesTradingParametersStore.futures_trading_parameters_dtype
    assert dtype.names == ("order_book_id", "trading_date", *FUTURES_TRADING_PARAMETERS_FIELDS)
    assert [dtype[n].str for n in dtype.names] == ["|O", "<M8[ns]"] + ["<f8"] * 6
    assert local_stores.FuturesTradingParameters is FuturesTradingParameters


def test_without_the_data_service_nothing_is_asked_or_logged(make_env, service, tmp_path,
                                                             caplog):
    env = make_world(make_env, lumeqc_init=False)
    lumeqc.__version__ = "1.0.0"  # would give the notice if it were looked at
    store = FuturesTradingParametersStore(str(tmp_path), END_DATE, {"A": {}})
    assert store.init is False and store._env is env
    assert not hasattr(store, "_auto_update_bundle_module")
    assert not hasattr(store, "_custom_data")
    assert service.calls == [] and caplog.records == []
    with pytest.raises(RuntimeError, match="not initialised"):
        store.get_futures_trading_parameters(instrument("A2405"), at(DAYS[0], 15))


def test_construction_probes_and_hands_the_bundle_its_arguments(world, service, tmp_path,
                                                                 monkeypatch):
    RecordingBundle.made = []
    monkeypatch.setattr(storages, "AutomaticUpdateBundle", RecordingBundle)
    overrides = {"A": {"long_margin_ratio": 0.2}}
    store = FuturesTradingParametersStore(str(tmp_path), END_DATE, overrides)
    assert store.init is True and store._custom_data is overrides
    assert [tuple(c) for c in service.calls] == [
        ("futures.get_trading_parameters", ("A2401",), {})]
    ((args, kwargs),) = RecordingBundle.made
    assert args == ()
    assert kwargs == {"path": str(tmp_path), "filename": "futures_trading_parameters.h5",
                      "api": store.get_trading_parameters,
                      "fields": FUTURES_TRADING_PARAMETERS_FIELDS, "end_date": END_DATE,
                      "start_date": 20100401}
    assert kwargs["fields"] is FUTURES_TRADING_PARAMETERS_FIELDS


@pytest.mark.parametrize("version, notice", [
    ("2.9.0", True), ("2.11.11", True), ("2.11.12", False), ("2.12.0", False),
    ("10.0.0", False),
    # a missing part counts 0; each part by its leading digits
    ("2.11", True), ("2.11.11rc1", True), ("2.11.12rc1", False), ("3", False),
    # a version that cannot be read gives no notice
    ("dev", False), ("2.x.0", False), ("", False), (None, False),
    # lone surrogates are no digits
    ("2.9.0\udcff", True), ("2.\ud800.0", False), ("\ud800", False),
])
def test_the_version_notice_compares_numeric_parts(world, service, tmp_path, caplog, version,
                                                   notice):
    lumeqc.__version__ = version
    store = FuturesTradingParametersStore(str(tmp_path), END_DATE, {})
    assert user_warnings(caplog) == ([NOTICE] if notice else [])
    assert store.init is True  # the notice never stops construction


def write_earlier_bundle(folder, order_book_id, service):
    """A bundle file that already holds `order_book_id` up to the first day."""
    service.set_trading_parameters(order_book_id, client_table(DAYS[:1]))
    FuturesTradingParametersStore(str(folder), DAYS[0], {}).get_futures_trading_parameters(
        instrument(order_book_id), at(DAYS[0], 15))
    service.reset()


@pytest.mark.parametrize("refused_at", ["probe", "first update"])
def test_a_refusal_switches_the_store_off_with_one_warning(world, service, tmp_path, caplog,
                                                           refused_at):
    if refused_at == "first update":
        write_earlier_bundle(tmp_path, "A2405", service)
        service.set_error("futures.get_trading_parameters", PermissionDenied("no"), key="A2405")
    else:
        service.set_error("futures.get_trading_parameters", PermissionDenied("no"))
    i18n.set_translations({REFUSAL: "translated refusal"})
    try:
        store = FuturesTradingParametersStore(str(tmp_path), END_DATE, {"A": {}})
    finally:
        i18n.set_translations(None)
    assert store.init is False
    assert not hasattr(store, "_auto_update_bundle_module")
    assert not hasattr(store, "_custom_data")
    assert user_warnings(caplog) == ["translated refusal"]
    calls = service.calls_of("futures.get_trading_parameters")
    assert len(calls) == (1 if refused_at == "probe" else 2)


@pytest.fixture
def store(world, service, tmp_path):
    made = FuturesTradingParametersStore(str(tmp_path), END_DATE, {})
    service.clear_calls()
    return made


def test_the_callback_turns_the_client_table_into_the_bundle_frame(store, service):
    service.set_trading_parameters("A2405", client_table(
        ["2024-01-02", "2024-01-03", "2024-01-04"], ["by_money", "by_volume", "per_lot"]))
    frame = store.get_trading_parameters("A2405", DAYS[0], DAYS[2], fields=["ignored"])
    (call,) = service.calls
    assert call.args == ("A2405", DAYS[0], DAYS[2]) and call.kwargs == {"fields": CLIENT_FIELDS}
    assert frame.index.names == ["order_book_id", "trading_date"]
    assert frame.index.tolist() == [("A2405", pd.Timestamp(f"2024-01-0{d} 15:00"))
                                    for d in (2, 3, 4)]
    assert frame.columns.tolist() == FUTURES_TRADING_PARAMETERS_FIELDS
    assert frame["commission_type"].tolist() == [0.0, 1.0, 0.0]
    assert frame["long_margin_ratio"].tolist() == pytest.approx([0.1, 0.11, 0.12])
    assert frame["short_margin_ratio"].tolist() == pytest.approx([0.101, 0.111, 0.121])
    assert frame["open_commission_ratio"].tolist() == [0.0001] * 3
    assert frame["close_commission_ratio"].tolist() == [0.0002] * 3
    assert frame["close_commission_today_ratio"].tolist() == [0.0003] * 3


@pytest.mark.parametrize("order_book_id, continuous", [
    ("A88", True), ("A888", True), ("A2405", False)])
def test_ids_holding_88_take_the_continuous_path(store, service, order_book_id, continuous):
    store.get_trading_parameters(order_book_id, DAYS[0], DAYS[-1])
    assert bool(service.calls_of("futures.get_dominant")) is continuous
    if not continuous:
        assert service.calls_of("futures.get_trading_parameters")[0].args[0] == order_book_id


@pytest.mark.parametrize("dominant, runs", [
    (["A2401", "A2401", "A2401", "A2405", "A2405", "A2401"],
     [("A2401", 0, 2), ("A2405", 3, 4), ("A2401", 5, 5)]),
    (["A2405"], [("A2405", 0, 0)]),
], ids=["three-runs", "one-day"])
def test_the_continuous_path_asks_once_per_run_of_one_contract(store, service, dominant, runs):
    service.set_dominant("A", dict(zip(DAYS, dominant)))
    service.set_trading_parameters("A2401", client_table(DAYS, base=0.1))
    service.set_trading_parameters("A2405", client_table(DAYS, base=0.2))
    frame = store.get_trading_parameters("A88", DAYS[0], DAYS[-1])
    (dominant_call,) = service.calls_of("futures.get_dominant")
    assert dominant_call.args == ("A", DAYS[0], DAYS[-1])
    asked = [(c.args, c.kwargs) for c in service.calls_of("futures.get_trading_parameters")]
    assert asked == [((contract, DAYS[first], DAYS[last]), {"fields": CLIENT_FIELDS})
                     for contract, first, last in runs]
    assert set(frame.index.get_level_values("order_book_id")) == {"A88"}
    # each day's row comes from that day's dominant contract
    expected = [(0.1 if contract == "A2401" else 0.2) + i / 100
                for i, contract in enumerate(dominant)]
    assert frame["long_margin_ratio"].tolist() == pytest.approx(expected)
    dates = frame.index.get_level_values("trading_date")
    assert list(dates) == [pd.Timestamp(d) + pd.Timedelta(hours=15) for d in DAYS[:len(dominant)]]


@pytest.mark.parametrize("dominant", [None, {}, {"2024-01-02": "A2401"}],
                         ids=["no-series", "empty-series", "runs-without-rows"])
def test_the_continuous_path_with_nothing_to_join_answers_none(store, service, dominant):
    if dominant is not None:
        service.set_dominant("A", pd.Series(dominant, dtype=object))
    assert store.get_trading_parameters("A88", DAYS[0], DAYS[-1]) is None
    joined = store._get_trading_parameters_of_continuous("A88", DAYS[0], DAYS[-1])
    assert joined is None if not dominant else joined.empty


def test_the_client_answering_nothing_gives_none(store, service):
    assert store.get_trading_parameters("A2405", DAYS[0], DAYS[-1]) is None


@pytest.fixture
def filled(service):
    service.set_trading_parameters("A2405", client_table(
        DAYS, ["by_volume", "by_money", "by_volume", "by_volume", "by_volume", "by_volume"]))


def reading_store(tmp_path, overrides):
    return FuturesTradingParametersStore(str(tmp_path), END_DATE, overrides)


def test_parameters_reach_the_reader_through_the_bundle_file(world, filled, service, tmp_path):
    store = reading_store(tmp_path, {})
    answer = store.get_futures_trading_parameters(instrument("A2405"), at(DAYS[1], 10))
    assert answer == FuturesTradingParameters(
        long_margin_ratio=pytest.approx(0.11), short_margin_ratio=pytest.approx(0.111),
        commission_type=COMMISSION_TYPE.BY_MONEY, open_commission_ratio=0.0001,
        close_commission_ratio=0.0002, close_commission_today_ratio=0.0003)
    assert store.get_futures_trading_parameters(
        instrument("A2405"), at(DAYS[0], 10)).commission_type is COMMISSION_TYPE.BY_VOLUME
    with h5py.File(tmp_path / "futures_trading_parameters.h5", "r") as h5:
        stored = h5["A2405"][:]
    assert stored["trading_dt"].tolist()[:2] == [20240102150000, 20240103150000]
    assert stored["commission_type"].tolist() == [1, 0, 1, 1, 1, 1]
    # answers are memoised: the same question reaches neither the bundle nor the client
    bundle = store._auto_update_bundle_module
    bundle.get_data = None
    assert store.get_futures_trading_parameters(instrument("A2405"), at(DAYS[1], 10)) is \
        store.get_futures_trading_parameters(instrument("A2405"), at(DAYS[1], 10))


CONTRACT = {"long_margin_ratio": 0.5}
SYMBOL = {"long_margin_ratio": 0.7, "short_margin_ratio": 0.8}


@pytest.mark.parametrize("overrides, long_margin, short_margin", [
    ({"A2405": CONTRACT, "A": SYMBOL}, 0.5, 0.111),  # the contract's entry alone
    ({"A2405": {}, "A": SYMBOL}, 0.7, 0.8),          # an empty contract entry: the symbol's
    ({"A": SYMBOL}, 0.7, 0.8),
    ({"RB": SYMBOL}, 0.11, 0.111),                   # no entry for either
    ({}, 0.11, 0.111),
], ids=["contract-wins", "empty-contract-entry", "symbol", "other-symbol", "no-overrides"])
def test_overrides_by_contract_then_by_symbol(world, filled, tmp_path, overrides, long_margin,
                                              short_margin):
    answer = reading_store(tmp_path, overrides).get_futures_trading_parameters(
        instrument("A2405"), at(DAYS[1], 10))
    assert answer.long_margin_ratio == pytest.approx(long_margin)
    assert answer.short_margin_ratio == pytest.approx(short_margin)


@pytest.mark.parametrize("value, expected", [
    (COMMISSION_TYPE.BY_MONEY, COMMISSION_TYPE.BY_MONEY),
    (COMMISSION_TYPE.BY_VOLUME, COMMISSION_TYPE.BY_VOLUME),
    ("by_money", COMMISSION_TYPE.BY_VOLUME),  # coded by comparison with the engine's member
])
def test_an_override_commission_type_is_coded_against_by_money(world, filled, tmp_path, value,
                                                               expected):
    store = reading_store(tmp_path, {"A": {"commission_type": value}})
    answer = store.get_futures_trading_parameters(instrument("A2405"), at(DAYS[0], 10))
    assert answer.commission_type is expected


def test_override_keys_other_than_the_parameters_are_skipped(world, filled, tmp_path):
    store = reading_store(tmp_path, {"A": {"margin": 9, "trading_dt": 0,
                                           "close_commission_ratio": 0.01}})
    answer = store.get_futures_trading_parameters(instrument("A2405"), at(DAYS[1], 10))
    assert answer.close_commission_ratio == 0.01
    assert answer.long_margin_ratio == pytest.approx(0.11)


def test_overrides_stay_out_of_the_bundle_table(world, filled, tmp_path):
    store = reading_store(tmp_path, {"A": {"long_margin_ratio": 0.9, "commission_type":
                                           COMMISSION_TYPE.BY_VOLUME}})
    ins, dt = instrument("A2405"), at(DAYS[1], 10)
    assert store.get_futures_trading_parameters(ins, dt).long_margin_ratio == 0.9
    record = store._auto_update_bundle_module.get_data(ins, dt)
    assert record["long_margin_ratio"] == pytest.approx(0.11)
    assert record["commission_type"] == 0
    # a later run over the same bundle, without overrides, reads the data as stored
    later = reading_store(tmp_path, {})
    later._auto_update_bundle_module = store._auto_update_bundle_module
    answer = later.get_futures_trading_parameters(ins, dt)
    assert answer.long_margin_ratio == pytest.approx(0.11)
    assert answer.commission_type is COMMISSION_TYPE.BY_MONEY


def test_set_custom_info_changes_the_record_it_is_given(store):
    record = np.zeros(1, dtype=[("trading_dt", "<u8")] +
                      [(n, "<f8") for n in FUTURES_TRADING_PARAMETERS_FIELDS])[0]
    changed = store._set_custom_info(record, {"open_commission_ratio": 0.3,
                                              "commission_type": "anything"})
    assert changed is record
    assert record["open_commission_ratio"] == 0.3 and record["commission_type"] == 1


def test_a_missing_record_warns_once_filled_before_translation(world, filled, tmp_path, caplog):
    store = reading_store(tmp_path, {"A2405": {"long_margin_ratio": 0.5}})
    dt = at(pd.Timestamp("2024-01-10").date(), 10)  # past the end of the bundle
    first = (f"A2405's trading parameters are abnormal on {dt}, the lastst parameters will be "
             "used for calculations.")
    filled_text = None

    def translate(text):
        nonlocal filled_text
        filled_text = text
        return "translated"

    original = i18n.gettext
    i18n.gettext = translate
    try:
        assert store.get_futures_trading_parameters(instrument("A2405"), dt) is None
        assert store.get_futures_trading_parameters(instrument("A2405"), dt) is None
    finally:
        i18n.gettext = original
    assert user_warnings(caplog) == ["translated"]  # memoised: once
    line_one, line_two = filled_text.split("\n")
    assert line_one == first
    assert "data provider" in line_two and not any(ch.isdigit() for ch in line_two)


STORE_ARGS = (END_DATE, {})


@pytest.mark.parametrize("call, name", [
    (lambda s, p: FuturesTradingParametersStore(None, END_DATE, {}), "auto_update_bundle_path"),
    (lambda s, p: FuturesTradingParametersStore(str(p), END_DATE, None), "custom_future_info"),
    (lambda s, p: FuturesTradingParametersStore(str(p), END_DATE, [("A", {})]),
     "custom_future_info"),
    (lambda s, p: s.get_trading_parameters(2405, DAYS[0], DAYS[1]), "order_book_id"),
    (lambda s, p: s._get_trading_parameters_of_continuous(None, DAYS[0], DAYS[1]),
     "order_book_id"),
    (lambda s, p: s._set_custom_info(np.zeros(1, dtype=[("x", "<f8")])[0], [("x", 1)]),
     "custom_info"),
])
def test_argument_types_are_checked_before_anything_runs(store, service, tmp_path, call, name):
    with pytest.raises(TypeError, match=name):
        call(store, tmp_path)
    assert service.calls == []

"""LiveSimSource set-up, the operations handed to the owned ServiceSource, the dominant alias
of continuous futures, the current-day quotes and the today filter."""

import datetime
import math

import pandas as pd
import pytest
from lumeqc import testing
from vantor.data.base_data_source import BaseDataSource
from vantor.model.tick import TickObject

from test_live_sim_source_support import (ALIAS, DAYS, FUTURE, FUTURE2, FUTURE_INFO, NOW,  # noqa: F401
                                          STOCK, STOCK88, TODAY, bar, env, instrument, no_reads,
                                          push, reads, reset_command_counts, set_snapshot,
                                          source)
from vantor_mod_orbisto_data.data_sources import live_sim_source, local_stores
from vantor_mod_orbisto_data.data_sources.live_sim_source import LiveSimSource
from vantor_mod_orbisto_data.data_sources.service_source import ServiceSource
from vantor_mod_orbisto_data.redis_quotes import RedisQuotes

MINUTE = datetime.timedelta(minutes=1)


# set-up ---------------------------------------------------------------------------------------

def test_construction_owns_a_service_source_and_binds_its_four_operations(source, redis_url):
    owned = source._lumeq_source
    assert type(owned) is ServiceSource
    assert isinstance(source._redis_quotes, RedisQuotes)
    assert source._customized_future_info is FUTURE_INFO
    for name in ("is_st_stock", "is_suspended", "get_instruments", "get_trading_calendars"):
        bound = getattr(source, name)
        assert bound.__self__ is owned and bound.__func__ is getattr(ServiceSource, name)
    assert [i.order_book_id for i in source.get_instruments([STOCK])] == [STOCK]


def test_class_attributes():
    assert LiveSimSource.future_min_field_type_list == [
        ("datetime", "<u8"), ("low", "<f8"), ("open", "<f8"), ("high", "<f8"),
        ("volume", "<f8"), ("close", "<f8"), ("limit_up", "<f8"), ("limit_down", "<f8")]
    engine_fields = BaseDataSource.OPEN_AUCTION_BAR_FIELDS
    assert LiveSimSource.OPEN_AUCTION_BAR_FIELDS == engine_fields + ["last"]
    assert "last" not in engine_fields  # the engine's own list is left alone
    assert live_sim_source.FuturesTradingParameters is local_stores.FuturesTradingParameters
    assert LiveSimSource._dominant_future.cache_info().maxsize == 512


def test_a_failing_service_source_leaves_no_live_source(env, redis_url, monkeypatch):
    def broken():
        raise ConnectionError("service down")

    monkeypatch.setattr(live_sim_source, "ServiceSource", broken)
    with pytest.raises(ConnectionError, match="service down"):
        LiveSimSource(RedisQuotes(redis_url), {})


# operations of the owned source ---------------------------------------------------------------

@pytest.mark.parametrize("name, args", [
    ("get_dividend", ("INSTRUMENT",)),
    ("get_split", ("INSTRUMENT",)),
    ("get_share_transformation", (STOCK,)),
    ("get_yield_curve", (TODAY, TODAY, "1Y")),
    ("get_futures_trading_parameters", ("INSTRUMENT", NOW)),
])
def test_forwarded_operations_pass_arguments_answer_and_errors(source, monkeypatch, name, args):
    seen = []
    answer = object()

    def fake(*a, **k):
        seen.append((a, k))
        return answer

    monkeypatch.setattr(source._lumeq_source, name, fake)
    assert getattr(source, name)(*args) is answer
    assert seen == [(args, {})]

    def failing(*a, **k):
        raise LookupError("from the service")

    monkeypatch.setattr(source._lumeq_source, name, failing)
    with pytest.raises(LookupError, match="from the service"):
        getattr(source, name)(*args)


def test_yield_curve_passes_the_default_tenor_by_position(source, monkeypatch):
    seen = []
    monkeypatch.setattr(source._lumeq_source, "get_yield_curve", lambda *a, **k: seen.append((a, k)))
    source.get_yield_curve(TODAY, TODAY)
    assert seen == [((TODAY, TODAY, None), {})]


def test_commission_info_prefers_the_configured_entry(source, env, monkeypatch):
    service_info = {"close_commission_ratio": 0.5}
    monkeypatch.setattr(source._lumeq_source, "get_commission_info", lambda ins: service_info)
    future = instrument(env, FUTURE)
    assert source.get_commission_info(future) is FUTURE_INFO["RB"]
    # Only the underlying symbol is looked up: an entry under a contract's id is not.
    source._customized_future_info = {FUTURE: {"close_commission_ratio": 9.0}}
    assert source.get_commission_info(future) is service_info


def test_unserved_and_constant_answers(source):
    with pytest.raises(NotImplementedError) as raised:
        source.get_trading_minutes_for("INSTRUMENT", NOW)
    assert raised.value.args == ()
    for frequency in ("tick", "1m", "1d"):
        assert source.available_data_range(frequency) == (datetime.date(2005, 1, 4), datetime.date.max)
    assert testing.calls == []


# current bar ----------------------------------------------------------------------------------

def test_get_bar_without_a_frequency_is_a_runtime_error(source, env):
    with pytest.raises(RuntimeError, match="^get current day bar in pt$"):
        source.get_bar(instrument(env, STOCK), NOW)


@pytest.mark.parametrize("stored, dt, fresh", [
    ([bar(NOW - MINUTE), bar(NOW)], NOW, True),
    ([bar(NOW - MINUTE)], NOW, False),
    ([bar(NOW)], NOW - MINUTE, True),
    ([{}], NOW, False),
    ([], NOW, False),
])
@pytest.mark.parametrize("frequency", ["1m", "5m", "tick"])
def test_get_bar_answers_the_newest_bar_when_fresh(source, env, redis_admin, stored, dt, fresh,
                                                  frequency):
    push(redis_admin, STOCK, stored)
    answer = source.get_bar(instrument(env, STOCK), dt, frequency)
    assert answer == (stored[-1] if fresh else None)


def test_get_bar_passes_the_error_of_the_bars_truth_test(source, env, monkeypatch):
    class Unreadable(dict):
        def __bool__(self):
            raise LookupError("bar unreadable")

    monkeypatch.setattr(source._redis_quotes, "get_current_bar", lambda order_book_id: Unreadable())
    with pytest.raises(LookupError, match="^bar unreadable$"):
        source.get_bar(instrument(env, STOCK), NOW, "1m")


# the dominant alias ---------------------------------------------------------------------------

@pytest.mark.parametrize("order_book_id, read_under", [
    (ALIAS, FUTURE),      # the alias reads the day's dominant contract
    (FUTURE2, FUTURE2),   # a contract reads its own keys
    (STOCK88, STOCK88),   # a stock whose id ends with 88 is no alias
])
def test_redis_reads_follow_the_alias(source, env, redis_admin, order_book_id, read_under):
    for key in {order_book_id, read_under}:
        push(redis_admin, key, [bar(NOW, n=float(len(key)), tag=key)])
        set_snapshot(redis_admin, key, last=1.0, tag=key, datetime=20241217130000000)
        redis_admin.hset("settlement", key, str(len(key)))
        push(redis_admin, "tick_" + key, [{"date": 20241217, "time": 130000000, "tag": key,
                                            "trading_date": 20241217}])
    ins = instrument(env, order_book_id)
    assert source.get_bar(ins, NOW, "1m")["tag"] == read_under
    snapshot = source.current_snapshot(ins, "1m", NOW)
    assert snapshot.instrument is ins and snapshot._tick_dict["tag"] == read_under
    assert source.get_settle_price(ins, TODAY) == float(len(read_under))
    ticks = source.history_ticks(ins, 0, NOW)
    assert [(t.instrument, t._tick_dict["tag"]) for t in ticks] == [(ins, read_under)]
    closes = source.history_bars(ins, 1, "1m", "close", NOW)
    assert closes.tolist() == [float(len(read_under)) + 0.5]


@pytest.mark.parametrize("dominant", [
    None,
    pd.Series([], dtype=object),
    pd.Series([FUTURE, FUTURE2], index=[TODAY, TODAY]),
    [FUTURE],  # not a series
])
def test_an_alias_without_one_dominant_contract_reads_nothing(source, env, redis_admin, dominant):
    testing.set_handler("get_dominant_future", lambda *a, **k: dominant)
    push(redis_admin, FUTURE, [bar(NOW)])
    set_snapshot(redis_admin, FUTURE, last=1.0)
    push(redis_admin, "tick_" + FUTURE, [{"date": 20241217, "time": 130000000, "trading_date": 20241217}])
    alias = instrument(env, ALIAS)
    reset_command_counts(redis_admin)

    assert source.get_bar(alias, NOW, "1m") is None
    assert source.current_snapshot(alias, "1m", NOW) is None
    assert source.get_open_auction_bar(alias, NOW) is None
    assert math.isnan(source.get_settle_price(alias, TODAY))
    assert source.history_ticks(alias, 10, NOW) == []
    assert source._redis_history(alias, 10, NOW) == []
    assert no_reads(redis_admin)


def test_dominant_contract_is_asked_once_per_datetime(source, env, redis_admin):
    push(redis_admin, FUTURE, [bar(NOW)])
    alias = instrument(env, ALIAS)
    source.get_bar(alias, NOW, "1m")
    source.get_bar(alias, NOW, "1m")
    source.current_snapshot(alias, "1m", NOW)
    assert [c.args for c in testing.calls_of("get_dominant_future")] == [("RB", NOW, NOW)]
    source.get_bar(alias, NOW + MINUTE, "1m")
    assert [c.args for c in testing.calls_of("get_dominant_future")] == [
        ("RB", NOW, NOW), ("RB", NOW + MINUTE, NOW + MINUTE)]
    # The settlement price passes its date.
    source.get_settle_price(alias, TODAY)
    assert testing.calls_of("get_dominant_future")[-1].args == ("RB", TODAY, TODAY)


def test_dominant_future_answers_the_one_contract(source):
    assert source._dominant_future("RB", NOW) == FUTURE
    assert source._dominant_future("XX", NOW) is None


# snapshot, opening auction and settlement --------------------------------------------------------

def test_current_snapshot_wraps_the_filled_snapshot(source, env, redis_admin):
    set_snapshot(redis_admin, STOCK, last=10.5, datetime=20241217093000500, ask=[10.6], bid=[10.5])
    stock = instrument(env, STOCK)
    for frequency in ("1m", "tick"):
        snapshot = source.current_snapshot(stock, frequency, NOW)
        assert type(snapshot) is TickObject and snapshot.instrument is stock
        assert snapshot.last == 10.5 and snapshot.asks == [10.6] and snapshot.bids == [10.5]
    assert source.current_snapshot(instrument(env, STOCK88), "1m", NOW) is None


def test_open_auction_bar_reads_the_snapshot_fields_in_order(source, env, redis_admin):
    set_snapshot(redis_admin, STOCK, last=10.5, open=10.1, limit_up=11.0, limit_down=9.0,
                 volume=1200.0, total_turnover=12600.0, datetime=20241217092500000)
    answer = source.get_open_auction_bar(instrument(env, STOCK), NOW)
    assert list(answer) == LiveSimSource.OPEN_AUCTION_BAR_FIELDS
    assert answer == {"datetime": datetime.datetime(2024, 12, 17, 9, 25), "open": 10.1,
                      "limit_up": 11.0, "limit_down": 9.0, "volume": 1200.0,
                      "total_turnover": 12600.0, "last": 10.5}
    assert source.get_open_auction_bar(instrument(env, STOCK88), NOW) is None


def test_settle_price(source, env, redis_admin):
    redis_admin.hset("settlement", FUTURE, "3512.5")
    assert source.get_settle_price(instrument(env, FUTURE), TODAY) == 3512.5
    assert math.isnan(source.get_settle_price(instrument(env, FUTURE2), TODAY))


# the today filter -----------------------------------------------------------------------------

def test_filter_of_a_stock_keeps_records_from_midnight(source, env):
    midnight = bar(datetime.datetime(2024, 12, 17, 0, 0))
    late = bar(datetime.datetime(2024, 12, 16, 23, 59))
    morning = bar(datetime.datetime(2024, 12, 17, 9, 31))
    kept = source._filter_out(instrument(env, STOCK), NOW, [late, midnight, morning])
    assert kept == [midnight, morning]
    assert kept[0] is midnight  # records are not copied
    assert source._filter_out(instrument(env, STOCK), NOW, []) == []


def test_filter_of_a_future_keeps_its_trading_day_across_the_night(source, env):
    evening = datetime.datetime(2024, 12, 17, 21, 30)  # belongs to Wednesday's trading day
    tonight = bar(datetime.datetime(2024, 12, 17, 21, 1), trading_date=datetime.date(2024, 12, 18))
    this_morning = bar(datetime.datetime(2024, 12, 17, 9, 1))
    kept = source._filter_out(instrument(env, FUTURE), evening, [this_morning, tonight])
    assert kept == [tonight]
    # At 13:00 the same night bar of Monday evening counts for Tuesday.
    monday_night = bar(datetime.datetime(2024, 12, 16, 21, 1), trading_date=TODAY)
    assert source._filter_out(instrument(env, FUTURE), NOW, [monday_night, this_morning]) == [
        monday_night, this_morning]


@pytest.mark.parametrize("order_book_id, missing", [(STOCK, "datetime"), (FUTURE, "trading_date")])
def test_filter_needs_its_one_key(source, env, order_book_id, missing):
    record = bar(NOW)
    del record[missing]
    with pytest.raises(KeyError):
        source._filter_out(instrument(env, order_book_id), NOW, [record])

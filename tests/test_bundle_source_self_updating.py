"""The backtest data source keeps the self-updating bundle stores it can use and answers
opening-auction volumes and futures trading parameters through them."""

import pandas as pd
import pytest
from algo_bundle import day_bars, write_minute_file
from lumeqc.share.errors import PermissionDenied
from self_updating_world import DAYS, END_DATE, at, instrument, make_world

from vantor_mod_orbisto_data.data_sources import BundleDataSource
from vantor_mod_orbisto_data.data_sources.local_stores import (FuturesTradingParametersStore,
                                                               OpenAuctionVolumeStore)

OVERRIDES = {"A": {"long_margin_ratio": 0.2}}
STOCK = "000001.XSHE"


def bundle_source(folder, custom_future_info=OVERRIDES):
    return BundleDataSource(str(folder), str(folder / "minbar"), str(folder / "ticks"),
                            tick_type="h5", custom_future_info=custom_future_info)


@pytest.mark.parametrize("lumeqc_init, refused, open_auction, trading_parameters", [
    (True, None, True, True),
    (False, None, False, False),
    (True, "get_open_auction_info", False, True),
    (True, "futures.get_trading_parameters", True, False),
])
def test_the_source_keeps_each_store_that_can_serve(make_env, service, tmp_path, lumeqc_init,
                                                   refused, open_auction, trading_parameters):
    make_world(make_env, lumeqc_init=lumeqc_init)
    if refused:
        service.set_error(refused, PermissionDenied("no"))
    source = bundle_source(tmp_path)
    auction_store = source._open_auction_volume_store
    parameters_store = source._futures_trading_parameters_store
    assert isinstance(auction_store, OpenAuctionVolumeStore) is open_auction
    assert isinstance(parameters_store, FuturesTradingParametersStore) is trading_parameters
    if open_auction:
        assert auction_store._auto_update_bundle_module.file_path == str(
            tmp_path / "open_auction_volume.h5")
    if trading_parameters:
        assert parameters_store._custom_data is OVERRIDES
        assert parameters_store._auto_update_bundle_module.file_path == str(
            tmp_path / "futures_trading_parameters.h5")


def test_a_run_without_futures_overrides_gives_the_store_an_empty_mapping(make_env, service,
                                                                           tmp_path):
    make_world(make_env)
    source = bundle_source(tmp_path, custom_future_info=None)
    assert source._futures_trading_parameters_store._custom_data == {}
    assert END_DATE == source._futures_trading_parameters_store._auto_update_bundle_module._end_date


def test_the_source_answers_from_the_stores_it_keeps(make_env, service, tmp_path):
    make_world(make_env)
    service.set_open_auction(STOCK, pd.DataFrame(
        {"volume": [700.0]}, index=pd.DatetimeIndex(["2024-01-03 09:25"], name="datetime")))
    service.set_trading_parameters("A2405", pd.DataFrame(
        {"long_margin_ratio": [0.12], "short_margin_ratio": [0.13], "commission_type": ["by_money"],
         "open_commission": [0.0001], "close_commission": [0.0002],
         "close_commission_today": [0.0003]},
        index=pd.DatetimeIndex(["2024-01-03"], name="trading_date")))
    source = bundle_source(tmp_path)

    assert source.get_open_auction_volume(instrument(STOCK), at(DAYS[1], 9, 31)) == 700
    parameters = source.get_futures_trading_parameters(instrument("A2405"), at(DAYS[1], 10))
    assert parameters.long_margin_ratio == 0.2  # the run's override for the symbol A
    assert parameters.short_margin_ratio == 0.13


def test_without_the_stores_the_day_bar_s_volume_and_no_parameters(make_env, service, tmp_path):
    make_world(make_env, lumeqc_init=False)
    days = {20240103: day_bars(20240103)}
    write_minute_file(tmp_path / "minbar" / f"{STOCK}.h5", days)
    source = bundle_source(tmp_path)

    assert source.get_open_auction_volume(instrument(STOCK), at(DAYS[1], 9, 31)) == \
        days[20240103]["volume"].sum()
    assert source.get_open_auction_volume(instrument(STOCK), at(DAYS[2], 9, 31)) == 0
    assert source.get_futures_trading_parameters(instrument("A2405"), at(DAYS[1], 10)) is None

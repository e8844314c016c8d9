"""The backtest data source keeps the self-updating bundle stores it can use."""

import pytest
from lumeqc.share.errors import PermissionDenied
from self_updating_world import END_DATE, make_world

from vantor_mod_orbisto_data.data_sources import BundleDataSource
from vantor_mod_orbisto_data.data_sources.local_stores import (FuturesTradingParametersStore,
                                                               OpenAuctionVolumeStore)

OVERRIDES = {"A": {"long_margin_ratio": 0.2}}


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

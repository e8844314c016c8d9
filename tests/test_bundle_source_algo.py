"""BundleDataSource's algo bars: its AlgoStore over the bundle's minute folder."""

import datetime

import numpy as np
import pytest
from algo_bundle import day_bars, trading_days, write_minute_file
from vantor.model.instrument import Instrument

from vantor_mod_orbisto_data.data_sources.bundle_source import BundleDataSource
from vantor_mod_orbisto_data.data_sources.local_stores import AlgoStore


@pytest.fixture
def source(make_env, tmp_path):
    make_env()
    days = trading_days(3)
    write_minute_file(tmp_path / "bundle" / "h5" / "minbar" / "RB2605.h5",
                      {d: day_bars(d) for d in days})
    AlgoStore.get_bars.cache_clear()
    yield BundleDataSource(str(tmp_path / "bundle"), str(tmp_path / "bundle" / "h5" / "minbar"),
                           str(tmp_path / "bundle" / "ticks"))
    AlgoStore.get_bars.cache_clear()


def test_algo_bar_of_a_day(source, tmp_path):
    future = Instrument({"order_book_id": "RB2605", "type": "Future", "contract_multiplier": 10})
    bar = source.get_algo_bar(future, 931, 1000.0, datetime.datetime(2024, 1, 3, 10, 1))
    bars = day_bars(20240103)
    window = bars[(bars["datetime"] % 1000000 >= 93100) & (bars["datetime"] % 1000000 <= 100000)]
    assert bar["date"] == 20240103
    assert bar["VWAP"] == pytest.approx(window["total_turnover"].sum() / window["volume"].sum() / 10)
    assert bar["volume"] == int(window["volume"].sum())
    assert (tmp_path / "bundle" / "algo" / "algo_931_1000.h5").exists()
    assert source.get_algo_bar(future, 931, 1000, datetime.date(2024, 1, 6)) is None
    assert isinstance(bar, np.void)

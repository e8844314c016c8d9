"""The backtest data source over the local data bundle."""

import os

from vantor.interface import AbstractDataSource


class BundleDataSource(AbstractDataSource):
    def __init__(self, path, h5_minbar_path, h5_tick_path, tick_type=None, custom_future_info=None):
        self._path = path
        self._h5_minbar_path = h5_minbar_path
        self._h5_tick_path = h5_tick_path
        self._tick_type = tick_type
        self._custom_future_info = custom_future_info
        self._init_self_updating_stores()
        self._init_algo_store()

    def _init_self_updating_stores(self):
        """The opening-auction and futures trading-parameter stores, kept in self-updating
        files of the bundle folder and fed by the data service; None for a store that cannot
        serve (no data-service client, or the service refuses the data)."""
        from vantor.environment import Environment

        from .local_stores import FuturesTradingParametersStore, OpenAuctionVolumeStore

        end_date = Environment.get_instance().config.base.end_date
        store = OpenAuctionVolumeStore(self._path, end_date)
        self._open_auction_volume_store = store if store.init else None
        store = FuturesTradingParametersStore(self._path, end_date, self._custom_future_info or {})
        self._futures_trading_parameters_store = store if store.init else None

    def _init_algo_store(self):
        from .local_stores import AlgoStore

        # VWAP and TWAP bars of clock-minute windows, cached in a folder of the bundle.
        self._algo_store = AlgoStore(os.path.join(self._path, "algo"), self._h5_minbar_path)

    def get_algo_bar(self, id_or_ins, start_min, end_min, dt):
        """The algo bar (date, VWAP, TWAP, volume) of the window `start_min`..`end_min` (clock
        minutes such as 931) on the trading date of `dt`, or None for a day the cache lacks."""
        from vantor.environment import Environment
        from vantor.utils.datetime_func import convert_date_to_date_int

        instrument = id_or_ins
        if isinstance(id_or_ins, str):
            instrument = Environment.get_instance().data_proxy.instruments(id_or_ins)
        bars = self._algo_store.get_bars(instrument, int(start_min), int(end_min))
        day = convert_date_to_date_int(dt)
        pos = bars["date"].searchsorted(day)
        if pos < len(bars) and bars["date"][pos] == day:
            return bars[pos]
        return None

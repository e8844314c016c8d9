"""The backtest data source over the local data bundle."""

from vantor.interface import AbstractDataSource


class BundleDataSource(AbstractDataSource):
    def __init__(self, path, h5_minbar_path, h5_tick_path, tick_type=None, custom_future_info=None):
        self._path = path
        self._h5_minbar_path = h5_minbar_path
        self._h5_tick_path = h5_tick_path
        self._tick_type = tick_type
        self._custom_future_info = custom_future_info
        self._init_self_updating_stores()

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

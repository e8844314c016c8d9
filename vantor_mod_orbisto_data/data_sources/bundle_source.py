"""The backtest data source over the local data bundle."""

from vantor.interface import AbstractDataSource


class BundleDataSource(AbstractDataSource):
    def __init__(self, path, h5_minbar_path, h5_tick_path, tick_type=None, custom_future_info=None):
        self._path = path
        self._h5_minbar_path = h5_minbar_path
        self._h5_tick_path = h5_tick_path
        self._tick_type = tick_type
        self._custom_future_info = custom_future_info

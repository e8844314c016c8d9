"""Bar wrappers and the all-NaN field mapping."""

from collections.abc import Mapping

import numpy as np


class _NanDict(Mapping):
    """A read-only field mapping in which every field reads NaN (and is present)."""

    def __getitem__(self, key):
        return np.nan

    def get(self, key, default=None):
        return np.nan

    def __contains__(self, key):
        return True

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0

    def __repr__(self):
        return "NANDict"


NANDict = _NanDict()


def _field_names(data):
    names = getattr(getattr(data, "dtype", None), "names", None)
    if names is not None:
        return names
    if isinstance(data, Mapping):
        return data.keys()
    return ()


class BarObject:
    """A bar read by attribute and by key over a mapping or a numpy record.

    Missing fields read NaN; ``last`` is the close.
    """

    def __init__(self, instrument, data, dt=None):
        self._instrument = instrument
        self._data = NANDict if data is None else data
        self._dt = dt

    @property
    def instrument(self):
        return self._instrument

    @property
    def order_book_id(self):
        return getattr(self._instrument, "order_book_id", None)

    @property
    def isnan(self):
        return self._data is NANDict

    def _get(self, name):
        if name in _field_names(self._data) or self._data is NANDict:
            return self._data[name]
        return np.nan

    def __getattr__(self, name):
        if name.startswith("__") or name in ("_data", "_instrument", "_dt"):
            raise AttributeError(name)
        if name == "last":
            return self._get("close")
        if name == "datetime":
            value = self._get("datetime")
            if isinstance(value, (int, np.integer)):
                from vantor.utils.datetime_func import convert_int_to_datetime

                return convert_int_to_datetime(value)
            return value if value is not np.nan else self._dt
        return self._get(name)

    def __getitem__(self, key):
        return self._data[key]

    def __repr__(self):
        return "BarObject({!r}, {!r})".format(self.order_book_id, self._data)

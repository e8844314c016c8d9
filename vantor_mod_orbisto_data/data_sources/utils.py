"""Record layouts of the bundle's one-minute bars, by instrument type."""

import numpy as np


class RecordLayout:
    """A bar record layout: ``layout[field]`` is the field's type, ``layout.dtype`` the whole."""

    def __init__(self, fields):
        self.dtype = np.dtype(fields)

    def __getitem__(self, field):
        try:
            return self.dtype.fields[field][0]
        except KeyError:
            raise KeyError(field) from None

    def __repr__(self):
        return f"RecordLayout({self.dtype!r})"


_STOCK_FIELDS = [
    ("datetime", "<u8"),
    ("open", "<f8"),
    ("high", "<f8"),
    ("low", "<f8"),
    ("close", "<f8"),
    ("volume", "<f8"),
    ("total_turnover", "<f8"),
]
_FUTURE_FIELDS = _STOCK_FIELDS + [("open_interest", "<f8"), ("trading_date", "<i4")]

DTYPE_MAP = {
    "CS": RecordLayout(_STOCK_FIELDS),
    "INDX": RecordLayout(_STOCK_FIELDS),
    "ETF": RecordLayout(_STOCK_FIELDS),
    "LOF": RecordLayout(_STOCK_FIELDS),
    "Future": RecordLayout(_FUTURE_FIELDS),
}

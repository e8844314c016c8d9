"""Storage helpers of the engine's data bundle.

``AutomaticUpdateBundle`` keeps a per-instrument history in one HDF5 file and fetches what
the file lacks through a callback. Its file layout: one dataset per ``order_book_id``, a
record array with the field ``trading_dt`` (datetime number of the frame's second index
level) followed by the bundle's fields as float64, ascending; the dataset's attribute
``end_date`` (date number) records how far the callback has been asked.

Like the engine's, the bundle keeps each instrument's table in memory once it has read it from
the file, and ``get_data`` answers an element of that table: a structured-array element is a
view, so a caller that writes into the record it was given changes the table that later
answers come from.
"""

import contextlib
import datetime
import os

import h5py
import numpy as np
import pandas as pd

from vantor.model.instrument import FuturesTradingParameters, InstrumentStore  # noqa: F401
from vantor.utils.datetime_func import convert_date_to_date_int, convert_dt_to_int, to_date

DEFAULT_START_DATE = 20050104


@contextlib.contextmanager
def h5_file(path, mode="r", **kwargs):
    """Open an HDF5 file for the block and close it afterwards; errors pass unchanged."""
    f = h5py.File(path, mode, **kwargs)
    try:
        yield f
    finally:
        f.close()


class AutomaticUpdateBundle:
    """A self-updating HDF5 bundle file.

    ``api(order_book_id, start_date, end_date, fields)`` is called with dates and the field
    list and answers None or a frame indexed by (``order_book_id``, time). Construction
    brings every instrument already in the file up to ``end_date``; ``get_data`` does so for
    the instrument asked, then answers the record whose ``trading_dt`` falls on the date of
    ``dt``, or None.
    """

    def __init__(self, path, filename, api, fields, end_date, start_date=DEFAULT_START_DATE):
        os.makedirs(path, exist_ok=True)
        self._file = os.path.join(path, filename)
        self._api = api
        self._fields = list(fields)
        self._end_date = to_date(end_date)
        self._start_date = to_date(start_date)
        self._dtype = np.dtype([("trading_dt", "<u8")] + [(f, "<f8") for f in self._fields])
        self._tables = {}  # order_book_id -> the table read from the file, kept while current
        if os.path.exists(self._file):
            with h5_file(self._file, mode="r") as h5:
                known = list(h5.keys())
            for order_book_id in known:
                self._update(order_book_id)

    @property
    def file_path(self):
        return self._file

    def _records_of(self, frame):
        frame = frame.reset_index()
        time_column = frame.columns[1]
        records = np.zeros(len(frame), dtype=self._dtype)
        records["trading_dt"] = [convert_dt_to_int(t) for t in pd.to_datetime(frame[time_column])]
        for field in self._fields:
            if field in frame.columns:
                records[field] = np.asarray(frame[field], dtype="<f8")
            else:
                records[field] = np.nan
        records.sort(order="trading_dt")
        return records

    def _update(self, order_book_id):
        with h5_file(self._file, mode="a") as h5:
            if order_book_id in h5:
                covered = to_date(int(h5[order_book_id].attrs["end_date"]))
                if covered >= self._end_date:
                    return
                start = covered + datetime.timedelta(days=1)
            else:
                start = self._start_date
        frame = self._api(order_book_id, start, self._end_date, self._fields)
        records = self._records_of(frame) if frame is not None and len(frame) else \
            np.zeros(0, dtype=self._dtype)
        with h5_file(self._file, mode="a") as h5:
            if order_book_id in h5:
                dataset = h5[order_book_id]
                old = len(dataset)
                dataset.resize((old + len(records),))
                dataset[old:] = records
            else:
                dataset = h5.create_dataset(order_book_id, data=records, chunks=True,
                                            maxshape=(None,))
            dataset.attrs["end_date"] = convert_date_to_date_int(self._end_date)
        self._tables.pop(order_book_id, None)

    def _table(self, order_book_id):
        data = self._tables.get(order_book_id)
        if data is None:
            with h5_file(self._file, mode="r") as h5:
                data = h5[order_book_id][:]
            self._tables[order_book_id] = data
        return data

    def get_data(self, instrument, dt):
        order_book_id = instrument.order_book_id
        self._update(order_book_id)
        data = self._table(order_book_id)
        if not len(data):
            return None
        day = convert_date_to_date_int(to_date(dt))
        days = data["trading_dt"] // 1000000
        hits = np.nonzero(days == day)[0]
        if not len(hits):
            return None
        return data[hits[-1]]


__all__ = ["h5_file", "AutomaticUpdateBundle", "FuturesTradingParameters", "InstrumentStore"]

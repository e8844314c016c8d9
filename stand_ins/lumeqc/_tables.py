"""Selection of the stand-in client's table answers by instrument, dates and fields."""

import datetime

import numpy as np
import pandas as pd

FIELD_ALIASES = {
    "ClosingPx": "close",
    "OpeningPx": "open",
    "HighPx": "high",
    "LowPx": "low",
    "TotalVolumeTraded": "volume",
    "TotalTurnover": "total_turnover",
}


def _has_time(value):
    if isinstance(value, str):
        return ":" in value or (value.isdigit() and len(value) > 8)
    if isinstance(value, datetime.datetime):
        return (value.hour, value.minute, value.second, value.microsecond) != (0, 0, 0, 0)
    return False


def to_timestamp(value):
    if isinstance(value, str) and value.isdigit() and len(value) == 14:
        return pd.Timestamp(datetime.datetime.strptime(value, "%Y%m%d%H%M%S"))
    if isinstance(value, int):
        return pd.Timestamp(str(value))
    return pd.Timestamp(value)


def time_mask(index, start, end, by_day):
    """Rows of a time index from ``start`` to ``end``. By day, or when a bound carries no
    time of day, a bound stands for its whole day."""
    index = pd.DatetimeIndex(index)
    mask = np.ones(len(index), dtype=bool)
    if start is not None:
        s = to_timestamp(start)
        mask &= np.asarray(index.normalize() >= s.normalize()) if by_day or not _has_time(start) \
            else np.asarray(index >= s)
    if end is not None:
        e = to_timestamp(end)
        mask &= np.asarray(index.normalize() <= e.normalize()) if by_day or not _has_time(end) \
            else np.asarray(index <= e)
    return mask


def day_mask(values, start, end):
    values = pd.DatetimeIndex(pd.to_datetime(values)).normalize()
    return time_mask(values, start, end, by_day=True)


def ids_of(order_book_ids):
    return [order_book_ids] if isinstance(order_book_ids, str) else list(order_book_ids)


def with_id_level(frame, order_book_id, level_name):
    frame = frame.copy()
    frame.index = pd.MultiIndex.from_arrays(
        [[order_book_id] * len(frame), pd.DatetimeIndex(frame.index)],
        names=["order_book_id", level_name])
    return frame


def select_columns(frame, fields):
    if fields is None:
        return frame
    names = [fields] if isinstance(fields, str) else list(fields)
    renamed = {}
    for name in names:
        if name not in frame.columns and FIELD_ALIASES.get(name) in frame.columns:
            renamed[FIELD_ALIASES[name]] = name
    if renamed:
        frame = frame.rename(columns=renamed)
    return frame.reindex(columns=names)


def concat_or_none(frames):
    frames = [f for f in frames if f is not None and len(f)]
    if not frames:
        return None
    return frames[0] if len(frames) == 1 else pd.concat(frames)


def rows_by_day(table, order_book_ids, start_date, end_date, level_name, fields):
    """The rows of each id's frame in `table` whose day lies in the range, under a
    (order_book_id, `level_name`) index, with the columns asked for; None when none."""
    frames = []
    for order_book_id in ids_of(order_book_ids):
        frame = table.get(order_book_id)
        if frame is None:
            continue
        selected = frame[day_mask(frame.index, start_date, end_date)]
        if len(selected):
            frames.append(with_id_level(selected, order_book_id, level_name))
    result = concat_or_none(frames)
    return None if result is None else select_columns(result, fields)

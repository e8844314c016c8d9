"""Conversions between datetimes and the engine's integer date and time numbers.

- date number: YYYYMMDD
- datetime number: YYYYMMDDHHMMSS (its date number is the value // 1000000)
- millisecond datetime number: YYYYMMDDHHMMSSmmm (17 digits)
"""

import datetime


def _as_datetime(dt):
    # pandas.Timestamp and numpy datetime64 values come in through their datetime form.
    if isinstance(dt, datetime.datetime):
        return dt
    if isinstance(dt, datetime.date):
        return datetime.datetime(dt.year, dt.month, dt.day)
    to_pydatetime = getattr(dt, "to_pydatetime", None)
    if to_pydatetime is not None:
        return to_pydatetime()
    import pandas

    return pandas.Timestamp(dt).to_pydatetime()


def convert_dt_to_int(dt):
    """Datetime (or date, at 00:00:00) to its datetime number; microseconds are dropped."""
    dt = _as_datetime(dt)
    return (dt.year * 10000 + dt.month * 100 + dt.day) * 1000000 + \
        dt.hour * 10000 + dt.minute * 100 + dt.second


def convert_date_to_date_int(dt):
    """Date (or datetime) to its date number."""
    return dt.year * 10000 + dt.month * 100 + dt.day


def convert_date_to_int(dt):
    """Date to the datetime number of its 00:00:00."""
    return convert_date_to_date_int(dt) * 1000000


def convert_int_to_datetime(dt_int):
    """Datetime number to datetime. An 8-digit date number gives 00:00:00 of that date."""
    n = int(dt_int)
    if n < 100000000:
        n *= 1000000
    year, rest = divmod(n, 10000000000)
    month, rest = divmod(rest, 100000000)
    day, rest = divmod(rest, 1000000)
    hour, rest = divmod(rest, 10000)
    minute, second = divmod(rest, 100)
    return datetime.datetime(year, month, day, hour, minute, second)


def convert_int_to_date(dt_int):
    """Date number or datetime number to the date."""
    n = int(dt_int)
    if n > 100000000:
        n //= 1000000
    year, rest = divmod(n, 10000)
    month, day = divmod(rest, 100)
    return datetime.date(year, month, day)


def convert_ms_int_to_datetime(ms_dt_int):
    """Millisecond datetime number (YYYYMMDDHHMMSSmmm) to datetime."""
    n = int(ms_dt_int)
    dt_int, ms = divmod(n, 1000)
    return convert_int_to_datetime(dt_int).replace(microsecond=ms * 1000)


def convert_dt_to_ms_int(dt):
    """Datetime to its millisecond datetime number."""
    dt = _as_datetime(dt)
    return convert_dt_to_int(dt) * 1000 + dt.microsecond // 1000


def to_date(value):
    """A date from a date, datetime, Timestamp, date number, datetime number, or a text of
    either number or any form pandas reads (``"2024-01-02"``)."""
    if isinstance(value, datetime.datetime):
        return value.date()
    if isinstance(value, datetime.date):
        return value
    if isinstance(value, int):
        return convert_int_to_date(value)
    if isinstance(value, str) and value.isdigit() and len(value) in (8, 14):
        return convert_int_to_date(int(value))
    return _as_datetime(value).date()

"""The backtest data source over the local data bundle.

Files read under the bundle root ``path`` (each optional: without it the source has no
instruments or an empty calendar):

- ``instruments.json``: a list of instrument mappings, the engine's ``Instrument`` fields;
- ``trading_dates.npy``: the trading calendar as date numbers (YYYYMMDD), ascending.

Minute bars come from the minute-bar folder through ``H5MinBarStore``; ticks from the tick
folder through ``H5TicksLoader`` (``tick_type`` "h5", the default) or from the data service
through ``LumeqTicksLoader`` (``tick_type`` "service"); day bars are built from a day's minute
bars, never from a minute later than the time asked for; a day history holds a day from the
close of the instrument's last session on (today's row so far only with ``include_now``). An
instrument without a tick file is answered as one without ticks. Ticks are handed out as
``DeferredTick`` objects, whose day fields come from those day bars. VWAP/TWAP bars of
clock-minute windows come from ``AlgoStore``, cached in the folder ``algo`` of the bundle;
opening-auction volumes and futures trading parameters from the self-updating bundle files
``open_auction_volume.h5`` and ``futures_trading_parameters.h5``.

A backtest asks the same day again at every bar, and a daily strategy asks it of every
instrument of its universe: the source answers from what it has read, in memory that stays
bounded whatever the universe. Complete day bars are kept apart from the minutes they were built
from (a run of 88-byte records per instrument, so day histories stay warm for thousands of
instruments), built from one read of the minute file over the days a history lacks, not one read
a day (a minute history reaching days not kept likewise), within a bound on their size
(``DAY_BAR_CACHE_BYTES``) that a daily run's cyclic order does not thrash: above it an
instrument keeps the days just asked and the newest beside them that fit, instruments not asked
since the previous trading date are let go, and otherwise what is kept stays, so a daily run,
which asks its universe in the same order every day, re-reads only the instruments that do not
fit instead of every one. A day's minutes are kept, least recently used first out, within a
bound on their size in memory (``MINUTE_CACHE_BYTES``); a day's ticks in a small LRU table
(``TICK_DAY_CACHE_SIZE`` days). The bounds are class attributes, checked and read when a source
is built. Days without data are not kept: a history's walk back stops at the instrument's first
date with minute bars (or ticks: the dates of its tick file, listed again when a question comes
before the first or after the last one listed and the file has changed since, so a day the file
gains is seen) instead, so it neither costs a read per calendar date nor pushes other
instruments' days out. Facts of an instrument (the close of its last session, the dates of its
minute-bar index, the first and last dates of its tick file) are kept for every instrument
asked. Dates are found in the calendar's date numbers, made once. Cached data is never handed
out to be written: bar records are read-only views, histories fresh copies. The memos of the
stores the source reads through (the tick loader's last tick days read, the minute-bar store's
index of each instrument once read) belong to the store classes, not to a source: they outlive
it. So the sources of a process share one minute-bar store per minute-bar folder while the files
it read are unchanged: a sweep of backtests keeps each index once, not a whole store a backtest.
"""

import bisect
import collections
import datetime
import json
import operator
import os
import struct
import sys
import threading
import weakref

import numpy as np
import pandas as pd
from lru import LRU

from vantor.const import TRADING_CALENDAR_TYPE
from vantor.data.base_data_source import storages
from vantor.data.trading_dates_mixin import TradingDatesMixin
from vantor.environment import Environment
from vantor.interface import AbstractDataSource
from vantor.model.instrument import Instrument
from vantor.utils import get_trading_period
from vantor.utils.datetime_func import convert_date_to_date_int, convert_dt_to_int, convert_dt_to_ms_int
from vantor.utils.functools import lru_cache
from vantor.utils.i18n import gettext as _
from vantor.utils.logger import user_system_log

from .deferred_tick import DeferredTick
from .local_stores import (AlgoStore, FuturesTradingParametersStore, H5MinBarStore, H5TicksLoader,
                           LumeqTicksLoader, OpenAuctionVolumeStore)

# A day bar's layout: the close is the third field, where the minute board reads it.
DAY_BAR_DTYPE = np.dtype([
    ("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"), ("low", "<f8"),
    ("volume", "<f8"), ("total_turnover", "<f8"), ("limit_up", "<f8"), ("limit_down", "<f8"),
    ("prev_close", "<f8"),
])
# The same layout packed for struct: a day bar so far is built as these 80 bytes.
DAY_BAR_STRUCT = struct.Struct("<Q9d")
assert DAY_BAR_STRUCT.size == DAY_BAR_DTYPE.itemsize
# What a cached day of minutes costs beyond its bars: each datetime number a Python int in a
# list, and the table's entry.
_STAMP_BYTES, _DAY_OVERHEAD_BYTES = 40, 512
TICK_TYPES = ("h5", "service")
# The engine's trading date of a time: from this hour on, the next trading date (night sessions
# open the next trading day); as TradingDatesMixin.get_future_trading_date decides it.
NIGHT_SESSION_HOUR = 19


class BundleDataSource(TradingDatesMixin, AbstractDataSource):
    # Bounds of the caches, read when a source is built (one of the wrong kind is refused then).
    # A day of a stock's minutes takes about 27 KB, of a future's with a night session about
    # 60 KB: the default holds the current day of a few thousand instruments. A complete day bar
    # takes 88 bytes (its record and its last minute's time): the default holds a year of about
    # 4,000 instruments.
    MINUTE_CACHE_BYTES = 128 << 20
    DAY_BAR_CACHE_BYTES = 96 << 20
    TICK_DAY_CACHE_SIZE = 128

    def __init__(self, path, h5_minbar_path, h5_tick_path, tick_type=None, custom_future_info=None):
        minutes_capacity = self._bound("MINUTE_CACHE_BYTES", "a whole number of bytes, 0 or more", 0)
        day_bars_capacity = self._bound("DAY_BAR_CACHE_BYTES", "a whole number of bytes, 0 or more", 0)
        tick_days_capacity = self._bound(
            "TICK_DAY_CACHE_SIZE", "a whole number of tick days from 1 to {}".format(sys.maxsize), 1, sys.maxsize)
        self._path = path
        self._h5_minbar_path = h5_minbar_path
        self._h5_tick_path = h5_tick_path
        self._tick_type = tick_type
        self._custom_future_info = custom_future_info
        numbers = self._load_trading_date_numbers()
        TradingDatesMixin.__init__(self, {TRADING_CALENDAR_TYPE.EXCHANGE: pd.DatetimeIndex(
            [pd.Timestamp(str(n)) for n in numbers])})
        # The calendar's date numbers, ascending: a bar or tick question finds its day here
        # with a binary search instead of pandas look-ups over the whole calendar.
        self._dates = numbers
        self._date_numbers = np.array(numbers, dtype=np.int64)
        self._instruments = self._load_instruments()
        # The folder whose store is shared with the process's other sources (None when this
        # source's store is its own), and the instruments whose minute-bar file it was told of.
        self._minute_folder, self._minute_files_noted = None, set()
        self._min_bar_store = self._create_min_bar_store()
        self._ticks_loader = self._create_ticks_loader()
        # Per instrument, for every instrument asked: whether the tick folder has its file, the
        # clock time its day is complete from, the calendar positions of its first and last
        # dates with minute bars and with ticks.
        self._tick_file_found, self._day_closes, self._bar_days_of, self._tick_spans = {}, {}, {}, {}
        # (order_book_id, date number) -> (bars, their datetime numbers); bounded by their size
        # here, not by lru-dict's count.
        self._minutes, self._minutes_bytes, self._minutes_capacity = LRU(1 << 62), 0, minutes_capacity
        # The instruments whose run of complete day bars is kept (_BarDays), least recently asked
        # first; bounded by their size here.
        self._kept_days, self._day_bars_bytes, self._day_bars_capacity = (
            collections.OrderedDict(), 0, day_bars_capacity)
        # (order_book_id, date number) -> (ticks, their millisecond numbers, whether they ascend)
        self._tick_days = LRU(tick_days_capacity)
        self._init_self_updating_stores()
        self._init_algo_store()

    # ---- construction ----

    def _bound(self, name, takes, least, most=None):
        """The bound `name` as an int from `least` to `most`: one of another kind (None, a text,
        a float, a bool) or out of range is refused here, naming it, rather than failing the
        first question with bare arithmetic errors."""
        value = getattr(self, name)
        try:
            number = None if isinstance(value, bool) else operator.index(value)
        except TypeError:
            number = None
        if number is None or number < least or (most is not None and number > most):
            error = TypeError if number is None else ValueError
            raise error("{}.{} takes {}, not {!r}".format(type(self).__name__, name, takes, value))
        return number

    def _load_trading_date_numbers(self):
        dates_file = os.path.join(self._path, "trading_dates.npy")
        numbers = np.load(dates_file, allow_pickle=False) if os.path.exists(dates_file) else []
        return [int(n) for n in numbers]

    def _load_instruments(self):
        instruments_file = os.path.join(self._path, "instruments.json")
        if not os.path.exists(instruments_file):
            return {}
        with open(instruments_file, encoding="utf-8") as f:
            records = json.load(f)
        return {record["order_book_id"]: Instrument(record) for record in records}

    def _create_min_bar_store(self):
        store, self._minute_folder = _shared_min_bar_store(self._h5_minbar_path)
        return store

    def _create_ticks_loader(self):
        tick_type = self._tick_type or "h5"
        if tick_type == "h5":
            return H5TicksLoader(self._h5_tick_path)
        if tick_type == "service":
            return LumeqTicksLoader()
        raise ValueError("tick_type must be one of {}, not {!r}".format(", ".join(TICK_TYPES), tick_type))

    def _init_self_updating_stores(self):
        """The opening-auction and futures trading-parameter stores, kept in self-updating
        files of the bundle folder and fed by the data service; None for a store that cannot
        serve (no data-service client, or the service refuses the data)."""
        end_date = Environment.get_instance().config.base.end_date
        store = OpenAuctionVolumeStore(self._path, end_date)
        self._open_auction_volume_store = store if store.init else None
        store = FuturesTradingParametersStore(self._path, end_date, self._custom_future_info or {})
        self._futures_trading_parameters_store = store if store.init else None

    def _init_algo_store(self):
        # VWAP and TWAP bars of clock-minute windows, cached in a folder of the bundle.
        self._algo_store = AlgoStore(os.path.join(self._path, "algo"), self._h5_minbar_path)

    # ---- instruments and calendar ----

    def get_instruments(self, id_or_syms=None, types=None):
        if id_or_syms is None:
            found = list(self._instruments.values())
        else:
            found = [self._instruments[i] for i in id_or_syms if i in self._instruments]
        if types is not None:
            found = [ins for ins in found if ins.type in types]
        return found

    def get_trading_calendars(self):
        return self.trading_calendars

    def available_data_range(self, frequency):
        calendar = self.get_trading_calendar()
        if not len(calendar):
            return None
        return calendar[0].date(), calendar[-1].date()

    def _trading_date_index(self, dt):
        """The calendar position of the trading day a bar or tick time belongs to (the engine's
        get_future_trading_date: from NIGHT_SESSION_HOUR on the next trading date, before it
        the date itself or, on a day without trading, the next one); None outside the
        calendar."""
        dates = self._dates
        if not isinstance(dt, datetime.date):  # a text or number: the engine reads it
            try:
                date = convert_date_to_date_int(self.get_future_trading_date(dt))
            except IndexError:
                return None
            return bisect.bisect_left(dates, date)
        date = dt.year * 10000 + dt.month * 100 + dt.day
        if isinstance(dt, datetime.datetime) and dt.hour >= NIGHT_SESSION_HOUR:
            pos = bisect.bisect_right(dates, date)
        elif not dates or date < dates[0]:
            return None
        else:
            pos = bisect.bisect_left(dates, date)
        return pos if pos < len(dates) else None

    def _trading_date(self, dt):
        """The date number of the trading day a bar or tick time belongs to; None outside the
        calendar."""
        pos = self._trading_date_index(dt)
        return None if pos is None else self._dates[pos]

    def _is_trading_date(self, date):
        pos = bisect.bisect_left(self._dates, date)
        return pos < len(self._dates) and self._dates[pos] == date

    # ---- bars ----

    def get_bar(self, instrument, dt, frequency):
        if frequency == "1m":
            date = self._trading_date(dt)
            day = None if date is None else self._day_minutes(instrument.order_book_id, date)
            if day is None:
                return None
            bars, stamps = day
            stamp = convert_dt_to_int(dt)
            pos = bisect.bisect_left(stamps, stamp)
            if pos < len(stamps) and stamps[pos] == stamp:
                return bars[pos]  # a read-only view: the day's minutes are cached
            return None
        if frequency == "1d":
            date = self._day_bar_date(dt)
            if date is None:
                return None
            bar = self._day_bar_until(instrument.order_book_id, date, convert_dt_to_int(dt))
            return None if bar is None else _day_bar_record(bar)
        raise RuntimeError("frequency {} is not served by the bundle".format(frequency))

    def _day_bar_date(self, dt):
        """The date number of the day a day bar is asked for at `dt`: `dt`'s own date when it
        is a trading date, as the engine names day bars (a tick asks at the last second of its
        trading date, the minute board at the after-trading time), else the trading date a
        minute at `dt` belongs to; None outside the calendar."""
        date = convert_date_to_date_int(dt)
        return date if self._is_trading_date(date) else self._trading_date(dt)

    def _bar_days(self, order_book_id):
        """The instrument's days with minute bars (_BarDays, from the minute-bar store's index,
        which the store keeps), or None without any: a history's walk back stops at its first
        day instead of asking the store for every date of a long calendar."""
        days = self._bar_days_of.get(order_book_id, _UNKNOWN)
        if days is _UNKNOWN:
            self._note_minute_file(order_book_id)
            try:
                index = self._min_bar_store._get_index(order_book_id)
            except RuntimeError:  # no minute-bar file
                index = None
            days = None if index is None or not len(index) else _BarDays(order_book_id, index, self._date_numbers)
            if days is not None and not len(days.dates):
                days = None
            self._bar_days_of[order_book_id] = days
        return days

    def _span(self, first, last):
        """The calendar positions of the dates from date number `first` to `last`; None when the
        calendar has none of them."""
        start, end = bisect.bisect_left(self._dates, first), bisect.bisect_right(self._dates, last) - 1
        return (start, end) if start <= end else None

    @staticmethod
    def _back_from(pos, span):
        """Calendar positions from `pos` back to the start of `span` (a span's positions after
        `pos` left out), newest first."""
        if pos is None or span is None:
            return range(0)
        return range(min(pos, span[1]), span[0] - 1, -1)

    def _note_minute_file(self, order_book_id):
        """Tells the shared minute-bar folder of the instrument's file before the store first
        reads it for this source."""
        if order_book_id not in self._minute_files_noted:
            if self._minute_folder is not None:
                self._minute_folder.note(order_book_id)
            self._minute_files_noted.add(order_book_id)

    def _day_minutes(self, order_book_id, date):
        """(minute bars, their datetime numbers as a list) of a date number; None when the
        store has none. The bars are read-only (every caller shares them); the numbers, which
        ascend within a day, are searched without numpy's cost per call: a minute backtest asks
        at every minute. Days with bars are kept while the cache's size allows, the least
        recently used dropped first; days without any are not kept."""
        key = (order_book_id, date)
        day = self._minutes.get(key)
        if day is not None:
            return day
        self._note_minute_file(order_book_id)
        bars = self._min_bar_store.get_minute_bar(order_book_id, date, None)
        if bars is None:
            return None
        bars.flags.writeable = False
        day = bars, bars["datetime"].tolist()
        if day[1]:
            self._keep_minutes(key, day)
        return day

    def _keep_minutes(self, key, day):
        size = _minutes_size(day)
        if size > self._minutes_capacity:
            return
        self._minutes[key] = day
        self._minutes_bytes += size
        while self._minutes_bytes > self._minutes_capacity:
            # Not popitem: lru-dict's keeps a reference to every item it pops.
            oldest, evicted = self._minutes.peek_last_item()
            del self._minutes[oldest]
            self._minutes_bytes -= _minutes_size(evicted)

    def _read_days(self, days, start, end):
        """(rows, each day's first row in them, the row after its last) of the instrument's days
        `start` to `end` - 1, in one read of its minute file; None when the store has none,
        _RETRY when a day turned out to have no rows (it is left out of the days)."""
        rows = self._min_bar_store.get_minute_bars(days.order_book_id, int(days.dates[start]),
                                                   int(days.dates[end - 1]), None)
        if rows is None:
            return None
        starts, stops = days.rows_of(start, end, len(rows))
        empty = np.flatnonzero(stops <= starts)
        if len(empty):
            days.drop(start + empty)
            return _RETRY
        return rows, starts, stops

    def _read_minute_days(self, days, day, wanted, today):
        """{day: (bars, datetime numbers)} of the instrument's `day` and of the days before it
        that the minute table lacks and that `wanted` minutes reach (their rows as the index
        counts them; the trading date `today` counted as none, as its minutes after `dt` do not
        count), in one read; each kept as _day_minutes keeps a day. _RETRY as _read_days."""
        order_book_id, minutes = days.order_book_id, self._minutes
        start, counted = day, (days.row_count(day) if days.dates[day] < today else 0)
        while start > 0 and counted < wanted and (order_book_id, int(days.dates[start - 1])) not in minutes:
            start -= 1
            counted += days.row_count(start)
        if start == day:
            found = self._day_minutes(order_book_id, int(days.dates[day]))
            return {} if found is None else {day: found}
        read = self._read_days(days, start, day + 1)
        if read is None or read is _RETRY:
            return {} if read is None else read
        rows, starts, stops = read
        found = {}
        for k, (first, stop) in enumerate(zip(starts.tolist(), stops.tolist()), start):
            found[k] = self._minutes_of_read(order_book_id, int(days.dates[k]), rows[first:stop])
        return found

    def _minutes_of_read(self, order_book_id, date, rows):
        """A day's minutes cut from a read of several days, kept as _day_minutes keeps a day: a
        copy, as a view would keep the whole read."""
        bars = rows.copy()
        bars.flags.writeable = False
        day = bars, bars["datetime"].tolist()
        self._keep_minutes((order_book_id, date), day)
        return day

    def _build_day_bars(self, days, start, end):
        """(complete day bars, each day's last datetime number) of the instrument's days `start`
        to `end` - 1, fresh, from one read: a single day through the minute table (the minute
        questions of the day share it), several from one slice of the file, the newest of them
        kept in the minute table. The close before the first comes from the kept day bar before
        it, else from the same read. None when the store has none (the file went away),
        _RETRY as _read_days."""
        kept_first, kept_end = days.kept()
        prev_close, read_from = np.nan, start
        if start > 0:
            if kept_first <= start - 1 < kept_end:
                prev_close = days.bars["close"][start - 1 - kept_first]
            else:
                read_from = start - 1
        if end - read_from == 1:
            date = int(days.dates[start])
            day = self._day_minutes(days.order_book_id, date)
            if day is None:
                return None
            if not day[1]:
                days.drop(np.array([start]))
                return _RETRY
            rows, starts, stops = day[0], np.array([0]), np.array([len(day[1])])
        else:
            read = self._read_days(days, read_from, end)
            if read is None or read is _RETRY:
                return read
            rows, starts, stops = read
            if read_from < start:
                prev_close = rows["close"][stops[0] - 1]
                starts, stops = starts[1:], stops[1:]
            date = int(days.dates[end - 1])
            if (days.order_book_id, date) not in self._minutes:
                self._minutes_of_read(days.order_book_id, date, rows[starts[-1]:stops[-1]])
        bars = _day_bar_array(days.dates[start:end], rows, starts, stops, prev_close)
        return bars, rows["datetime"][stops - 1].astype("<u8")

    def _complete_days(self, days, start, end, asked):
        """(the complete day bars, their last datetime numbers) of the instrument's days `start`
        to `end` - 1 (read-only: they may be the kept ones), asked on the date number `asked`.
        An instrument keeps one run of days: the days missing on either side of it are built
        and joined to it, a run apart from it replaces it. _RETRY as _read_days."""
        first, stop = days.kept()
        if first <= start and end <= stop:
            days.asked = asked
            self._kept_days.move_to_end(days.order_book_id)
            return days.bars[start - first:end - first], days.ends[start - first:end - first]
        joined = days.bars is not None and start <= stop and end >= first
        parts = [(start, first), (stop, end)] if joined else [(start, end)]
        bars, ends = ([days.bars], [days.ends]) if joined else ([], [])
        for part_start, part_end in parts:
            if part_start >= part_end:
                continue
            built = self._build_day_bars(days, part_start, part_end)
            if built is None or built is _RETRY:
                return (_EMPTY_DAY_BARS, _EMPTY_ENDS) if built is None else _RETRY
            at = 0 if joined and part_end == first else len(bars)
            bars.insert(at, built[0])
            ends.insert(at, built[1])
        first = min(start, first) if joined else start
        bars, ends = (bars[0], ends[0]) if len(bars) == 1 else (_joined(bars), np.concatenate(ends))
        bars.flags.writeable = False
        self._keep_day_bars(days, first, bars, ends, start, end, asked)
        return bars[start - first:end - first], ends[start - first:end - first]

    def _keep_day_bars(self, days, first, bars, ends, start, end, asked):
        """Keeps an instrument's run of complete day bars, from its day `first`, within the bound
        on their bytes. Over the bound the instrument keeps the days just asked (`start` to
        `end` - 1) and the newest next to them that the room left holds; then instruments not
        asked since the trading date before `asked` are let go, least recently asked first;
        if it is still over, what is kept stays as it is and this run is not kept. A daily run
        asks its universe in the same order every day: letting the least recently asked go
        for the next would keep nothing the run asks next, where this way it re-reads only
        what does not fit."""
        kept = self._kept_days
        days.asked = asked
        if days.bars is not None:
            kept.move_to_end(days.order_book_id)
        room = self._day_bars_capacity - self._day_bars_bytes + _day_bars_size(days.bars)
        if _day_bars_size(bars) > room:
            # The days just asked, and as many next to them as the room holds, newest first.
            count = max(end - start, (room - _RUN_OVERHEAD_BYTES) // _KEPT_DAY_BAR_BYTES)
            last = min(first + len(bars), start + count)
            keep = slice(max(first, last - count) - first, last - first)
            bars, ends, first = bars[keep].copy(), ends[keep].copy(), first + keep.start
            bars.flags.writeable = False
        pos = bisect.bisect_left(self._dates, asked)
        since = self._dates[pos - 1] if pos > 0 else asked
        while _day_bars_size(bars) > room and kept:
            oldest = next(iter(kept.values()))
            if oldest is days or oldest.asked >= since:
                break
            self._forget_day_bars(oldest)
            room = self._day_bars_capacity - self._day_bars_bytes + _day_bars_size(days.bars)
        if _day_bars_size(bars) > room:
            return
        self._forget_day_bars(days)
        days.first, days.bars, days.ends = first, bars, ends
        self._day_bars_bytes += _day_bars_size(bars)
        kept[days.order_book_id] = days

    def _forget_day_bars(self, days):
        if days.bars is not None:
            self._day_bars_bytes -= _day_bars_size(days.bars)
            days.first, days.bars, days.ends = 0, None, None
            del self._kept_days[days.order_book_id]

    def _close_before(self, days, day):
        """The close of the instrument's day before its day `day` (the last day with bars before
        it: a suspension leaves no gap); NaN before its first."""
        if day == 0:
            return np.nan
        first, stop = days.kept()
        if first <= day - 1 < stop:
            return days.bars["close"][day - 1 - first]
        minutes = self._day_minutes(days.order_book_id, int(days.dates[day - 1]))
        return minutes[0]["close"][-1] if minutes is not None and minutes[1] else np.nan

    def _day_bar(self, order_book_id, date):
        """The complete day bar of a date number; None without bars. A date the calendar lacks
        is none of the instrument's days: its bar is built from its minutes alone."""
        if self._is_trading_date(date):
            return _again(self._day_bar_until, order_book_id, date, _AFTER_EVERY_MINUTE)
        minutes = self._day_minutes(order_book_id, date)
        return _day_bar_record(_day_bar_bytes(date, minutes[0], np.nan)) if minutes and minutes[1] else None

    def _day_bar_until(self, order_book_id, date, limit):
        """The read-only day bar record of a date number built from its minutes up to the
        datetime number `limit` (a night session's minutes come first, the evening before);
        None before the day's first minute or without bars. A backtest must not see a later
        minute. _RETRY as _read_days."""
        days = self._bar_days(order_book_id)
        if days is None:
            return None
        day = int(days.dates.searchsorted(date))
        if day == len(days.dates) or days.dates[day] != date:
            return None
        bar = self._bar_so_far(days, day, limit)
        if bar is not True:
            return bar
        complete = self._complete_days(days, day, day + 1, date)
        if complete is _RETRY:
            return _RETRY
        return complete[0][0] if len(complete[0]) else None

    def _bar_so_far(self, days, day, limit):
        """True when the instrument's day `day` has no minute after the datetime number `limit`
        (its complete day bar answers), else the read-only record of its bar of the minutes up
        to `limit`; None before its first minute or without bars."""
        first, stop = days.kept()
        if first <= day < stop and limit >= days.ends[day - first]:
            return True
        date = int(days.dates[day])
        minutes = self._day_minutes(days.order_book_id, date)
        if minutes is None or not minutes[1]:
            return None
        bars, stamps = minutes
        if limit >= stamps[-1]:
            return True
        end = bisect.bisect_right(stamps, limit)
        if not end:
            return None
        return _day_bar_record(_day_bar_bytes(date, bars[:end], self._close_before(days, day)))

    def _day_close(self, order_book_id):
        """The clock time (HHMMSS) from which a trading day of the instrument is complete: the
        end of its last session, in the engine's trading hours of the instrument (its record's
        trading hours, or those of its type). Neither a day's last minute in the file (a file
        may lack trailing minutes) nor a night session (it opens the next trading day) ends a
        day; None when no session ends before the night."""
        close = self._day_closes.get(order_book_id, _UNKNOWN)
        if close is _UNKNOWN:
            accounts = Environment.get_instance().config.base.accounts
            period = get_trading_period([order_book_id], accounts)
            ends = [r.end for r in period if r.end.hour < NIGHT_SESSION_HOUR]
            close = None
            if ends:
                end = max(ends)
                close = end.hour * 10000 + end.minute * 100 + end.second
            self._day_closes[order_book_id] = close
        return close

    def _is_complete(self, order_book_id, date, limit):
        """Whether the trading day of a date number is over at the datetime number `limit`."""
        close = self._day_close(order_book_id)
        return close is not None and limit >= date * 1000000 + close

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        if frequency not in ("1m", "1d"):
            raise RuntimeError("frequency {} is not served by the bundle".format(frequency))
        bars = None
        if bar_count > 0:  # no bar asked for answers the empty array, not a whole day
            if frequency == "1m":
                bars = _again(self._minute_history, instrument.order_book_id, bar_count, dt)
            else:
                bars = _again(self._day_history, instrument.order_book_id, bar_count, dt, include_now)
        if bars is None:
            if self._minute_folder is not None:
                self._minute_folder.keep()  # the store's memo of empty results keeps it
            empty = self._min_bar_store.get_empty([fields] if isinstance(fields, str) else (fields or []),
                                                  instrument.type)
            # One field named as text answers its one-dimensional array, with bars or without.
            return empty[fields] if isinstance(fields, str) and empty is not None else empty
        if fields is None:
            return bars
        # numpy reads a tuple as a multi-dimensional index: fields given as one go as a list
        return bars[fields if isinstance(fields, str) else list(fields)]

    def _minute_history(self, order_book_id, bar_count, dt):
        """A fresh array (callers may write to it) of the last `bar_count` minutes up to `dt`.
        Days the minute table lacks are read together, as many as the minutes asked reach.
        _RETRY as _read_days."""
        pos, days = self._trading_date_index(dt), self._bar_days(order_book_id)
        if pos is None or days is None:
            return None
        limit, today = convert_dt_to_int(dt), self._dates[pos]
        day = int(days.dates.searchsorted(today, "right"))
        parts, total, read, minutes = [], 0, {}, self._minutes
        while day > 0 and total < bar_count:
            day -= 1
            found = read.get(day) or minutes.get((order_book_id, int(days.dates[day])))
            if found is None:
                read = self._read_minute_days(days, day, bar_count - total, today)
                if read is _RETRY:
                    return _RETRY
                found = read.get(day)
                if found is None:
                    continue
            bars, stamps = found
            end = bisect.bisect_right(stamps, limit)
            parts.append(bars[max(0, end - (bar_count - total)):end])
            total += end
        return _joined(parts[::-1]) if parts else None

    def _day_history(self, order_book_id, bar_count, dt, include_now):
        """The complete days up to the trading day of `dt` (that day too once it is complete at
        `dt`), and that day's bar of its minutes up to `dt` when `include_now` is true.
        _RETRY as _read_days."""
        pos, days = self._trading_date_index(dt), self._bar_days(order_book_id)
        if pos is None or days is None:
            return None
        today, limit = self._dates[pos], convert_dt_to_int(dt)
        end, now, run = int(days.dates.searchsorted(today)), None, None
        if (end < len(days.dates) and days.dates[end] == today
                and (include_now or self._is_complete(order_book_id, today, limit))):
            first, stop = days.kept()
            if bar_count > 1 and not first <= end < stop:
                # Today with the days before it that the history asks, in one read: its minutes
                # come with theirs.
                run_start = max(0, end + 1 - bar_count)
                run = self._complete_days(days, run_start, end + 1, today)
                if run is _RETRY:
                    return _RETRY
            now = True if run and len(run[1]) and limit >= run[1][-1] else self._bar_so_far(days, end, limit)
            if now is True:  # the whole day: one of the complete days
                end, now = end + 1, None
        start = max(0, end - (bar_count - (now is not None)))
        if run and run_start <= start and end <= run_start + len(run[0]):
            complete = run[0][start - run_start:end - run_start]
        else:
            complete = self._complete_days(days, start, end, today) if start < end else (_EMPTY_DAY_BARS,)
            if complete is _RETRY:
                return _RETRY
            complete = complete[0]
        if not len(complete) and now is None:
            return None
        history = np.empty(len(complete) + (now is not None), DAY_BAR_DTYPE)  # fresh: a strategy may write
        history[:len(complete)] = complete
        if now is not None:
            history[-1] = now
        return history

    def get_algo_bar(self, id_or_ins, start_min, end_min, dt):
        """The algo bar (date, VWAP, TWAP, volume) of the window `start_min`..`end_min` (clock
        minutes such as 931) on the trading date of `dt`, or None for a day the cache lacks."""
        instrument = id_or_ins
        if isinstance(id_or_ins, str):
            instrument = Environment.get_instance().data_proxy.instruments(id_or_ins)
        bars = self._algo_store.get_bars(instrument, int(start_min), int(end_min))
        day = convert_date_to_date_int(dt)
        pos = bars["date"].searchsorted(day)
        if pos < len(bars) and bars["date"][pos] == day:
            return bars[pos]
        return None

    # ---- self-updating bundle stores ----

    def get_open_auction_volume(self, instrument, dt):
        """The volume of the instrument's opening auction on the day of `dt`. Without the
        store (no data service, or the service refused the data) the day bar's volume stands
        in, as the store's warning tells the user; 0 without a day bar."""
        store = self._open_auction_volume_store
        if store is not None:
            return store.get_open_auction_volume(instrument, dt)
        bar = self._day_bar(instrument.order_book_id, convert_date_to_date_int(dt))
        return 0 if bar is None else bar["volume"]

    def get_futures_trading_parameters(self, instrument, dt):
        """The contract's margin ratios and commission rates on the day of `dt`, with the run's
        overrides; None without the store, and the engine keeps its own."""
        store = self._futures_trading_parameters_store
        if store is None:
            return None
        return store.get_futures_trading_parameters(instrument, dt)

    # ---- ticks ----

    def _has_tick_file(self, order_book_id):
        """False when the bundle's tick folder has no file of the instrument: it is answered
        as an instrument without ticks on every day (the user is warned once), so one missing
        file does not end a tick backtest. Looked up once per instrument: prices ask at every
        tick. The data-service loader has no files: it answers a day without ticks itself."""
        found = self._tick_file_found.get(order_book_id)
        if found is not None:
            return found
        loader = self._ticks_loader
        found = True
        if isinstance(loader, H5TicksLoader):
            try:
                loader._get_h5_file_path(order_book_id)
            except RuntimeError:
                found = False
                user_system_log.warning(
                    _("No tick file of {} in the bundle: it is taken as an instrument without ticks.")
                    .format(order_book_id))
        self._tick_file_found[order_book_id] = found
        return found

    def _ticks_of_day(self, order_book_id, date):
        return self._ticks_loader.get_ticks_by_date(order_book_id, date)

    def _tick_day(self, order_book_id, date):
        """(ticks, their millisecond datetime numbers, whether those ascend) of a trading day;
        None without one. Kept for every tick question of the day (the data-service loader
        keeps nothing itself); the numbers are read-only, every caller shares them. Ticks whose
        times do not ascend are filtered rather than searched: the answer stays a filter's.
        Days without ticks are not kept."""
        key = (order_book_id, date)
        day = self._tick_days.get(key)
        if day is not None:
            return day
        ticks = self._ticks_of_day(order_book_id, date)
        if ticks is None:
            return None
        stamps = _ms_numbers(ticks)
        stamps.flags.writeable = False
        day = ticks, stamps, bool((stamps[1:] >= stamps[:-1]).all())
        if len(ticks):
            self._tick_days[key] = day
        return day

    def _tick_span(self, order_book_id, pos):
        """The calendar positions of the instrument's first and last dates in its tick file (one
        dataset a date, named by its date number), or None without any; the whole calendar for
        the data-service loader, which cannot tell. Listed again when calendar position `pos`
        is outside the dates listed (before the first or past the last) and the file changed
        since: it may have gained days, which a question of the date itself sees."""
        loader = self._ticks_loader
        if not isinstance(loader, H5TicksLoader):
            return (0, len(self._dates) - 1) if self._dates else None
        span, version = self._tick_spans.get(order_book_id, (_UNKNOWN, None))
        if span is not _UNKNOWN and span is not None and span[0] <= pos <= span[1]:
            return span
        path = loader._get_h5_file_path(order_book_id)
        now = _file_state(path)  # None: opening it says why
        if span is _UNKNOWN or now is None or now != version:
            with storages.h5_file(path) as f:
                # Only names the loader asks for: a date number written plainly.
                dates = [int(name) for name in f if name.isascii() and name.isdigit()
                         and str(int(name)) == name]
            span = self._span(min(dates), max(dates)) if dates else None
            self._tick_spans[order_book_id] = span, now
        return span

    @staticmethod
    def _ticks_until(day, limit):
        """The ticks of a cached tick day at or before the millisecond datetime number `limit`,
        compared exactly (as float64, numbers 1 ms apart would be equal)."""
        ticks, stamps, ascending = day
        if ascending:
            return ticks[:stamps.searchsorted(np.uint64(limit), side="right")]
        return ticks[stamps <= np.uint64(limit)]

    def _tick_objects(self, instrument, ticks, trading_date):
        day = datetime.datetime(trading_date // 10000, trading_date // 100 % 100, trading_date % 100)
        values, rows = _tick_values(ticks.dtype.names), _row_reader(ticks.dtype)(ticks)
        return [DeferredTick(instrument, _tick_dict(values(row)), day) for row in rows]

    def history_ticks(self, instrument, count, dt):
        limit = convert_dt_to_ms_int(dt)
        collected = []
        order_book_id = instrument.order_book_id
        if count <= 0 or not self._has_tick_file(order_book_id):
            return collected
        pos = self._trading_date_index(dt)
        span = None if pos is None else self._tick_span(order_book_id, pos)
        for pos in self._back_from(pos, span):
            date = self._dates[pos]
            day = self._tick_day(order_book_id, date)
            if day is None or not len(day[0]):
                continue
            ticks = self._ticks_until(day, limit)
            collected = self._tick_objects(instrument, ticks[-(count - len(collected)):], date) + collected
            if len(collected) >= count:
                break
        return collected

    def current_snapshot(self, instrument, frequency, dt):
        """The day's last tick at or before `dt`: the tick history's last one of that day."""
        date = self._trading_date(dt)
        if date is None or not self._has_tick_file(instrument.order_book_id):
            return None
        day = self._tick_day(instrument.order_book_id, date)
        if day is None or not len(day[0]):
            return None
        ticks = self._ticks_until(day, convert_dt_to_ms_int(dt))
        if not len(ticks):
            return None
        return self._tick_objects(instrument, ticks[-1:], date)[0]

    def get_merge_ticks(self, order_book_id_list, trading_date, last_dt=None):
        """The day's ticks of every instrument listed, in time order (after `last_dt`)."""
        date = convert_date_to_date_int(trading_date)
        merged = []
        for order_book_id in order_book_id_list:
            if not self._has_tick_file(order_book_id):
                continue
            instrument = self._instruments.get(order_book_id) or Instrument({"order_book_id": order_book_id})
            day = self._tick_day(order_book_id, date)
            if day is None:
                continue
            ticks, stamps, _ = day
            if last_dt is not None:
                keep = stamps > np.uint64(convert_dt_to_ms_int(last_dt))
                ticks, stamps = ticks[keep], stamps[keep]
            merged.extend(zip(stamps.tolist(), self._tick_objects(instrument, ticks, date)))
        merged.sort(key=lambda pair: pair[0])
        for _, tick in merged:
            yield tick


_UNKNOWN = object()
# A read found a day of the index without rows: the days changed, the question is asked again.
_RETRY = object()
# A datetime number after every minute.
_AFTER_EVERY_MINUTE = 10 ** 14
# What a kept run of day bars costs beyond its bars and their last datetime numbers: the arrays
# and the table's entry.
_RUN_OVERHEAD_BYTES = 512
_KEPT_DAY_BAR_BYTES = DAY_BAR_DTYPE.itemsize + 8
_EMPTY_DAY_BARS = np.empty(0, DAY_BAR_DTYPE)
_EMPTY_DAY_BARS.flags.writeable = False
_EMPTY_ENDS = np.empty(0, "<u8")


def _again(question, *args):
    """The answer of `question(*args)`, asked again while it answers _RETRY (a day found
    without rows is left out each time: it ends)."""
    answer = question(*args)
    while answer is _RETRY:
        answer = question(*args)
    return answer


# The minute-bar stores shared by the sources of the process, by folder: those whose store may
# be in its class's memos, which last for the process, for the process; the others while a
# source reads through them.
_MINUTE_FOLDERS_LOCK = threading.Lock()
_KEPT_MINUTE_FOLDERS = {}
_LOOSE_MINUTE_FOLDERS = weakref.WeakValueDictionary()


def _shared_min_bar_store(directory):
    """(the minute-bar store a new source reads through, the _MinuteFolder it shares or None):
    the folder's shared store while it answers as a store built now would, else one built now,
    shared from then on."""
    built = H5MinBarStore(directory)
    try:
        # A relative folder names another one once the working folder changes.
        key = (os.fspath(directory), os.path.abspath(directory))
    except (TypeError, ValueError):
        return built, None
    with _MINUTE_FOLDERS_LOCK:
        folder = _KEPT_MINUTE_FOLDERS.get(key) or _LOOSE_MINUTE_FOLDERS.get(key)
        if folder is None or not folder.serves(built):
            folder = _MinuteFolder(key, built)
            _KEPT_MINUTE_FOLDERS.pop(key, None)
            _LOOSE_MINUTE_FOLDERS[key] = folder
        return folder.store, folder


def _file_state(path):
    """What tells a file changed: os.stat's device, inode, size and times; None without one."""
    try:
        found = os.stat(path)
    except OSError:
        return None
    return found.st_dev, found.st_ino, found.st_size, found.st_mtime_ns, found.st_ctime_ns


class _MinuteFolder:
    """The minute-bar store shared by the sources over one minute-bar folder. The store's memos
    are keyed by the store and last for the process (an instrument's index is read once per
    store): a store of each source's own would be kept, with its map of every file of the
    folder and its indexes, once for every backtest of a sweep. `files` holds the state
    (_file_state) of each file the store was about to read first for a source, taken before
    it read it. A source built once the folder's files, or one of those, changed gets a store
    built then, as without sharing: it sees the folder as it stands."""

    __slots__ = ("key", "store", "files", "kept", "__weakref__")

    def __init__(self, key, store):
        self.key, self.store, self.files, self.kept = key, store, {}, False

    def serves(self, built):
        """Whether the store answers as `built`, a store of the folder built now, would."""
        return (built._file_map == self.store._file_map
                and all(_file_state(path) == state for path, state in self.files.items()))

    def note(self, order_book_id):
        """Before the store first reads the instrument's file for a source."""
        try:
            path = self.store._get_h5_file_path(order_book_id)
        except RuntimeError:
            path = None  # no file: the store keeps nothing of it, and the map tells one added
        state = None if path is None else _file_state(path)
        with _MINUTE_FOLDERS_LOCK:
            if path is not None:
                self.files.setdefault(path, state)
            self._keep()

    def keep(self):
        """The store may be in its memos from now on: the folder is kept for the process."""
        if not self.kept:
            with _MINUTE_FOLDERS_LOCK:
                self._keep()

    def _keep(self):
        if not self.kept:
            self.kept = True
            if _LOOSE_MINUTE_FOLDERS.get(self.key) is self:
                del _LOOSE_MINUTE_FOLDERS[self.key]
                _KEPT_MINUTE_FOLDERS[self.key] = self


class _BarDays:
    """An instrument's days with minute bars: the dates of its minute-bar index that the
    calendar holds and that have rows, ascending (a view of the index, which the store keeps,
    where those are all its dates). And the run of its complete day bars kept, its days
    `first` on, with each day's last datetime number; `asked` the date number it was last
    asked on."""

    __slots__ = ("order_book_id", "dates", "positions", "lines", "size", "first", "bars", "ends", "asked")

    def __init__(self, order_book_id, index, calendar):
        self.order_book_id = order_book_id
        dates, self.lines, self.size = index["date"], index["line_no"], len(index)
        found = calendar.searchsorted(dates)
        keep = calendar[np.minimum(found, len(calendar) - 1)] == dates if len(calendar) else np.zeros(len(dates), bool)
        keep[:-1] &= self.lines[1:] > self.lines[:-1]  # a day's rows end at the next day's line
        # and begin after every earlier day's: a line number going back tells no rows of its own
        keep &= self.lines >= np.maximum.accumulate(self.lines)
        keep[1:] &= dates[1:] != dates[:-1]  # the store answers a date by its first entry
        # The index position of each day, None where they are the same.
        self.positions = None if keep.all() else np.flatnonzero(keep)
        self.dates = dates if self.positions is None else dates[self.positions]
        self.first, self.bars, self.ends, self.asked = 0, None, None, 0

    def kept(self):
        """The days (first, after the last) of the run of day bars kept."""
        return (self.first, self.first + len(self.bars)) if self.bars is not None else (0, 0)

    def _index_positions(self, start, end):
        return np.arange(start, end) if self.positions is None else self.positions[start:end]

    def rows_of(self, start, end, read):
        """Each day's first row and the row after its last, of the days `start` to `end` - 1, in
        a read of `read` rows from the first one's line on."""
        positions = self._index_positions(start, end)
        following = positions + 1
        inside = following < self.size
        base = int(self.lines[positions[0]])
        stops = np.full(len(positions), read, np.int64)
        stops[inside] = self.lines[following[inside]].astype(np.int64) - base
        return np.minimum(self.lines[positions].astype(np.int64) - base, read), np.minimum(stops, read)

    def row_count(self, day):
        """The rows the index gives a day; 0 for its last one, whose rows it does not tell."""
        position = day if self.positions is None else int(self.positions[day])
        return int(self.lines[position + 1]) - int(self.lines[position]) if position + 1 < self.size else 0

    def drop(self, days):
        """Leaves out days found without rows."""
        keep = np.ones(len(self.dates), bool)
        keep[days] = False
        self.positions = self._index_positions(0, len(self.dates))[keep]
        self.dates = self.dates[keep]
        self.first -= int((days < self.first).sum())


def _day_bars_size(bars):
    """The bytes a kept run of day bars counts: each bar and its last datetime number."""
    return 0 if bars is None else len(bars) * _KEPT_DAY_BAR_BYTES + _RUN_OVERHEAD_BYTES


def _minutes_size(day):
    """About the memory a cached day of minutes (bars, datetime numbers) holds."""
    return day[0].nbytes + _STAMP_BYTES * len(day[1]) + _DAY_OVERHEAD_BYTES


def _day_bar_bytes(date, bars, prev_close):
    """The bytes of a day bar record of DAY_BAR_DTYPE built from a day's minute bars."""
    turnover = bars["total_turnover"].sum() if "total_turnover" in bars.dtype.names else np.nan
    return DAY_BAR_STRUCT.pack(date * 1000000, bars["open"][0], bars["close"][-1], bars["high"].max(),
                               bars["low"].min(), bars["volume"].sum(), turnover, bars["limit_up"][0],
                               bars["limit_down"][0], prev_close)


def _day_bar_array(dates, rows, starts, stops, prev_close):
    """The complete day bars (DAY_BAR_DTYPE) of days whose minutes are rows[starts[k]:stops[k]],
    the first with `prev_close`, each next with the close of the day before; as _day_bar_bytes
    builds one (sums as numpy sums one day's rows, so the bars are the same to the bit)."""
    count = len(starts)
    bars = np.empty(count, DAY_BAR_DTYPE)
    bars["datetime"] = dates.astype("<u8") * 1000000
    bars["open"], bars["close"] = rows["open"][starts], rows["close"][stops - 1]
    bars["limit_up"], bars["limit_down"] = rows["limit_up"][starts], rows["limit_down"][starts]
    turnover = "total_turnover" in rows.dtype.names
    lengths = stops - starts
    if count and (starts[1:] == stops[:-1]).all():
        bars["high"] = np.maximum.reduceat(rows["high"][:stops[-1]], starts)
        bars["low"] = np.minimum.reduceat(rows["low"][:stops[-1]], starts)
        if (lengths == lengths[0]).all():  # days of one length: a sum over each row of a table
            rows = rows[starts[0]:stops[-1]]
            bars["volume"] = rows["volume"].reshape(count, -1).sum(axis=1)
            bars["total_turnover"] = (rows["total_turnover"].reshape(count, -1).sum(axis=1) if turnover
                                      else np.nan)
            _link_closes(bars, prev_close)
            return bars
    days = [rows[first:stop] for first, stop in zip(starts.tolist(), stops.tolist())]
    bars["high"] = [day["high"].max() for day in days]
    bars["low"] = [day["low"].min() for day in days]
    bars["volume"] = [day["volume"].sum() for day in days]
    bars["total_turnover"] = [day["total_turnover"].sum() for day in days] if turnover else np.nan
    _link_closes(bars, prev_close)
    return bars


def _joined(parts):
    """Record arrays of one layout one after another, in a fresh array, filled part by part:
    numpy's concatenation of record arrays costs several times more."""
    joined, start = np.empty(sum(map(len, parts)), parts[0].dtype), 0
    for part in parts:
        joined[start:start + len(part)] = part
        start += len(part)
    return joined


def _link_closes(bars, prev_close):
    if len(bars):
        bars["prev_close"][0] = prev_close
        bars["prev_close"][1:] = bars["close"][:-1]


def _day_bar_record(data):
    """A read-only day bar record over the bytes of one: the cached ones are handed to every
    caller."""
    return np.frombuffer(data, DAY_BAR_DTYPE)[0]


def _ms_numbers(ticks):
    """The millisecond datetime numbers of a tick array."""
    return ticks["date"].astype("<u8") * 1000000000 + ticks["time"]


_LEVELS = range(1, 6)
TICK_VALUE_NAMES = (["date", "time", "last", "high", "low", "volume", "open_interest", "total_turnover"]
                    + ["a{}".format(i) for i in _LEVELS] + ["b{}".format(i) for i in _LEVELS]
                    + ["a{}_v".format(i) for i in _LEVELS] + ["b{}_v".format(i) for i in _LEVELS])


# struct codes of the plain number fields a record array's rows are read through
_STRUCT_CODES = {("i", 1): "b", ("u", 1): "B", ("i", 2): "h", ("u", 2): "H", ("i", 4): "i", ("u", 4): "I",
                 ("i", 8): "q", ("u", 8): "Q", ("f", 4): "f", ("f", 8): "d"}


@lru_cache(128)
def _row_reader(dtype):
    """A function giving the rows of a record array of `dtype` as tuples of Python numbers, as
    its tolist does: one unpacking of the rows' bytes where every field is a plain
    little-endian number (numpy's tolist reads field by field, ten times slower), else
    tolist."""
    layout, offset = "<", 0
    for name in dtype.names:
        field, field_offset = dtype.fields[name][:2]
        code = _STRUCT_CODES.get((field.kind, field.itemsize))
        if code is None or field_offset < offset or field.newbyteorder("<") != field:
            return operator.methodcaller("tolist")
        layout += "x" * (field_offset - offset) + code
        offset = field_offset + field.itemsize
    unpack = struct.Struct(layout + "x" * (dtype.itemsize - offset)).iter_unpack
    return lambda rows: unpack(rows.tobytes())


@lru_cache(128)
def _tick_values(names):
    """A getter of the TICK_VALUE_NAMES values, in that order, from a row (a tuple) of a tick
    array whose field names are `names`: rows are read as tuples, not field by field."""
    return operator.itemgetter(*[names.index(name) for name in TICK_VALUE_NAMES])


def _tick_dict(values):
    (date, time, last, high, low, volume, open_interest, total_turnover,
     a1, a2, a3, a4, a5, b1, b2, b3, b4, b5, av1, av2, av3, av4, av5, bv1, bv2, bv3, bv4, bv5) = values
    return {
        "datetime": date * 1000000000 + time,
        "last": last, "high": high, "low": low, "volume": volume, "open_interest": open_interest,
        "total_turnover": total_turnover,
        "asks": [a1, a2, a3, a4, a5], "bids": [b1, b2, b3, b4, b5],
        "ask_vols": [av1, av2, av3, av4, av5], "bid_vols": [bv1, bv2, bv3, bv4, bv5],
    }

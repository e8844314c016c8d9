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
instrument of its universe: the source answers from what it has read. Complete day bars are kept
apart from the minutes they were built from (one small record a day, so day histories stay warm
for thousands of instruments); a day's minutes are kept, least recently used first out, within a
bound on their size in memory; a day's ticks in a small LRU table. Days without data are not
kept: a history's walk back stops at the instrument's first date with data instead. Facts of an
instrument (the close of its last session, the dates it has data for) are kept for every
instrument asked. Dates are found in the calendar's date numbers, made once. Cached data is
never handed out to be written: bar records are read-only views, histories fresh copies.
"""

import bisect
import datetime
import json
import operator
import os
import struct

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
# The same layout packed for struct: cached day bars are kept as these 80 bytes each, which a
# history joins into one array at once.
DAY_BAR_STRUCT = struct.Struct("<Q9d")
assert DAY_BAR_STRUCT.size == DAY_BAR_DTYPE.itemsize
_CLOSE_OFFSET = DAY_BAR_DTYPE.fields["close"][1]
# What a cached day of minutes costs beyond its bars: each datetime number a Python int in a
# list, and the table's entry.
_STAMP_BYTES, _DAY_OVERHEAD_BYTES = 40, 512
TICK_TYPES = ("h5", "service")
# The engine's trading date of a time: from this hour on, the next trading date (night sessions
# open the next trading day); as TradingDatesMixin.get_future_trading_date decides it.
NIGHT_SESSION_HOUR = 19


class BundleDataSource(TradingDatesMixin, AbstractDataSource):
    # Bounds of the caches, read when a source is built. A day of a stock's minutes takes about
    # 27 KB, of a future's with a night session about 60 KB: the default holds the current day
    # of a few thousand instruments. A complete day bar takes about 400 bytes.
    MINUTE_CACHE_BYTES = 128 << 20
    DAY_BAR_CACHE_SIZE = 1 << 17
    TICK_DAY_CACHE_SIZE = 128

    def __init__(self, path, h5_minbar_path, h5_tick_path, tick_type=None, custom_future_info=None):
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
        self._instruments = self._load_instruments()
        self._min_bar_store = self._create_min_bar_store()
        self._ticks_loader = self._create_ticks_loader()
        # Per instrument, for every instrument asked: whether the tick folder has its file, the
        # clock time its day is complete from, the calendar positions of its first and last
        # dates with minute bars and with ticks.
        self._tick_file_found, self._day_closes, self._bar_spans, self._tick_spans = {}, {}, {}, {}
        # (order_book_id, date number) -> (bars, their datetime numbers); bounded by their size
        # here, not by lru-dict's count.
        self._minutes, self._minutes_bytes, self._minutes_capacity = LRU(1 << 62), 0, self.MINUTE_CACHE_BYTES
        # (order_book_id, date number) -> (the complete day bar's bytes, its last datetime number)
        self._day_bars = LRU(self.DAY_BAR_CACHE_SIZE)
        # (order_book_id, date number) -> (ticks, their millisecond numbers, whether they ascend)
        self._tick_days = LRU(self.TICK_DAY_CACHE_SIZE)
        self._init_self_updating_stores()
        self._init_algo_store()

    # ---- construction ----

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
        return H5MinBarStore(self._h5_minbar_path)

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

    def _bar_span(self, order_book_id):
        """The calendar positions of the instrument's first and last dates with minute bars (as
        the minute-bar store's index lists them), or None without any: a history's walk back
        stops there instead of asking the store for every date of a long calendar."""
        span = self._bar_spans.get(order_book_id, _UNKNOWN)
        if span is _UNKNOWN:
            try:
                index = self._min_bar_store._get_index(order_book_id)
            except RuntimeError:  # no minute-bar file
                index = None
            dates = None if index is None else index["date"]
            span = None if dates is None or not len(dates) else self._span(int(dates.min()), int(dates.max()))
            self._bar_spans[order_book_id] = span
        return span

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

    def _complete_day_bar(self, order_book_id, date):
        """(the day bar's bytes, the day's last datetime number) of a date number, the bar from
        all of that day's minutes; None without bars. Kept apart from the minutes: a complete
        day never changes, and its bar is small."""
        key = (order_book_id, date)
        entry = self._day_bars.get(key)
        if entry is None:
            day = self._day_minutes(order_book_id, date)
            if day is None or not day[1]:
                return None
            bars, stamps = day
            entry = _day_bar_bytes(date, bars, self._previous_close(order_book_id, date)), stamps[-1]
            self._day_bars[key] = entry
        return entry

    def _day_bar(self, order_book_id, date):
        """The complete day bar of a date number; None without bars."""
        entry = self._complete_day_bar(order_book_id, date)
        return None if entry is None else _day_bar_record(entry[0])

    def _day_bar_until(self, order_book_id, date, limit):
        """The bytes of the day bar of a date number built from its minutes up to the datetime
        number `limit` (a night session's minutes come first, the evening before); None before
        the day's first minute or without bars. A backtest must not see a later minute."""
        entry = self._day_bars.get((order_book_id, date))
        if entry is not None and limit >= entry[1]:
            return entry[0]
        day = self._day_minutes(order_book_id, date)
        if day is None or not day[1]:
            return None
        bars, stamps = day
        if limit >= stamps[-1]:
            return self._complete_day_bar(order_book_id, date)[0]
        end = bisect.bisect_right(stamps, limit)
        if not end:
            return None
        prev_close = (_day_bar_record(entry[0])["prev_close"] if entry is not None
                      else self._previous_close(order_book_id, date))
        return _day_bar_bytes(date, bars[:end], prev_close)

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

    def _previous_close(self, order_book_id, date):
        """The last minute's close of the instrument's last trading date with bars before a date
        number (the close of its day bar, when that is kept): a suspension leaves no gap in
        the previous close. NaN before its first date with bars."""
        start = bisect.bisect_left(self._dates, date) - 1
        for pos in self._back_from(start if start >= 0 else None, self._bar_span(order_book_id)):
            previous = self._dates[pos]
            entry = self._day_bars.get((order_book_id, previous))
            if entry is not None:
                return _DOUBLE.unpack_from(entry[0], _CLOSE_OFFSET)[0]
            day = self._day_minutes(order_book_id, previous)
            if day is not None and day[1]:
                return day[0]["close"][-1]
        return np.nan

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        if frequency not in ("1m", "1d"):
            raise RuntimeError("frequency {} is not served by the bundle".format(frequency))
        bars = None
        if bar_count > 0:  # no bar asked for answers the empty array, not a whole day
            if frequency == "1m":
                bars = self._minute_history(instrument.order_book_id, bar_count, dt)
            else:
                bars = self._day_history(instrument.order_book_id, bar_count, dt, include_now)
        if bars is None:
            empty = self._min_bar_store.get_empty([fields] if isinstance(fields, str) else (fields or []),
                                                  instrument.type)
            # One field named as text answers its one-dimensional array, with bars or without.
            return empty[fields] if isinstance(fields, str) and empty is not None else empty
        if fields is None:
            return bars
        # numpy reads a tuple as a multi-dimensional index: fields given as one go as a list
        return bars[fields if isinstance(fields, str) else list(fields)]

    def _minute_history(self, order_book_id, bar_count, dt):
        """A fresh array (callers may write to it) of the last `bar_count` minutes up to `dt`."""
        limit = convert_dt_to_int(dt)
        parts, total, dates = [], 0, self._dates
        for pos in self._back_from(self._trading_date_index(dt), self._bar_span(order_book_id)):
            day = self._day_minutes(order_book_id, dates[pos])
            if day is None:
                continue
            bars, stamps = day
            end = bisect.bisect_right(stamps, limit)
            parts.append(bars[max(0, end - (bar_count - total)):end])
            total += end
            if total >= bar_count:
                break
        if not parts:
            return None
        # Filled part by part: numpy's concatenation of record arrays costs several times more.
        history, start = np.empty(sum(map(len, parts)), parts[0].dtype), 0
        for part in reversed(parts):
            history[start:start + len(part)] = part
            start += len(part)
        return history

    def _day_history(self, order_book_id, bar_count, dt, include_now):
        """The complete days up to the trading day of `dt` (that day too once it is complete at
        `dt`), and that day's bar of its minutes up to `dt` when `include_now` is true."""
        pos, span = self._trading_date_index(dt), self._bar_span(order_book_id)
        if pos is None or span is None:
            return None
        bars, dates = [], self._dates
        if span[0] <= pos <= span[1]:
            today, limit = dates[pos], convert_dt_to_int(dt)
            if include_now or self._is_complete(order_book_id, today, limit):
                bar = self._day_bar_until(order_book_id, today, limit)
                if bar is not None:
                    bars.append(bar)
        for earlier in self._back_from(pos - 1, span):
            if len(bars) >= bar_count:
                break
            entry = self._complete_day_bar(order_book_id, dates[earlier])
            if entry is not None:
                bars.append(entry[0])
        if not bars:
            return None
        bars.reverse()
        return np.frombuffer(bytearray(b"".join(bars)), DAY_BAR_DTYPE)  # fresh: a strategy may write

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
        is past the last date listed: the file may have gained days since, which a question
        of the date itself sees."""
        span = self._tick_spans.get(order_book_id, _UNKNOWN)
        if span is _UNKNOWN or span is None or pos > span[1]:
            loader = self._ticks_loader
            if isinstance(loader, H5TicksLoader):
                with storages.h5_file(loader._get_h5_file_path(order_book_id)) as f:
                    # Only names the loader asks for: a date number written plainly.
                    dates = [int(name) for name in f if name.isascii() and name.isdigit()
                             and str(int(name)) == name]
                span = self._span(min(dates), max(dates)) if dates else None
            else:
                span = (0, len(self._dates) - 1) if self._dates else None
            self._tick_spans[order_book_id] = span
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
_DOUBLE = struct.Struct("<d")


def _minutes_size(day):
    """About the memory a cached day of minutes (bars, datetime numbers) holds."""
    return day[0].nbytes + _STAMP_BYTES * len(day[1]) + _DAY_OVERHEAD_BYTES


def _day_bar_bytes(date, bars, prev_close):
    """The bytes of a day bar record of DAY_BAR_DTYPE built from a day's minute bars."""
    turnover = bars["total_turnover"].sum() if "total_turnover" in bars.dtype.names else np.nan
    return DAY_BAR_STRUCT.pack(date * 1000000, bars["open"][0], bars["close"][-1], bars["high"].max(),
                               bars["low"].min(), bars["volume"].sum(), turnover, bars["limit_up"][0],
                               bars["limit_down"][0], prev_close)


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

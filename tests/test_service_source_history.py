"""ServiceSource bar history: service bar arrays, the minute-bar cache and its bulk prefetch,
N-minute and daily histories, and the caches across simulated trading days."""

import numpy as np
import pandas as pd
import pytest
from lumeqc import testing

from test_service_source_support import (DAYS, FUTURE, LAST, STOCK, STOCK2, at, daily_bars,
                                         date_number, env, future_minutes, instrument,  # noqa: F401
                                         price_calls, source, start_trading_day,  # noqa: F401
                                         stock_minutes)
from vantor_mod_orbisto_data.data_sources.service_source import ServiceSource

MINUTE_DAYS = DAYS[-30:]


def fill_stock_minutes(order_book_id=STOCK, days=MINUTE_DAYS, count=240):
    testing.set_price(order_book_id, "1m", pd.concat([stock_minutes(d, count) for d in days]))


def minute_days(order_book_id=STOCK):
    """The days of the single-day minute queries made, in order."""
    return [args[1] for args, kwargs in price_calls("1m")
            if args[0] == order_book_id and args[1] == args[2]]


def dates_of(bars):
    return sorted({int(v) // 1000000 for v in bars["datetime"]})


# service bar arrays -------------------------------------------------------------------------

TIMES = pd.DatetimeIndex(["2024-03-05 09:31", "2024-03-05 09:32:45"])


@pytest.mark.parametrize("frame, fields, dtype, rows", [
    (pd.DataFrame({"close": [1.5, 2.5], "volume": np.array([7, 8], dtype=np.int32)}, index=TIMES),
     None, [("datetime", "<u8"), ("close", "<f8"), ("volume", "<i4")],
     [(20240305093100, 1.5, 7), (20240305093245, 2.5, 8)]),
    (pd.DataFrame({"volume": [7.0, 8.0], "close": [1.5, 2.5]}, index=TIMES),
     ["close", "datetime"], [("datetime", "<u8"), ("close", "<f8")],
     [(20240305093100, 1.5), (20240305093245, 2.5)]),
    # A column named "datetime" never makes a second field: the field is the index's.
    (pd.DataFrame({"datetime": [0, 0], "close": [1.5, 2.5]}, index=TIMES),
     None, [("datetime", "<u8"), ("close", "<f8")],
     [(20240305093100, 1.5), (20240305093245, 2.5)]),
    # An index that is not a DatetimeIndex goes through the engine's conversion.
    (pd.DataFrame({"close": [1.5]}, index=pd.Index([TIMES[0].to_pydatetime()], dtype=object)),
     None, [("datetime", "<u8"), ("close", "<f8")], [(20240305093100, 1.5)]),
])
def test_ndarray_from_df(frame, fields, dtype, rows):
    array = ServiceSource._ndarray_from_df(frame, fields)
    assert array.dtype == np.dtype(dtype)
    assert array.tolist() == rows


def test_ndarray_from_df_missing_field_is_key_error():
    with pytest.raises(KeyError):
        ServiceSource._ndarray_from_df(pd.DataFrame({"close": [1.0]}, index=TIMES[:1]), ["open"])


# minute-bar cache ---------------------------------------------------------------------------

def test_minute_day_is_asked_once_bars_or_none(source):
    fill_stock_minutes(days=[LAST])
    empty_day = DAYS[-2]
    first = source._get_minute_bars_of_day(STOCK, LAST, "pre")
    again = source._get_minute_bars_of_day(STOCK, LAST, "pre")
    assert source._get_minute_bars_of_day(STOCK, empty_day, "pre") is None
    assert source._get_minute_bars_of_day(STOCK, empty_day, "pre") is None
    source._get_minute_bars_of_day(STOCK, LAST, "post")

    assert again is first and len(first) == 240
    assert first.dtype.names == ("datetime", "open", "high", "low", "close", "volume",
                                 "total_turnover")
    assert price_calls() == [((STOCK, day, day), {"frequency": "1m", "adjust_type": adjust})
                             for day, adjust in [(LAST, "pre"), (empty_day, "pre"),
                                                 (LAST, "post")]]


def test_minute_cache_holds_512_days(source):
    keys = [(day, "pre") for day in DAYS] + [(day, "post") for day in DAYS[:513 - len(DAYS)]]
    for day, adjust in keys:
        source._get_minute_bars_of_day(STOCK, day, adjust)
    assert len(source._minute_bar_cache) == 512
    testing.clear_calls()
    source._get_minute_bars_of_day(STOCK, DAYS[1], "pre")  # still held
    source._get_minute_bars_of_day(STOCK, DAYS[0], "pre")  # the least recently used: dropped
    assert price_calls() == [((STOCK, DAYS[0], DAYS[0]), {"frequency": "1m", "adjust_type": "pre"})]


@pytest.mark.parametrize("count, missing, bulk", [
    (20, [0, 7], False),             # 2 missing
    (20, [0, 1, 2], False),          # 3 of 20: 0.15
    (20, [4, 5, 6, 7], True),        # 4 of 20: exactly 0.2
    (15, [0, 3, 6], False),          # 7 trading days for 3 missing: above 2
    (15, [0, 3, 5], True),           # 6 trading days for 3 missing: exactly 2
    (3, [0, 1, 2], True),
    (0, [], False),
])
def test_prepare_for_thresholds(source, env, count, missing, bulk):
    fill_stock_minutes()
    dates = list(MINUTE_DAYS[:count])
    held = [d for i, d in enumerate(dates) if i not in missing]
    for day in held:
        source._minute_bar_cache[(STOCK, day, "pre")] = None
    testing.clear_calls()

    assert source._prepare_for(instrument(env, STOCK), dates, "pre") is None

    if not bulk:
        assert testing.calls == []
        assert len(source._minute_bar_cache) == len(held)
        return
    first, last = dates[missing[0]], dates[missing[-1]]
    assert price_calls() == [((STOCK, first, last), {"frequency": "1m", "adjust_type": "pre"})]
    for i in missing:
        bars = source._minute_bar_cache[(STOCK, dates[i], "pre")]
        assert dates_of(bars) == [date_number(dates[i])] and len(bars) == 240
    # Days held before keep their entries, though the span covered them.
    assert all(source._minute_bar_cache[(STOCK, d, "pre")] is None for d in held)


def test_prepare_for_leaves_a_day_without_rows_absent(source, env):
    d1, d2, d3 = MINUTE_DAYS[:3]
    fill_stock_minutes(days=[d1, d3])
    source._prepare_for(instrument(env, STOCK), [d1, d2, d3], "pre")
    assert (STOCK, d2, "pre") not in source._minute_bar_cache
    assert source._get_minute_bars_of_day(STOCK, d2, "pre") is None
    assert minute_days() == [d2]


def test_prepare_for_files_future_night_bars_under_their_trading_day(source, env):
    days = MINUTE_DAYS[-4:]
    testing.set_price(FUTURE, "1m", pd.concat(
        [future_minutes(day, previous) for previous, day in zip(days, days[1:])]))
    source._prepare_for(instrument(env, FUTURE), list(days[1:]), "pre")
    for previous, day in zip(days, days[1:]):
        bars = source._minute_bar_cache[(FUTURE, day, "pre")]
        assert dates_of(bars) == [date_number(previous), date_number(day)]
        assert bars["datetime"][0] == date_number(previous) * 1000000 + 210100
        assert "trading_date" in bars.dtype.names


# N-minute history ---------------------------------------------------------------------------

def bulk_span(calls):
    return [(args[1], args[2]) for args, _ in calls if args[1] != args[2]]


@pytest.mark.parametrize("bar_count, frequency, bulk, single_days", [
    (48, "5m", [], [LAST]),                         # prefetch window 2: nothing bulk
    (49, "5m", [], [LAST, DAYS[-2]]),               # still 2
    (100, "5m", [(DAYS[-3], LAST)], []),            # 3 days
    (144, "5m", [(DAYS[-4], LAST)], []),            # 720 minutes: 4 days
    (240, "1m", [], [LAST]),
    (241, "1m", [], [LAST, DAYS[-2]]),
])
def test_minute_history_prefetch_and_walk(source, env, bar_count, frequency, bulk, single_days):
    fill_stock_minutes()
    bars = source.history_bars(instrument(env, STOCK), bar_count, frequency, None, at(LAST))
    assert len(bars) == bar_count
    assert bars["datetime"][-1] == date_number(LAST) * 1000000 + 133000
    assert np.all(np.diff(bars["datetime"].astype(np.int64)) > 0)
    assert bulk_span(price_calls()) == bulk
    assert minute_days() == single_days


def test_five_minute_bars_are_resampled_day_by_day(source, env):
    fill_stock_minutes()
    bars = source.history_bars(instrument(env, STOCK), 49, "5m", None, at(LAST))
    # The newest 5-minute bar of the day before comes first; no bar spans two days.
    assert bars["datetime"][0] == date_number(DAYS[-2]) * 1000000 + 133000
    assert bars["datetime"][1] == date_number(LAST) * 1000000 + 93500
    assert bars[1][["open", "high", "low", "close"]].tolist() == (0.0, 5.0, -1.0, 4.5)
    assert bars["volume"][1] == 5 * date_number(LAST)


@pytest.mark.parametrize("frequency", ["1m", "5m", "1d"])
@pytest.mark.parametrize("fields, names", [
    ("close", None), (["close"], ("close",)), (["close", "datetime"], ("close", "datetime"))])
def test_history_fields(source, env, frequency, fields, names):
    fill_stock_minutes()
    testing.set_price(STOCK, "1d", daily_bars(DAYS))
    bars = source.history_bars(instrument(env, STOCK), 3, frequency, fields, at(LAST))
    assert len(bars) == 3
    if names is None:
        assert bars.ndim == 1 and bars.dtype == np.float64
    else:
        assert bars.dtype.names == names


def test_history_is_never_a_cached_array(source, env):
    fill_stock_minutes()
    ins = instrument(env, STOCK)
    bars = source.history_bars(ins, 240, "1m", None, at(LAST))
    held = source._minute_bar_cache[(STOCK, LAST, "pre")]
    bars["close"][:] = -1.0
    assert not np.shares_memory(bars, held) and held["close"][0] == 0.5


@pytest.mark.parametrize("order_book_id, skip, suspended_read", [
    (STOCK, True, False), (STOCK, False, True), (FUTURE, True, True)])
def test_minute_history_skips_suspended_days_of_stocks_only(source, env, order_book_id, skip,
                                                            suspended_read):
    fill_stock_minutes(order_book_id)
    testing.set_suspended(order_book_id, [DAYS[-2]])
    ins = instrument(env, order_book_id)
    bars = source.history_bars(ins, 241, "1m", None, at(LAST), skip_suspended=skip)

    older = DAYS[-2] if suspended_read else DAYS[-3]
    assert dates_of(bars) == [date_number(older), date_number(LAST)]
    assert (DAYS[-2] in minute_days(order_book_id)) == suspended_read
    assert bool(testing.calls_of("is_suspended")) == (order_book_id == STOCK and skip)


def test_candidate_days_start_at_the_listing_date(source, env):
    listed = pd.Timestamp("2023-09-15")  # the future's listing day
    dt = at("2023-10-16")
    assert source.history_bars(instrument(env, FUTURE), 1000, "1m", None, dt) is None
    # Every candidate day is read, the listing day (the oldest) included; nothing older.
    assert sorted(minute_days(FUTURE)) == list(source.get_trading_dates(listed, dt))


def test_candidate_days_reach_back_365_days(source, env):
    assert source.history_bars(instrument(env, STOCK2), 1000, "1m", None, at(LAST),
                               skip_suspended=False) is None
    first = min(minute_days(STOCK2))
    assert first == DAYS[DAYS.searchsorted(LAST - pd.Timedelta(days=365))]
    assert not testing.calls_of("is_suspended")


def test_a_single_candidate_day_yields_its_bars(source, env):
    fill_stock_minutes(STOCK2)
    testing.set_suspended(STOCK2, DAYS[:-1])
    bars = source.history_bars(instrument(env, STOCK2), 10, "5m", None, at(LAST))
    assert len(bars) == 10 and dates_of(bars) == [date_number(LAST)]


def test_minute_history_without_bars_is_none(source, env):
    assert source.history_bars(instrument(env, STOCK), 10, "5m", None, at(LAST)) is None


@pytest.mark.parametrize("frequency, error", [("1w", NotImplementedError), ("tick", ValueError)])
def test_unserved_frequencies(source, env, frequency, error):
    with pytest.raises(error) as raised:
        source.history_bars(instrument(env, STOCK), 10, frequency, None, at(LAST))
    if error is NotImplementedError:
        assert raised.value.args == ()


def test_history_bars_arguments(source, env):
    fill_stock_minutes()
    ins = instrument(env, STOCK)
    by_keyword = source.history_bars(adjust_orig=None, adjust_type="pre", include_now=False,
                                     skip_suspended=True, dt=at(LAST), fields="close",
                                     frequency="5m", bar_count=3, instrument=ins)
    assert by_keyword.tolist() == source.history_bars(ins, 3, "5m", "close", at(LAST)).tolist()
    for args, kwargs in [((ins, 3, "5m", "close"), {}),
                         ((ins, 3, "5m", "close", at(LAST)), {"bar_count": 3}),
                         ((ins, 3, "5m", "close", at(LAST)), {"count": 3}),
                         ((ins, 3, "5m", "close", at(LAST), True, False, "pre", None, 1), {})]:
        with pytest.raises(TypeError):
            source.history_bars(*args, **kwargs)


def test_include_now_and_adjust_orig_change_nothing(source, env):
    fill_stock_minutes()
    ins = instrument(env, STOCK)
    plain = source.history_bars(ins, 60, "5m", None, at(LAST))
    other = source.history_bars(ins, 60, "5m", None, at(LAST), include_now=True, adjust_orig=at(LAST))
    assert plain.tolist() == other.tolist()


# daily history ------------------------------------------------------------------------------

def daily_calls():
    return [args for args, _ in price_calls("1d")]


def test_daily_history_fields_and_types(source, env):
    testing.set_price(STOCK, "1d", daily_bars(DAYS))
    bars = source.history_bars(instrument(env, STOCK), 3, "1d", None, at(LAST), adjust_type="post")
    assert bars.dtype == np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"),
                                   ("volume", "<i8")])
    assert bars["datetime"].tolist() == [date_number(d) * 1000000 for d in DAYS[-3:]]
    # Skipping suspended days (the default), the rows asked run from the first of the last
    # 4 kept days: one trading day more than the count.
    assert price_calls("1d") == [((STOCK, DAYS[-5], at(LAST)),
                                  {"frequency": "1d", "adjust_type": "post"})]


def test_daily_cache_is_extended_backwards_and_renewed_each_day(source, env):
    testing.set_price(STOCK, "1d", daily_bars(DAYS))
    ins = instrument(env, STOCK)

    def closes(count):
        bars = source.history_bars(ins, count, "1d", "close", at(LAST), skip_suspended=False)
        return [int(c) for c in bars]

    assert closes(5) == [date_number(d) for d in DAYS[-5:]]
    assert closes(3) == [date_number(d) for d in DAYS[-3:]]
    assert closes(10) == [date_number(d) for d in DAYS[-10:]]
    # 6 rows held: the 4 missing ones end on the trading day before the first held row.
    assert daily_calls() == [(STOCK, DAYS[-6], at(LAST)), (STOCK, DAYS[-11], DAYS[-7])]
    cache = source._history_cache
    start_trading_day(env, LAST)
    assert source._history_cache is cache and cache == {}
    closes(3)
    assert daily_calls()[-1] == (STOCK, DAYS[-4], at(LAST))


def test_daily_cache_is_not_extended_past_the_listing_day(source, env):
    listed = pd.Timestamp("2023-09-15")
    testing.set_price(FUTURE, "1d", daily_bars(DAYS[DAYS > listed]))
    ins = instrument(env, FUTURE)
    dt = at("2023-09-22")
    assert len(source.history_bars(ins, 5, "1d", None, dt)) == 5
    assert len(source.history_bars(ins, 10, "1d", None, dt)) == 5
    assert len(daily_calls()) == 1


def test_daily_history_skips_suspended_days(source, env):
    testing.set_price(STOCK, "1d", daily_bars(DAYS))
    testing.set_suspended(STOCK, [DAYS[-2], DAYS[-4]])
    bars = source.history_bars(instrument(env, STOCK), 3, "1d", "close", at(LAST))
    assert [int(c) for c in bars] == [date_number(d) for d in (DAYS[-5], DAYS[-3], LAST)]
    # The rows asked reach from the first of the last 4 kept days (DAYS[-6]) to the series'
    # end, suspended days included: 6, plus the one more that is always asked.
    assert daily_calls() == [(STOCK, DAYS[-7], at(LAST))]


@pytest.mark.parametrize("day, count, expected", [
    ("2004-06-01", 1, DAYS[0]),                     # before the calendar: its first date
    ("2024-03-09 10:00", 1, pd.Timestamp("2024-03-08")),  # a Saturday: the Friday before
    ("2024-03-06", 3, pd.Timestamp("2024-03-04")),
    ("2024-03-06 23:00", 1, pd.Timestamp("2024-03-06")),
])
def test_n_trading_days_before(source, day, count, expected):
    assert source._n_trading_days_before(pd.Timestamp(day).to_pydatetime(), count) == expected


def test_daily_history_without_data_is_none(source, env):
    ins = instrument(env, STOCK)
    assert source.history_bars(ins, 3, "1d", None, at(LAST)) is None
    testing.set_answer("get_price", STOCK, pd.DataFrame(
        {"close": []}, index=pd.MultiIndex.from_arrays([[], pd.DatetimeIndex([])])))
    assert source.history_bars(ins, 3, "1d", None, at(LAST), skip_suspended=False) is None
    assert source.history_bars(ins, 3, "1d", None, at(LAST), skip_suspended=False) is None
    # None is not stored; the empty frame is, and answers the second request.
    assert len(daily_calls()) == 2


# the caches across trading days -------------------------------------------------------------

def test_suspension_series_is_renewed_every_trading_day(source, env):
    """The service's suspension series reaches the current day only; the one fetched on the
    first day must not hide every later day."""
    fill_stock_minutes()
    testing.set_price(STOCK, "1d", daily_bars(DAYS))

    def suspension_so_far(order_book_id, *args, **kwargs):
        known = DAYS[DAYS <= pd.Timestamp(env.trading_dt.date())]
        return pd.DataFrame({order_book_id: np.zeros(len(known), dtype=bool)}, index=known)

    testing.set_handler("is_suspended", suspension_so_far)
    ins = instrument(env, STOCK)
    for day in DAYS[-2:]:
        start_trading_day(env, day)
        minutes = source.history_bars(ins, 10, "5m", None, at(day))
        daily = source.history_bars(ins, 2, "1d", None, at(day))
        assert dates_of(minutes) == [date_number(day)]
        assert dates_of(daily)[-1] == date_number(day)
    assert len(testing.calls_of("is_suspended")) == 2


def test_minute_cache_keeps_no_unfinished_day(source, env):
    today, yesterday = LAST, DAYS[-2]
    ins = instrument(env, STOCK)
    key = (STOCK, today, "pre")

    # Day one, before the open: no bars yet, and the none is not kept.
    start_trading_day(env, today)
    assert source.history_bars(ins, 10, "1m", None, at(today, 9, 0), skip_suspended=False) is None
    # At 10:30: a partial day, answered but not kept.
    testing.set_price(STOCK, "1m", stock_minutes(today, count=60))
    bars = source.history_bars(ins, 10, "1m", None, at(today, 10, 30), skip_suspended=False)
    assert len(bars) == 10 and key not in source._minute_bar_cache
    # The prefetch leaves today out: it spans the missing days before it.
    fill_stock_minutes(days=DAYS[-6:])
    testing.clear_calls()
    source._prepare_for(ins, list(DAYS[-4:]), "post")
    assert bulk_span(price_calls()) == [(DAYS[-4], yesterday)]
    assert (STOCK, yesterday, "post") in source._minute_bar_cache
    assert (STOCK, today, "post") not in source._minute_bar_cache

    # Day two: the whole of yesterday is served and kept from now on.
    start_trading_day(env, DAYS[-1] + pd.Timedelta(days=3))
    fill_stock_minutes(days=[today])
    testing.clear_calls()
    bars = source.history_bars(ins, 240, "1m", None, at(today), skip_suspended=False)
    assert len(bars) == 240 and dates_of(bars) == [date_number(today)]
    assert len(source._minute_bar_cache[key]) == 240
    source.history_bars(ins, 240, "1m", None, at(today), skip_suspended=False)
    assert minute_days() == [today]


def test_daily_answers_hold_no_row_after_dt(source, env):
    testing.set_price(STOCK, "1d", daily_bars(DAYS))
    ins = instrument(env, STOCK)
    for day in DAYS[-2:]:
        start_trading_day(env, day)
        source.history_bars(ins, 3, "1d", None, at(day), skip_suspended=False)
    # The day's frame reaches today: a question about yesterday gets nothing newer.
    bars = source.history_bars(ins, 3, "1d", "close", at(DAYS[-2]), skip_suspended=False)
    assert [int(c) for c in bars] == [date_number(d) for d in DAYS[-4:-1]]
    assert len(daily_calls()) == 2


def test_daily_skip_suspended_selects_only_the_days_the_frame_holds(source, env):
    rows = DAYS.delete(-3)  # the service has no row for a day the stock traded
    testing.set_price(STOCK, "1d", daily_bars(rows))
    testing.set_suspended(STOCK, [DAYS[-5]])
    start_trading_day(env, LAST)
    bars = source.history_bars(instrument(env, STOCK), 4, "1d", "close", at(LAST))
    assert [int(c) for c in bars] == [date_number(d) for d in (DAYS[-6], DAYS[-4], DAYS[-2], LAST)]
    bars = source.history_bars(instrument(env, STOCK), 4, "1d", "close", at(DAYS[-2]))
    assert [int(c) for c in bars] == [date_number(d) for d in (DAYS[-7], DAYS[-6], DAYS[-4], DAYS[-2])]

"""LiveSimSource histories: minute bars joined from today's Redis bars and the data service,
daily bars with today's row from the snapshot, price-limit fields, and today's ticks."""

import datetime
import math

import numpy as np
import pandas as pd
import pytest
from lumeqc import testing

from test_live_sim_source_support import (ALIAS, DAYS, FUTURE, NOW, STOCK, TODAY,  # noqa: F401
                                          YESTERDAY, bar, daily_frame, env, instrument,
                                          minute_bars, no_reads, price_calls, push, reads,
                                          reset_command_counts, set_snapshot, source)
from test_service_source_support import stock_minutes
from vantor_mod_orbisto_data.data_sources.live_sim_source import LiveSimSource

OPENING = datetime.datetime(2024, 12, 17, 9, 31)
SIX = ["datetime", "open", "high", "low", "close", "volume"]
LIMIT_LAYOUT = [name for name, _ in LiveSimSource.future_min_field_type_list]


def today_bars(redis_admin, count, key=STOCK, base=1000.0):
    records = minute_bars(OPENING, count, base=base)
    push(redis_admin, key, records)
    return records


def fill_service_minutes(order_book_id=STOCK, days=("2024-12-12", "2024-12-13", "2024-12-16")):
    testing.set_price(order_book_id, "1m", pd.concat([stock_minutes(d) for d in days]))


# minute path: counts, shortfall and join ---------------------------------------------------------

def test_one_minute_reads_the_count_and_asks_the_service_nothing_when_enough(source, env, redis_admin):
    today_bars(redis_admin, 50)
    answer = source.history_bars(instrument(env, STOCK), 10, "1m", ["datetime", "open"], NOW)
    assert answer["open"].tolist() == [1040.0 + i for i in range(10)]
    assert answer.dtype == np.dtype([("datetime", "<u8"), ("open", "<f8")])
    assert price_calls() == []


def record_service_history(source, monkeypatch, answer=None):
    """Records the owned source's bar-history requests; each answers `answer`."""
    seen = []

    def history_bars(*args, **kwargs):
        seen.append((args, kwargs))
        return answer

    monkeypatch.setattr(source._lumeq_source, "history_bars", history_bars)
    return seen


def test_resampled_frequencies_read_1000_bars(source, env, redis_admin, monkeypatch):
    # 1005 bars of today (seconds apart: grouping by count does not look at the clock).
    push(redis_admin, STOCK, [bar(OPENING + datetime.timedelta(seconds=i), n=float(i))
                              for i in range(1005)])
    seen = record_service_history(source, monkeypatch)
    stock = instrument(env, STOCK)
    answer = source.history_bars(stock, 1000, "5m", ["open"], NOW)
    # The newest 1000 bars form 200 bars; the other 800 are asked of the service.
    assert answer["open"].tolist() == [5.0 + 5 * i for i in range(200)]
    assert seen == [((stock, 800, "5m", ["open"], pd.Timestamp(YESTERDAY)),
                     {"skip_suspended": True, "include_now": False, "adjust_type": "pre",
                      "adjust_orig": None})]


def test_five_minutes_of_a_stock_are_grouped_by_count(source, env, redis_admin):
    today_bars(redis_admin, 30)
    answer = source.history_bars(instrument(env, STOCK), 4, "5m", ["open", "close", "volume"], NOW)
    assert answer["open"].tolist() == [1010.0, 1015.0, 1020.0, 1025.0]
    assert answer["close"].tolist() == [1014.5, 1019.5, 1024.5, 1029.5]
    assert answer["volume"].tolist() == [sum(100.0 + 1000 + i for i in range(s, s + 5))
                                         for s in (10, 15, 20, 25)]
    assert answer.dtype.names == ("open", "close", "volume")
    assert price_calls() == []


@pytest.mark.parametrize("include_now, groups", [(False, 2), (True, 3)])
def test_include_now_keeps_the_incomplete_group(source, env, redis_admin, include_now, groups):
    today_bars(redis_admin, 12)
    testing.set_handler("get_price", lambda *a, **k: None)
    answer = source.history_bars(instrument(env, STOCK), 10, "5m", "open", NOW,
                                 include_now=include_now)
    assert answer.tolist() == [1000.0, 1005.0, 1010.0][:groups]


def test_shortfall_comes_first_from_the_service_in_the_redis_layout(source, env, redis_admin):
    today_bars(redis_admin, 40)
    frames = [stock_minutes(d) for d in ("2024-12-13", "2024-12-16")]
    for frame in frames:
        frame["volume"] = frame["volume"].astype(np.int64)
    testing.set_price(STOCK, "1m", pd.concat(frames))
    fields = ["datetime", "open", "volume"]

    answer = source.history_bars(instrument(env, STOCK), 100, "1m", fields, NOW)

    assert fields == ["datetime", "open", "volume"]  # the caller's list is left alone
    assert len(answer) == 100
    assert answer.dtype == np.dtype([("datetime", "<u8"), ("open", "<f8"), ("volume", "<f8")])
    assert answer["open"].tolist() == [180.0 + i for i in range(60)] + [1000.0 + i for i in range(40)]
    assert answer["datetime"][59] == 20241216133000 and answer["datetime"][60] == 20241217093100
    assert answer["volume"][:60].tolist() == [20241216.0] * 60
    # The older part ends on the trading day before today's first bar's trading day.
    assert all(pd.Timestamp(args[2]).normalize() <= pd.Timestamp(YESTERDAY) for args, _ in price_calls("1m"))


@pytest.mark.parametrize("case", ["shortfall", "no bar today", "suspended today"])
def test_the_service_is_asked_once_with_the_keywords_by_name(source, env, redis_admin, monkeypatch, case):
    today_bars(redis_admin, 0 if case == "no bar today" else 40)
    if case == "suspended today":
        testing.set_suspended(STOCK, ["2024-12-17"])
    seen = record_service_history(source, monkeypatch)
    stock = instrument(env, STOCK)
    source.history_bars(stock, 100, "1m", ["close"], NOW, True, "now", "post", "orig")
    count, end = (60, pd.Timestamp(YESTERDAY)) if case == "shortfall" else (100, NOW)
    assert seen == [((stock, count, "1m", ["close"], end),
                     {"skip_suspended": True, "include_now": "now", "adjust_type": "post",
                      "adjust_orig": "orig"})]


def test_no_older_bars_leaves_today_alone(source, env, redis_admin):
    today_bars(redis_admin, 40)
    answer = source.history_bars(instrument(env, STOCK), 100, "1m", ["open"], NOW)
    assert answer["open"].tolist() == [1000.0 + i for i in range(40)]


def test_bar_count_0_answers_every_bar_of_today(source, env, redis_admin):
    push(redis_admin, STOCK, minute_bars(datetime.datetime(2024, 12, 16, 14, 50), 10, base=0.0))
    today_bars(redis_admin, 25)
    answer = source.history_bars(instrument(env, STOCK), 0, "1m", "open", NOW)
    assert answer.tolist() == [1000.0 + i for i in range(25)]
    assert price_calls() == []


@pytest.mark.parametrize("fields, dtype", [
    ("close", np.dtype("<f8")),
    ("datetime", np.dtype("<u8")),
    (["close"], np.dtype([("close", "<f8")])),
    (["close", "volume"], np.dtype([("close", "<f8"), ("volume", "<f8")])),
    (["datetime", "close"], np.dtype([("datetime", "<u8"), ("close", "<f8")])),
])
@pytest.mark.parametrize("frequency", ["1m", "5m"])
def test_field_shapes(source, env, redis_admin, fields, dtype, frequency):
    today_bars(redis_admin, 20)
    answer = source.history_bars(instrument(env, STOCK), 2, frequency, fields, NOW)
    assert answer.dtype == dtype and answer.shape == (2,)


def test_fields_none_builds_the_members_with_rules_and_asks_the_service_alike(source, env, redis_admin,
                                                                              monkeypatch):
    push(redis_admin, FUTURE, [{"datetime": 20241217090100 + i * 100, "trading_date": 20241217,
                                "close": 1000.0 + i, "open_interest": 7.0, "volume": 1.0,
                                "settlement_text": "no rule"} for i in range(3)])
    future = instrument(env, FUTURE)
    working = ("datetime", "close", "volume", "open_interest", "trading_date")
    enough = source.history_bars(future, 3, "1m", None, NOW)
    assert enough.dtype.names == working
    assert enough["close"].tolist() == [1000.0, 1001.0, 1002.0]

    older = np.array([(20241216145900, 1.0, 3, 5.0, 20241216)],
                     dtype=[("datetime", "<u8"), ("close", "<f8"), ("volume", "<i8"),
                            ("open_interest", "<f8"), ("trading_date", "<i8")])
    seen = record_service_history(source, monkeypatch, older)
    answer = source.history_bars(future, 4, "1m", None, NOW)
    assert seen[0][0][3] is None  # the service's frames need not hold every Redis member
    assert answer.dtype.names == working and answer["volume"].dtype == np.float64
    assert answer["close"].tolist() == [1.0, 1000.0, 1001.0, 1002.0]


def service_minutes_with_trading_date(order_book_id, days):
    """Service minute frames; a future's carry its `trading_date` as datetimes."""
    frames = []
    for day in days:
        frame = stock_minutes(day)
        if order_book_id == FUTURE:
            frame["trading_date"] = pd.Timestamp(day)
        frames.append(frame)
    testing.set_price(order_book_id, "1m", pd.concat(frames))


@pytest.mark.parametrize("frequency, bar_count, service_rows", [("1m", 100, 60), ("5m", 20, 12)])
@pytest.mark.parametrize("order_book_id", [STOCK, FUTURE])
def test_fields_none_with_a_shortfall_answers_one_layout(source, env, redis_admin, order_book_id,
                                                         frequency, bar_count, service_rows):
    today_bars(redis_admin, 40, key=order_book_id)
    service_minutes_with_trading_date(order_book_id, ("2024-12-13", "2024-12-16"))
    answer = source.history_bars(instrument(env, order_book_id), bar_count, frequency, None, NOW)
    working = ["open", "close", "high", "low", "total_turnover", "volume", "trading_date"]
    assert answer.dtype == np.dtype([("datetime", "<u8")] + [(name, "<f8") for name in working])
    assert len(answer) == bar_count
    older, today = answer[:service_rows], answer[service_rows:]
    assert (older["datetime"] // 1000000 == 20241216).all()
    assert (today["trading_date"] == 20241217.0).all()
    if order_book_id == FUTURE:   # the service's trading day as a date number
        assert (older["trading_date"] == 20241216.0).all()
    else:                         # a stock's minute frame has none: missing
        assert np.isnan(older["trading_date"]).all()


@pytest.mark.parametrize("fields", [["datetime", "close", "trading_date"], "trading_date"])
def test_a_service_trading_date_joins_as_its_date_number(source, env, redis_admin, fields):
    today_bars(redis_admin, 40, key=FUTURE)
    service_minutes_with_trading_date(FUTURE, ("2024-12-16",))
    answer = source.history_bars(instrument(env, FUTURE), 50, "1m", fields, NOW)
    days = answer if isinstance(fields, str) else answer["trading_date"]
    assert days.tolist() == [20241216.0] * 10 + [20241217.0] * 40


# minute path: suspension, the alias and units ---------------------------------------------------

@pytest.mark.parametrize("skip_suspended", [True, False])
def test_a_stock_suspended_today_is_answered_by_the_service(source, env, redis_admin, skip_suspended):
    today_bars(redis_admin, 40)
    fill_service_minutes()
    testing.set_suspended(STOCK, ["2024-12-17"])
    answer = source.history_bars(instrument(env, STOCK), 5, "1m", "volume", NOW,
                                 skip_suspended=skip_suspended)
    assert answer.tolist() == [20241216.0] * 5


def test_an_alias_without_a_dominant_contract_asks_the_service_for_the_alias(source, env, redis_admin):
    testing.set_handler("get_dominant_future", lambda *a, **k: None)
    today_bars(redis_admin, 5, key=FUTURE)
    fill_service_minutes(ALIAS, days=("2024-12-16",))
    reset_command_counts(redis_admin)
    answer = source.history_bars(instrument(env, ALIAS), 3, "1m", "open", NOW)
    assert answer.tolist() == [237.0, 238.0, 239.0]
    assert no_reads(redis_admin)


@pytest.mark.parametrize("frequency, error", [
    ("1w", NotImplementedError), ("2h", NotImplementedError), ("30s", NotImplementedError),
    # the unit is judged before the count is read
    ("1.5h", NotImplementedError), ("tick", NotImplementedError), ("", NotImplementedError),
    # minutes whose count is not a whole number: int()'s own error
    ("1.5m", ValueError), ("m", ValueError),
])
def test_units_other_than_minutes_are_not_served(source, env, redis_admin, frequency, error):
    today_bars(redis_admin, 5)
    reset_command_counts(redis_admin)
    with pytest.raises(error) as raised:
        source.history_bars(instrument(env, STOCK), 3, frequency, "close", NOW)
    if error is NotImplementedError:
        assert raised.value.args == ()
    assert no_reads(redis_admin)


@pytest.mark.parametrize("frequency", ["1w", "2h", "30s", "2d", "1.5h"])
@pytest.mark.parametrize("skip_suspended", [True, False])
@pytest.mark.parametrize("order_book_id", [STOCK, FUTURE])
def test_units_other_than_minutes_ask_nothing_even_of_a_stock_suspended_today(
        source, env, redis_admin, frequency, skip_suspended, order_book_id):
    today_bars(redis_admin, 5, key=order_book_id)
    fill_service_minutes(order_book_id)
    testing.set_suspended(order_book_id, ["2024-12-17"])
    testing.clear_calls()
    reset_command_counts(redis_admin)
    with pytest.raises(NotImplementedError) as raised:
        source.history_bars(instrument(env, order_book_id), 3, frequency, "close", NOW,
                            skip_suspended=skip_suspended)
    assert raised.value.args == ()
    assert testing.calls == [] and no_reads(redis_admin)


def test_minute_bars_of_a_future_across_the_night(source, env, redis_admin):
    evening = datetime.datetime(2024, 12, 17, 21, 5)  # Wednesday's trading day
    push(redis_admin, FUTURE, minute_bars(datetime.datetime(2024, 12, 17, 14, 55), 5, base=0.0)
         + minute_bars(datetime.datetime(2024, 12, 17, 21, 1), 4, datetime.date(2024, 12, 18), 10.0))
    testing.set_handler("get_price", lambda *a, **k: None)
    answer = source.history_bars(instrument(env, FUTURE), 10, "1m", "open", evening)
    assert answer.tolist() == [10.0, 11.0, 12.0, 13.0]


# daily path ----------------------------------------------------------------------------------

DAILY_FIELDS = ["datetime", "open", "high", "close", "volume"]


def fill_daily():
    testing.set_price(STOCK, "1d", daily_frame(DAYS[DAYS <= pd.Timestamp(YESTERDAY)]))


def test_daily_with_include_now_takes_today_from_the_snapshot(source, env, redis_admin):
    fill_daily()
    set_snapshot(redis_admin, STOCK, last=11.5, open=11.0, volume=5000.0,
                 datetime=20241217130000500)
    plain = source.history_bars(instrument(env, STOCK), 3, "1d", DAILY_FIELDS, NOW)
    answer = source.history_bars(instrument(env, STOCK), 3, "1d", DAILY_FIELDS, NOW, include_now=True)
    assert answer.dtype == plain.dtype and len(answer) == len(plain) == 3
    assert answer[:2].tolist() == plain[1:].tolist()
    newest = answer[-1]
    assert (newest["datetime"], newest["open"], newest["close"], newest["volume"]) == (
        20241217130000, 11.0, 11.5, 5000.0)
    assert math.isnan(newest["high"])
    closes = source.history_bars(instrument(env, STOCK), 3, "1d", "close", NOW, include_now=True)
    assert closes.tolist() == [20241213.0, 20241216.0, 11.5]


def test_daily_without_a_snapshot_or_include_now_is_the_service_answer(source, env, redis_admin):
    fill_daily()
    stock = instrument(env, STOCK)
    plain = source.history_bars(stock, 3, "1d", DAILY_FIELDS, NOW)
    assert plain["close"].tolist() == [20241212.0, 20241213.0, 20241216.0]
    assert source.history_bars(stock, 3, "1d", DAILY_FIELDS, NOW, include_now=True).tolist() == plain.tolist()
    # The end follows the engine's trading datetime, not dt.
    early = source.history_bars(stock, 3, "1d", DAILY_FIELDS, datetime.datetime(2024, 12, 2, 10))
    assert early.tolist() == plain.tolist()


@pytest.mark.parametrize("service_answer", [None, np.zeros(0, dtype=[("close", "<f8")])])
def test_daily_include_now_without_service_rows_answers_them_unchanged(source, env, redis_admin,
                                                                       monkeypatch, service_answer):
    set_snapshot(redis_admin, STOCK, last=11.5)
    monkeypatch.setattr(source._lumeq_source, "history_bars", lambda *a, **k: service_answer)
    answer = source.history_bars(instrument(env, STOCK), 3, "1d", ["close"], NOW, include_now=True)
    assert answer is service_answer


@pytest.mark.parametrize("fields", [None, DAILY_FIELDS, "volume"])
@pytest.mark.parametrize("snapshot_volume", [None, 5000.0])
def test_daily_today_row_of_an_integer_field(source, env, redis_admin, fields, snapshot_volume):
    frame = daily_frame(DAYS[DAYS <= pd.Timestamp(YESTERDAY)])
    frame["volume"] = frame["volume"].astype(np.int64)
    testing.set_price(STOCK, "1d", frame)
    members = {"last": 11.5, "datetime": 20241217130000500}
    if snapshot_volume is not None:
        members["volume"] = snapshot_volume
    set_snapshot(redis_admin, STOCK, **members)
    plain = source.history_bars(instrument(env, STOCK), 3, "1d", fields, NOW)
    answer = source.history_bars(instrument(env, STOCK), 3, "1d", fields, NOW, include_now=True)
    volumes = answer if isinstance(fields, str) else answer["volume"]
    plain_volumes = plain if isinstance(fields, str) else plain["volume"]
    assert volumes[:2].tolist() == plain_volumes[1:].tolist() == [20241213, 20241216]
    if snapshot_volume is None:
        # Missing from the snapshot: NaN, which only a float field holds.
        assert volumes.dtype == np.float64 and math.isnan(volumes[-1])
    else:
        assert answer.dtype == plain.dtype and volumes[-1] == 5000
    if not isinstance(fields, str):
        assert answer.dtype.names == plain.dtype.names
        assert answer["close"].tolist() == [20241213.0, 20241216.0, 11.5]
        assert answer["datetime"].dtype == np.uint64 and answer["datetime"][-1] == 20241217130000


def test_daily_passes_the_keywords_by_name(source, env, monkeypatch):
    seen = []
    monkeypatch.setattr(source._lumeq_source, "history_bars", lambda *a, **k: seen.append((a, k)))
    stock = instrument(env, STOCK)
    source.history_bars(stock, 3, "1d", "close", NOW, False, False, "post", "orig")
    assert seen == [((stock, 3, "1d", "close", pd.Timestamp(YESTERDAY)),
                     {"skip_suspended": False, "include_now": False, "adjust_type": "post",
                      "adjust_orig": "orig"})]


@pytest.mark.parametrize("key, value, answer", [
    ("close", {"last": 3.5, "close": 9.0}, 3.5),
    ("datetime", {"datetime": 20241217093000500}, 20241217093000),
    ("datetime", {"datetime": 20241217093000}, 20241217093000),
    ("volume", {"volume": 12}, 12),
    ("high", {}, "default"),
])
def test_get_item(key, value, answer):
    assert LiveSimSource._get_item(value, key, "default") == answer


# price limits ------------------------------------------------------------------------------------

def limits_of(answer):
    return [(round(u, 1), round(d, 1)) if not math.isnan(u) else ("nan", "nan" if math.isnan(d) else d)
            for u, d in zip(answer["limit_up"].tolist(), answer["limit_down"].tolist())]


def test_one_minute_with_limits_joins_days_and_takes_today_from_the_snapshot(source, env, redis_admin):
    today_bars(redis_admin, 40)
    fill_service_minutes(days=("2024-12-13", "2024-12-16"))
    testing.set_price(STOCK, "1d", daily_frame(DAYS[DAYS <= pd.Timestamp(TODAY)]))  # a row of today too
    set_snapshot(redis_admin, STOCK, last=11.5, limit_up=11.0, limit_down=9.0)
    fields = ["close", "datetime", "high", "low", "open", "volume", "limit_up", "total_turnover"]
    answer = source.history_bars(instrument(env, STOCK), 300, "1m", fields, NOW)
    assert fields == ["close", "datetime", "high", "low", "open", "volume", "limit_up", "total_turnover"]
    assert list(answer.dtype.names) == LIMIT_LAYOUT
    assert answer.dtype == np.dtype(LiveSimSource.future_min_field_type_list)
    assert len(answer) == 300
    assert limits_of(answer) == ([(20241213.0, -20241213.0)] * 20 + [(20241216.0, -20241216.0)] * 240
                                 + [(11.0, 9.0)] * 40)
    assert answer["open"][-1] == 1039.0


def test_a_single_limit_name_answers_that_column(source, env, redis_admin):
    today_bars(redis_admin, 3)
    set_snapshot(redis_admin, STOCK, limit_up=11.0, limit_down=9.0)
    assert source.history_bars(instrument(env, STOCK), 3, "1m", "limit_down", NOW).tolist() == [9.0] * 3


def test_five_minutes_read_limit_fields_from_the_bars(source, env, redis_admin):
    push(redis_admin, STOCK, [bar(OPENING + datetime.timedelta(minutes=i), n=float(i), limit_up=20.0 + i)
                              for i in range(10)])
    answer = source.history_bars(instrument(env, STOCK), 2, "5m", ["close", "limit_up"], NOW)
    assert answer["limit_up"].tolist() == [20.0, 25.0]


def test_limit_request_without_any_bars_answers_none(source, env):
    assert source.history_bars(instrument(env, STOCK), 5, "1m", SIX + ["limit_up"], NOW) is None


def limit_input(stamps, dtype="<i8"):
    n = len(stamps)
    values = np.arange(n, dtype=float)
    return np.array(list(zip(stamps, values, values, values, values, values, values)),
                    dtype=[("datetime", dtype), ("close", "<f8"), ("high", "<f8"), ("low", "<f8"),
                           ("open", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8")])


def test_limits_across_a_suspension_gap(source, env, redis_admin):
    testing.set_price(STOCK, "1d", daily_frame(DAYS[DAYS <= pd.Timestamp(YESTERDAY)]))
    set_snapshot(redis_admin, STOCK, limit_up=11.0, limit_down=9.0)
    bars = limit_input([20241210150000, 20241217093100])
    answer = source.add_limit_fields(instrument(env, STOCK), NOW, "pre", bars)
    assert answer.dtype == np.dtype(LiveSimSource.future_min_field_type_list)
    assert answer["datetime"].tolist() == [20241210150000, 20241217093100]
    assert limits_of(answer) == [(20241210.0, -20241210.0), (11.0, 9.0)]


def test_limits_of_past_days_read_no_snapshot(source, env, redis_admin):
    testing.set_price(STOCK, "1d", daily_frame(DAYS[DAYS <= pd.Timestamp(YESTERDAY)]))
    set_snapshot(redis_admin, STOCK, limit_up=11.0, limit_down=9.0)
    reset_command_counts(redis_admin)
    answer = source.add_limit_fields(instrument(env, STOCK), NOW, "pre",
                                     limit_input([20241213100000, 20241216100000]))
    assert limits_of(answer) == [(20241213.0, -20241213.0), (20241216.0, -20241216.0)]
    assert reads(redis_admin)["get"] == 0


def test_futures_night_bars_take_the_limits_of_their_trading_day(source, env, redis_admin, monkeypatch):
    testing.set_price(FUTURE, "1d", daily_frame(DAYS[DAYS <= pd.Timestamp(YESTERDAY)]))
    set_snapshot(redis_admin, FUTURE, limit_up=4000.0, limit_down=3000.0)
    asked = []
    calendar = source._lumeq_source.get_future_trading_date
    monkeypatch.setattr(source._lumeq_source, "get_future_trading_date",
                        lambda dt: asked.append(dt) or calendar(dt))
    stamps = [20241213210100, 20241213210200,   # Friday night: Monday's trading day
              20241214003000,                   # after midnight: Monday's too
              20241216090100, 20241216090200,   # Monday
              20241216210100]                   # Monday night: today's
    answer = source.add_limit_fields(instrument(env, FUTURE), NOW, "pre", limit_input(stamps, "<u8"))
    assert limits_of(answer) == [(20241216.0, -20241216.0)] * 5 + [(4000.0, 3000.0)]
    assert len(asked) == 4  # one per distinct date and hour


@pytest.mark.parametrize("daily_days, snapshot, expected", [
    # no snapshot while today's bars are there: today's limits are unknown
    (DAYS[DAYS <= pd.Timestamp(TODAY)], False,
     [(20241216.0, -20241216.0), ("nan", "nan")]),
    # a trading day missing from the daily rows
    (DAYS[DAYS < pd.Timestamp(YESTERDAY)], True, [("nan", "nan"), (11.0, 9.0)]),
    # no daily rows at all
    ([], True, [("nan", "nan"), (11.0, 9.0)]),
])
def test_missing_limits_are_nan(source, env, redis_admin, daily_days, snapshot, expected):
    if len(daily_days):
        testing.set_price(STOCK, "1d", daily_frame(daily_days))
    if snapshot:
        set_snapshot(redis_admin, STOCK, limit_up=11.0, limit_down=9.0)
    answer = source.add_limit_fields(instrument(env, STOCK), NOW, "pre",
                                     limit_input([20241216100000, 20241217100000]))
    assert limits_of(answer) == expected


ABSENT = object()


@pytest.mark.parametrize("limit_up", [None, "n/a", [11.0], {}, ABSENT])
def test_a_missing_limit_in_the_snapshot_is_nan(source, env, redis_admin, limit_up):
    today_bars(redis_admin, 3)
    members = {"last": 10.0, "limit_down": 9.0}
    if limit_up is not ABSENT:
        members["limit_up"] = limit_up
    set_snapshot(redis_admin, STOCK, **members)
    answer = source.history_bars(instrument(env, STOCK), 3, "1m", SIX + ["limit_up"], NOW)
    assert list(answer.dtype.names) == LIMIT_LAYOUT
    assert np.isnan(answer["limit_up"]).all() and answer["limit_down"].tolist() == [9.0] * 3
    assert answer["open"].tolist() == [1000.0, 1001.0, 1002.0]


@pytest.mark.parametrize("limit_up, expected", [
    ([None, 16.5], [("nan", -20241213.0), (16.5, -20241216.0)]),
    (["n/a", "16.5"], [("nan", -20241213.0), (16.5, -20241216.0)]),
    (ABSENT, [("nan", -20241213.0), ("nan", -20241216.0)]),
])
def test_a_missing_limit_in_a_daily_row_is_nan(source, env, limit_up, expected):
    frame = daily_frame(["2024-12-13", "2024-12-16"])
    if limit_up is ABSENT:
        del frame["limit_up"]
    else:
        frame["limit_up"] = pd.Series(limit_up, index=frame.index, dtype=object)
    testing.set_price(STOCK, "1d", frame)
    answer = source.add_limit_fields(instrument(env, STOCK), NOW, "pre",
                                     limit_input([20241213100000, 20241216100000]))
    assert [("nan" if math.isnan(u) else u, d) for u, d in
            zip(answer["limit_up"].tolist(), answer["limit_down"].tolist())] == expected


def test_limit_input_needs_the_six_fields(source, env):
    bars = np.zeros(2, dtype=[("datetime", "<u8"), ("close", "<f8")])
    with pytest.raises((KeyError, ValueError)):
        source.add_limit_fields(instrument(env, STOCK), NOW, "pre", bars)


# ticks ------------------------------------------------------------------------------------------

def tick(date, time, **members):
    record = {"date": date, "time": time, "trading_date": date, "last": 1.0}
    record.update(members)
    return record


def push_ticks(redis_admin, order_book_id, records):
    push(redis_admin, "tick_" + order_book_id, records)


def test_count_0_answers_every_tick_of_today(source, env, redis_admin):
    push_ticks(redis_admin, STOCK, [tick(20241216, 145959000)] + [tick(20241217, 93000000 + i * 1000)
                                                                  for i in range(5)])
    ticks = source.history_ticks(instrument(env, STOCK), 0, NOW)
    assert [t.datetime for t in ticks] == [datetime.datetime(2024, 12, 17, 9, 30, i) for i in range(5)]


def test_future_ticks_of_today_among_the_newest(source, env, redis_admin):
    push_ticks(redis_admin, FUTURE, [tick(20241216, 100000000 + i * 1000, last=float(i)) for i in range(50)]
               + [tick(20241217, 100000000 + i * 1000, last=100.0 + i) for i in range(20)])
    ticks = source.history_ticks(instrument(env, FUTURE), 30, NOW)
    assert [t.last for t in ticks] == [100.0 + i for i in range(20)]
    assert all(t.instrument.order_book_id == FUTURE for t in ticks)


def test_tick_datetimes(source, env, redis_admin):
    push_ticks(redis_admin, STOCK, [
        tick(20241217, 93001500),
        {"datetime": 20241217093002250, "last": 2.0},  # milliseconds, no date or time
        {"date": 20241217, "datetime": 20241217093003000, "last": 3.0},  # no time
    ])
    ticks = source.history_ticks(instrument(env, STOCK), 0, NOW)
    assert [t._tick_dict["datetime"] for t in ticks] == [
        datetime.datetime(2024, 12, 17, 9, 30, 1, 500000),
        datetime.datetime(2024, 12, 17, 9, 30, 2, 250000),
        datetime.datetime(2024, 12, 17, 9, 30, 3)]


def test_stock_ticks_of_earlier_days_are_dropped_whatever_their_form(source, env, redis_admin):
    push_ticks(redis_admin, STOCK, [
        {"datetime": 20241216145959000, "last": 1.0},   # yesterday, milliseconds
        {"datetime": 20241216145959, "last": 2.0},      # yesterday, seconds
        tick(20241216, 145959000, last=3.0),            # yesterday, date and time
        {"datetime": 20241217093000000, "last": 4.0},
        tick(20241217, 93000000, last=5.0),
    ])
    ticks = source.history_ticks(instrument(env, STOCK), 0, NOW)
    assert [t.last for t in ticks] == [4.0, 5.0]


@pytest.mark.parametrize("members, expected", [
    ({"ask": [1.0], "asks": [9.0]}, [1.0]),   # the singular list wins
    ({"asks": [9.0]}, [9.0]),                 # a plural list alone is kept
    ({}, []),
])
def test_tick_depth_lists(source, env, redis_admin, members, expected):
    push_ticks(redis_admin, STOCK, [tick(20241217, 93000000, **members)])
    (only,) = source.history_ticks(instrument(env, STOCK), 1, NOW)
    assert only.asks == expected and only.bids == [] and only.ask_vols == [] and only.bid_vols == []


def test_tick_without_any_time_is_a_key_error(source, env, redis_admin):
    push_ticks(redis_admin, FUTURE, [{"date": 20241217, "trading_date": 20241217}])
    with pytest.raises(KeyError):
        source.history_ticks(instrument(env, FUTURE), 0, NOW)


@pytest.mark.parametrize("date, time, expected", [
    (20240105, 93001500, datetime.datetime(2024, 1, 5, 9, 30, 1, 500000)),
    (20241231, 235959999, datetime.datetime(2024, 12, 31, 23, 59, 59, 999000)),
    (20241317, 93000000, ValueError),
    (20241217, 253000000, ValueError),
    (20241217.0, 93000000, TypeError),
])
def test_convert_tick_datetime(date, time, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            LiveSimSource._convert_tick_datetime(date, time)
    else:
        assert LiveSimSource._convert_tick_datetime(date, time) == expected

"""Absurd inputs at the local stores' public entry points: each either gives its answer or
raises the error Python itself raises for the conversion (TypeError, ValueError,
OverflowError, UnicodeEncodeError), of exactly that type, never a binding layer's message. The
folder whose name is no UTF-8 is a real one, made with a bytes path and reached through
os.fsdecode."""

import math
import os
import types

import h5py
import lumeqc
import numpy as np
import pandas as pd
import pytest
from python_errors import assert_raises_python_error
from self_updating_world import DAYS, END_DATE, at, instrument, make_world

from vantor_mod_orbisto_data.data_sources.local_stores import (
    FuturesTradingParametersStore, H5MinBarStore, H5TicksLoader, LumeqTicksLoader,
    OpenAuctionVolumeStore, date_to_number, time_to_number)

HUGE = 10 ** 30
HUGER = 10 ** 400  # past any float
NAN = float("nan")
SURROGATE = "\ud800"
STOCK = "000001.XSHE"
INDEX = np.array([(20240105, 0)], dtype=[("date", "<u4"), ("line_no", "<u8")])
PARAMETERS = ["long_margin_ratio", "short_margin_ratio", "commission_type",
              "open_commission_ratio", "close_commission_ratio", "close_commission_today_ratio"]


def minute_file(path, datetimes, stored="<i8"):
    data = np.zeros(len(datetimes), [("datetime", stored), ("close", "<f8")])
    data["datetime"] = datetimes
    with h5py.File(path, "w") as f:
        f.create_dataset("data", data=data)
        f.create_dataset("index", data=INDEX)


def tick_file(path):
    day = np.zeros(2, [("date", "<i8"), ("time", "<i8"), ("last", "<i8")])
    day["date"], day["time"], day["last"] = 20240105, [93000000, 93003000], 123400
    with h5py.File(path, "w") as f:
        f.create_dataset("20240105", data=day)


@pytest.fixture
def bundle(tmp_path, make_env, service):
    """A data bundle (minute-bar, tick and self-updating folders) under a plain name and under
    a name that is no UTF-8; an engine whose data-service client is initialised."""
    make_world(make_env)
    roots = {}
    for key, name in (("plain", b"bundle"), ("no_utf8", b"bundle\xff\xfe")):
        root = os.path.join(os.fsencode(str(tmp_path)), name)
        for part in (b"minutes", b"ticks", b"updating"):
            os.makedirs(os.path.join(root, part))
        root = os.fsdecode(root)
        minutes = os.path.join(root, "minutes")
        minute_file(os.path.join(minutes, f"{STOCK}.h5"), [20240105093100, 20240105150000])
        minute_file(os.path.join(minutes, "U8.h5"), [2 ** 63, 2 ** 64 - 1], "<u8")
        minute_file(os.path.join(minutes, "INF.h5"), [1.0, math.inf], "<f8")
        minute_file(os.path.join(minutes, "TEXT.h5"), [b"20240105093100", b"x"], "S14")
        tick_file(os.path.join(root, "ticks", f"{STOCK}.h5"))
        roots[key] = root
    return types.SimpleNamespace(**roots)


class Parts:
    """Any object with the attributes the encoders read."""

    def __init__(self, **values):
        self.__dict__.update(dict(year=2024, month=1, day=5, hour=9, minute=30, second=0,
                                  microsecond=0), **values)


def minutes(b, root=None):
    return H5MinBarStore(os.path.join(root or b.plain, "minutes"))


def ticks(b, root=None):
    return H5TicksLoader(os.path.join(root or b.plain, "ticks"))


def updating(root):
    return os.path.join(root, "updating")


def record():
    return np.zeros(1, [("trading_dt", "<u8")] + [(n, "<f8") for n in PARAMETERS])[0]


def parameters_store(b, folder=None):
    return FuturesTradingParametersStore(folder or updating(b.plain), END_DATE, {})


def day_of_minutes(answer):
    return answer.tolist() if answer is not None else None


CASES = [
    # the number encoders: whatever integers the attributes hold, no range checks
    ("date huge year", lambda b: date_to_number(Parts(year=HUGE)), HUGE * 10000 + 105),
    ("date year None", lambda b: date_to_number(Parts(year=None)), TypeError),
    ("date year NaN", lambda b: date_to_number(Parts(year=NAN)), TypeError),
    ("date month surrogate", lambda b: date_to_number(Parts(month=SURROGATE)), TypeError),
    ("time huge hour", lambda b: time_to_number(Parts(hour=HUGE)), HUGE * 10 ** 7 + 3000000.0),
    ("time hour past floats", lambda b: time_to_number(Parts(hour=HUGER)), OverflowError),
    ("time microsecond None", lambda b: time_to_number(Parts(microsecond=None)), TypeError),
    ("time microsecond surrogate", lambda b: time_to_number(Parts(microsecond=SURROGATE)),
     TypeError),
    # the minute-bar reader
    ("minutes folder None", lambda b: H5MinBarStore(None), TypeError),
    ("minutes folder huge", lambda b: H5MinBarStore(HUGE), TypeError),
    ("minutes folder surrogate", lambda b: H5MinBarStore(SURROGATE), UnicodeEncodeError),
    ("minutes folder no utf-8", lambda b: day_of_minutes(minutes(b, b.no_utf8).get_minute_bar(
        STOCK, 20240105, ["close"])), [0.0, 0.0]),
    ("minutes range no utf-8", lambda b: minutes(b, b.no_utf8).get_date_range(STOCK),
     (20240105, 20240105)),
    ("minutes id None", lambda b: minutes(b).get_minute_bar(None, 20240105, ["close"]),
     TypeError),
    ("minutes id surrogate", lambda b: minutes(b).get_minute_bar(SURROGATE, 20240105, None),
     None),
    ("minutes date huge", lambda b: minutes(b).get_minute_bar(STOCK, HUGE, ["close"]), None),
    ("minutes date NaN", lambda b: minutes(b).get_minute_bar(STOCK, NAN, ["close"]), None),
    ("minutes date None", lambda b: minutes(b).get_minute_bar(STOCK, None, ["close"]),
     TypeError),
    ("minutes date array", lambda b: minutes(b).get_minute_bar(STOCK, np.array([20240105]),
                                                               ["close"]), TypeError),
    ("minutes fields huge", lambda b: minutes(b).get_minute_bar(STOCK, 20240105, [HUGE, "close"]),
     OverflowError),
    ("minutes fields surrogate", lambda b: minutes(b).get_minute_bar(
        STOCK, 20240105, [SURROGATE, "close"]), KeyError),
    ("minutes fields NaN", lambda b: minutes(b).get_minute_bar(STOCK, 20240105, NAN), TypeError),
    ("range id None", lambda b: minutes(b).get_date_range(None), TypeError),
    ("range id surrogate", lambda b: minutes(b).get_date_range(SURROGATE), (19800101, 19800101)),
    ("range u8 past 2**63", lambda b: minutes(b).get_date_range("U8"),
     (9223372036854, 18446744073709)),
    ("range infinity", lambda b: minutes(b).get_date_range("INF"), OverflowError),
    ("range texts", lambda b: minutes(b).get_date_range("TEXT"), TypeError),
    ("empty fields None", lambda b: minutes(b).get_empty(None, "CS"), TypeError),
    ("empty fields huge", lambda b: minutes(b).get_empty([HUGE], "CS"), None),
    ("empty type unhashable", lambda b: minutes(b).get_empty(["close"], [HUGE]), TypeError),
    ("empty type NaN", lambda b: minutes(b).get_empty(["close"], NAN), KeyError),
    # the bundle tick reader
    ("ticks folder None", lambda b: H5TicksLoader(None).get_ticks_by_date(STOCK, 20240105),
     TypeError),
    ("ticks folder no utf-8", lambda b: ticks(b, b.no_utf8).get_ticks_by_date(
        STOCK, 20240105)["last"].tolist(), [12.34, 12.34]),
    ("ticks id None", lambda b: ticks(b).get_ticks_by_date(None, 20240105), TypeError),
    ("ticks id huge", lambda b: ticks(b).get_ticks_by_date(HUGE, 20240105), TypeError),
    ("ticks id surrogate", lambda b: ticks(b).get_ticks_by_date(SURROGATE, 20240105),
     RuntimeError),
    ("ticks date huge", lambda b: ticks(b).get_ticks_by_date(STOCK, HUGE), None),
    ("ticks date None", lambda b: ticks(b).get_ticks_by_date(STOCK, None), None),
    ("ticks date NaN", lambda b: ticks(b).get_ticks_by_date(STOCK, NAN), None),
    ("ticks date surrogate", lambda b: ticks(b).get_ticks_by_date(STOCK, SURROGATE),
     UnicodeEncodeError),
    ("ticks date unhashable", lambda b: ticks(b).get_ticks_by_date(STOCK, [HUGE]), TypeError),
    # the data-service tick loader: the raw reply's values must fit their fields
    ("service date huge", lambda b: raw_day(b, date=np.array([HUGE % 2 ** 64], "<u8")),
     OverflowError),
    ("service time NaN", lambda b: raw_day(b, time=np.array([NAN])), ValueError),
    ("service last surrogate", lambda b: raw_day(b, last=np.array([SURROGATE])), ValueError),
    ("service last text", lambda b: raw_day(b, last=np.array(["1.5"])), [1.5]),
    ("service price huge", lambda b: priced_day(b, HUGER), OverflowError),
    ("service price None", lambda b: priced_day(b, None), [True]),
    ("service price surrogate", lambda b: priced_day(b, SURROGATE), ValueError),
    # the opening-auction store
    ("auction folder None", lambda b: OpenAuctionVolumeStore(None, END_DATE), TypeError),
    ("auction folder surrogate", lambda b: OpenAuctionVolumeStore(SURROGATE, END_DATE),
     UnicodeEncodeError),
    ("auction folder no utf-8", lambda b: auction_file(b), True),
    ("auction id huge", lambda b: OpenAuctionVolumeStore(
        updating(b.plain), END_DATE).get_open_auction_info(HUGE, DAYS[0], DAYS[1], ["volume"]),
     TypeError),
    ("auction fields None", lambda b: OpenAuctionVolumeStore(
        updating(b.plain), END_DATE).get_open_auction_info(STOCK, DAYS[0], DAYS[1], None),
     TypeError),
    # the futures trading-parameters store
    ("parameters folder None", lambda b: FuturesTradingParametersStore(None, END_DATE, {}),
     TypeError),
    ("parameters folder surrogate", lambda b: parameters_store(b, SURROGATE), UnicodeEncodeError),
    ("parameters folder no utf-8", lambda b: parameters_file(b), True),
    ("parameters overrides None", lambda b: FuturesTradingParametersStore(
        updating(b.plain), END_DATE, None), TypeError),
    ("parameters id huge", lambda b: parameters_store(b).get_trading_parameters(
        HUGE, DAYS[0], DAYS[1]), TypeError),
    ("override huge", lambda b: parameters_store(b)._set_custom_info(
        record(), {"long_margin_ratio": HUGER}), OverflowError),
    ("override surrogate", lambda b: parameters_store(b)._set_custom_info(
        record(), {"open_commission_ratio": SURROGATE}), ValueError),
    ("override surrogate key", lambda b: parameters_store(b)._set_custom_info(
        record(), {SURROGATE: 1.0})["long_margin_ratio"], 0.0),
    ("override None", lambda b: math.isnan(parameters_store(b)._set_custom_info(
        record(), {"long_margin_ratio": None})["long_margin_ratio"]), True),
    ("commission type NaN", lambda b: parameters_store(b)._to_namedtuple(
        with_commission_type(NAN)), KeyError),
    ("version surrogate", lambda b: version_notice(b, "2.9.0" + SURROGATE), True),
]


def raw_day(b, **values_of):
    """The raw call's record of a day whose one tick holds `values_of`."""
    columns = {n: np.array([1.0]) for n in LumeqTicksLoader.FIELD_NAMES}
    columns.update(date=np.array([20240105]), time=np.array([93000000]))
    columns.update(values_of)
    lumeqc.testing.set_answer("client.execute", lumeqc.testing.ANY, [
        (STOCK, {n: [v.tobytes(), v.dtype.str] for n, v in columns.items()})])
    return LumeqTicksLoader().get_data_by_client(STOCK, 20240105)["last"].tolist()


def priced_day(b, value):
    """The price query's record of a day whose one tick's `a3` is `value`."""
    index = pd.MultiIndex.from_arrays([[STOCK], pd.DatetimeIndex(["2024-01-05 09:30"])],
                                      names=["order_book_id", "datetime"])
    frame = pd.DataFrame({n: [1.0] for n in LumeqTicksLoader.FIELD_NAMES[2:]}, index=index)
    frame["a3"] = pd.Series([value], index=index, dtype=object)
    lumeqc.testing.set_handler("get_price", lambda *args, **kwargs: frame)
    return np.isnan(LumeqTicksLoader().get_ticks_by_api(STOCK, 20240105)["a3"]).tolist()


def auction_file(b):
    """A store over the folder that is named no UTF-8 writes its file there and reads it."""
    store = OpenAuctionVolumeStore(updating(b.no_utf8), END_DATE)
    assert store.get_open_auction_volume(instrument(STOCK), at(DAYS[0], 9, 31)) == 0
    return os.path.exists(os.path.join(updating(b.no_utf8), "open_auction_volume.h5"))


def parameters_file(b):
    """A store over the folder that is named no UTF-8 writes its file there and reads it."""
    store = parameters_store(b, updating(b.no_utf8))
    assert store.get_futures_trading_parameters(instrument("A2405"), at(DAYS[0], 15)) is None
    return os.path.exists(os.path.join(updating(b.no_utf8), "futures_trading_parameters.h5"))


def with_commission_type(value):
    data = record()
    data["commission_type"] = value
    return data


def version_notice(b, version):
    lumeqc.__version__ = version
    return parameters_store(b).init


@pytest.mark.parametrize("call, expected", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_absurd_inputs(bundle, call, expected):
    if isinstance(expected, type) and issubclass(expected, BaseException):
        assert_raises_python_error(expected, lambda: call(bundle))
    else:
        assert call(bundle) == expected

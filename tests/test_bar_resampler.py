"""Bar resampling: the count path and the clock path with their include_last rules, the choice of
path by instrument, the output record types and field forms, the errors in order, and a
comparison with a slow per-group reference on random days of several dtypes, NaN included."""

import datetime

import numpy as np
import pytest

from vantor.model.instrument import Instrument
from vantor_mod_orbisto_data.data_sources import bar_resampler, fast_kernels
from vantor_mod_orbisto_data.data_sources.bar_resampler import (
    FIELD_AGG_FUNCTIONS, _resample_future_bars, _simple_resample_bars, resample_bars)

STOCK_BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"),
                      ("close", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8")])
FUTURE_BAR = np.dtype([("datetime", "<u8"), ("open", "<f4"), ("high", "<f4"), ("low", "<f4"),
                       ("close", "<f4"), ("volume", "<i4"), ("open_interest", "<i8"),
                       ("settlement", "<f8"), ("trading_date", "<i4")])

RULES = {"first": lambda col, idx: col[idx[0]], "last": lambda col, idx: col[idx[-1]]}


def stamp(text):
    return int(datetime.datetime.strptime(text, "%Y-%m-%d %H:%M").strftime("%Y%m%d%H%M%S"))


def make_bars(stamps, dtype=STOCK_BAR):
    """Bars at the given times whose values tell the bars apart: open i, high 10 + i % 3..."""
    bars = np.zeros(len(stamps), dtype=dtype)
    bars["datetime"] = [stamp(s) for s in stamps]
    idx = np.arange(len(stamps))
    for name in dtype.names:
        if name == "datetime":
            continue
        if name == "high":
            bars[name] = 10 + (idx * 7) % 5
        elif name == "low":
            bars[name] = 5 - (idx * 3) % 4
        else:
            bars[name] = idx + 1
    return bars


def minutes(day, first, last):
    """Every minute stamp from first to last ("HH:MM") of one day."""
    start = datetime.datetime.strptime(f"{day} {first}", "%Y-%m-%d %H:%M")
    end = datetime.datetime.strptime(f"{day} {last}", "%Y-%m-%d %H:%M")
    count = int((end - start).total_seconds() // 60) + 1
    return [(start + datetime.timedelta(minutes=i)).strftime("%Y-%m-%d %H:%M") for i in range(count)]


def slow_aggregate(bars, groups, fields=None):
    """Each group (a list of bar positions) aggregated by the rule table, one group at a time
    (a reducing rule by its reduceat over the group alone)."""
    dtype = bars.dtype if fields is None else np.dtype(
        [(f, bars.dtype[f]) for f in ([fields] if isinstance(fields, str) else fields)])
    out = np.zeros(len(groups), dtype=dtype)
    for row, idx in enumerate(groups):
        for name in dtype.names:
            rule = FIELD_AGG_FUNCTIONS[name]
            col = bars[name]
            if isinstance(rule, str):
                out[name][row] = RULES[rule](col, idx)
            else:
                out[name][row] = rule.reduceat(col[idx[0]:idx[-1] + 1], [0])[0]
    return out[fields] if isinstance(fields, str) and len(groups) else out


def slow_count_groups(n, r, include_last):
    groups = [list(range(i, min(i + r, n))) for i in range(0, n, r)]
    if groups and not include_last and len(groups[-1]) < r:
        groups.pop()
    return groups


def slow_clock_groups(bars, r, include_last):
    """Groups of sorted one-day bars by r-minute buckets of clock time from the first bar."""
    times = [datetime.datetime.strptime(str(v), "%Y%m%d%H%M%S") for v in bars["datetime"]]
    if not times:
        return []
    offsets = [(t.hour * 60 + t.minute - times[0].hour * 60 - times[0].minute) % 1440 for t in times]
    groups = {}
    for i, off in enumerate(offsets):
        groups.setdefault(off // r, []).append(i)
    groups = [groups[k] for k in sorted(groups)]
    if not include_last and (offsets[-1] + 1) % r != 0:
        groups.pop()
    return groups


def assert_same(result, expected):
    assert result.dtype == expected.dtype
    assert result.shape == expected.shape
    for name in expected.dtype.names or ():
        np.testing.assert_array_equal(result[name], expected[name], strict=True)


FUTURE = Instrument({"order_book_id": "RB2405", "type": "Future", "exchange": "SHFE"})
STOCK = Instrument({"order_book_id": "000001.XSHE", "type": "CS", "exchange": "XSHE"})


def test_rule_table_in_order_with_numpy_ufuncs():
    assert list(FIELD_AGG_FUNCTIONS.items()) == [
        ("datetime", "last"), ("open", "first"), ("close", "last"), ("high", np.maximum),
        ("low", np.minimum), ("limit_up", "first"), ("limit_down", "first"),
        ("total_turnover", np.add), ("volume", np.add), ("acc_net_value", "last"),
        ("unit_net_value", "last"), ("discount_rate", "last"), ("settlement", "last"),
        ("prev_settlement", "last"), ("open_interest", "last"), ("basis_spread", "last"),
        ("trading_date", "last")]
    for name in ("high", "low", "volume"):
        assert FIELD_AGG_FUNCTIONS[name] is getattr(np, {"high": "maximum", "low": "minimum"}.get(name, "add"))


def test_module_imports_the_kernels():
    assert bar_resampler.np is np
    assert bar_resampler.to_minutes is fast_kernels.to_minutes
    assert bar_resampler.unique_sorted is fast_kernels.unique_sorted


# ---- count path ----

@pytest.mark.parametrize("n, r, include_last, groups", [
    (7, 3, True, [[0, 1, 2], [3, 4, 5], [6]]),
    (7, 3, False, [[0, 1, 2], [3, 4, 5]]),
    (6, 3, True, [[0, 1, 2], [3, 4, 5]]),
    (6, 3, False, [[0, 1, 2], [3, 4, 5]]),
    (2, 5, True, [[0, 1]]),
    (2, 5, False, []),
    (4, 1, False, [[0], [1], [2], [3]]),
])
def test_count_path_groups(n, r, include_last, groups):
    bars = make_bars(minutes("2024-01-02", "09:31", "11:30")[:n])
    result = _simple_resample_bars(bars, None, r, include_last)
    assert_same(result, slow_aggregate(bars, groups))
    if groups:
        # datetime of each group's newest bar, open of its first, volume summed
        assert result["datetime"].tolist() == [bars["datetime"][g[-1]] for g in groups]
        assert result["open"].tolist() == [bars["open"][g[0]] for g in groups]
        assert result["volume"].tolist() == [sum(bars["volume"][g]) for g in groups]


# ---- clock path ----

GAP = ["2024-01-02 09:01", "2024-01-02 09:02", "2024-01-02 09:03", "2024-01-02 09:07",
       "2024-01-02 09:08"]
NIGHT = minutes("2024-01-02", "21:01", "23:59") + minutes("2024-01-03", "00:00", "01:00")


@pytest.mark.parametrize("stamps, r, include_last, groups", [
    # the empty bucket 09:04-09:06 yields no row
    (GAP, 3, True, [[0, 1, 2], [3, 4]]),
    # (7 + 1) mod 3 != 0: the final bucket is incomplete and dropped
    (GAP, 3, False, [[0, 1, 2]]),
    # (5 + 1) mod 3 == 0: nothing is dropped
    (minutes("2024-01-02", "09:01", "09:06"), 3, False, [[0, 1, 2], [3, 4, 5]]),
    # all bars in one incomplete bucket
    (minutes("2024-01-02", "09:01", "09:04"), 30, False, []),
    (minutes("2024-01-02", "09:01", "09:04"), 30, True, [[0, 1, 2, 3]]),
    # night session: buckets run on across midnight (offsets 0 to 239)
    (NIGHT, 60, True, [list(range(i, i + 60)) for i in range(0, 240, 60)]),
    (NIGHT, 7, False, [list(range(i, i + 7)) for i in range(0, 238, 7)]),
], ids=["gap", "gap-cut", "complete", "one-incomplete-cut", "one-incomplete", "night-60", "night-7-cut"])
def test_clock_path_groups(stamps, r, include_last, groups):
    bars = make_bars(stamps, FUTURE_BAR)
    result = _resample_future_bars(bars, None, r, include_last)
    assert_same(result, slow_aggregate(bars, groups))


def test_night_session_hourly_bars_end_at_one_oclock():
    bars = make_bars(NIGHT, FUTURE_BAR)
    result = _resample_future_bars(bars, None, 60)
    assert result["datetime"].tolist() == [20240102220000, 20240102230000, 20240103000000,
                                           20240103010000]


def test_clock_path_without_any_bucket():
    # Hour digits beyond 23 make the last offset negative: no bucket starts at all.
    bars = make_bars(["2024-01-02 09:01", "2024-01-02 09:02"], FUTURE_BAR)
    bars["datetime"][0] = 20240102990100
    assert_same(_resample_future_bars(bars, None, 5, True), slow_aggregate(bars, [[0, 1]]))
    assert _resample_future_bars(bars, None, 5, False).shape == (0,)


# ---- choice of path ----

# 09:01, 09:03, 09:04 in pairs: by count [0, 1] [2]; by clock [0] [1, 2]
PAIRS = ["2024-01-02 09:01", "2024-01-02 09:03", "2024-01-02 09:04"]


@pytest.mark.parametrize("attrs, by_clock", [
    ({"type": "Future", "exchange": "SHFE"}, True),
    ({"type": "Future", "exchange": "DCE"}, True),
    ({"type": "Future", "exchange": "CFFEX"}, False),
    ({"type": "Future", "exchange": "CCFX"}, False),
    ({"type": "CS", "exchange": "XSHG"}, False),
    ({"type": "INDX"}, False),  # exchange is read only for a future
])
def test_path_by_instrument(attrs, by_clock):
    instrument = Instrument({"order_book_id": "X", **attrs})
    bars = make_bars(PAIRS, FUTURE_BAR)
    groups = [[0], [1, 2]] if by_clock else [[0, 1], [2]]
    assert_same(resample_bars(instrument, bars, None, 2), slow_aggregate(bars, groups))


def test_all_arguments_by_keyword_and_include_last_by_truth():
    bars = make_bars(minutes("2024-01-02", "09:31", "09:37"))
    for falsy in (False, 0, "", [], None):
        result = resample_bars(instrument=STOCK, bars=bars, fields="close", resample=3,
                               include_last=falsy)
        assert result.tolist() == [3.0, 6.0]
    assert resample_bars(STOCK, bars, "close", 3, "yes").tolist() == [3.0, 6.0, 7.0]
    assert resample_bars(STOCK, bars, "close", 3).tolist() == [3.0, 6.0, 7.0]


# ---- output forms ----

@pytest.mark.parametrize("path", [_simple_resample_bars, _resample_future_bars])
def test_single_field_gives_a_plain_array_of_its_type(path):
    bars = make_bars(minutes("2024-01-02", "09:01", "09:10"), FUTURE_BAR)
    result = path(bars, "close", 5)
    assert result.dtype == np.float32 and result.dtype.names is None
    assert result.tolist() == [5.0, 10.0]


@pytest.mark.parametrize("path", [_simple_resample_bars, _resample_future_bars])
@pytest.mark.parametrize("fields, names", [
    (None, FUTURE_BAR.names),
    ("close", ("close",)),
    (["close", "datetime"], ("close", "datetime")),
    (("volume",), ("volume",)),
])
def test_empty_input_gives_zero_record_rows(path, fields, names):
    result = path(np.empty(0, dtype=FUTURE_BAR), fields, 5)
    assert result.shape == (0,)
    assert result.dtype.names == names
    for name in names:
        assert result.dtype[name] == FUTURE_BAR[name]


def test_zero_rows_after_a_cut_stay_a_record_array():
    bars = make_bars(minutes("2024-01-02", "09:01", "09:02"))
    result = resample_bars(STOCK, bars, "close", 5, include_last=False)
    assert result.shape == (0,) and result.dtype.names == ("close",)


@pytest.mark.parametrize("fields", [["close", "datetime"], ("close", "datetime"),
                                    (name for name in ["close", "datetime"])])
def test_field_list_in_the_order_given(fields):
    bars = make_bars(minutes("2024-01-02", "09:01", "09:09"), FUTURE_BAR)
    result = resample_bars(FUTURE, bars, fields, 3)
    assert result.dtype == np.dtype([("close", "<f4"), ("datetime", "<u8")])
    assert result.tolist() == [(3.0, 20240102090300), (6.0, 20240102090600), (9.0, 20240102090900)]


def test_fields_none_keeps_the_input_layout():
    padded = np.dtype({"names": ["datetime", "close", "volume"], "formats": ["<u8", "<f8", "<i2"],
                       "offsets": [0, 16, 8], "itemsize": 40})
    bars = make_bars(minutes("2024-01-02", "09:01", "09:06"), padded)
    result = resample_bars(STOCK, bars, None, 2)
    assert result.dtype == padded
    assert result["volume"].tolist() == [3, 7, 11]


def test_sums_stay_in_the_column_type():
    bars = np.zeros(4, dtype=[("volume", "i1"), ("total_turnover", "u2"), ("high", "f4")])
    bars["volume"] = [100, 100, 100, -5]
    bars["total_turnover"] = [65535, 2, 1, 1]
    result = _simple_resample_bars(bars, None, 4)
    assert result.dtype == bars.dtype
    assert result["volume"].tolist() == [np.int8(np.int64(295)).item()]  # wraps as numpy's does
    assert result["total_turnover"].tolist() == [3]


def test_nan_wins_in_maximum_and_minimum():
    bars = make_bars(minutes("2024-01-02", "09:31", "09:36"))
    bars["high"][1] = np.nan
    bars["low"][4] = np.nan
    result = _simple_resample_bars(bars, None, 3)
    assert np.isnan(result["high"][0]) and not np.isnan(result["high"][1])
    assert not np.isnan(result["low"][0]) and np.isnan(result["low"][1])


def test_input_is_not_modified_and_may_be_read_only_or_strided():
    bars = make_bars(minutes("2024-01-02", "21:01", "23:40"), FUTURE_BAR)
    before = bars.copy()
    bars.flags.writeable = False
    for view in (bars, bars[::2]):
        expected = slow_aggregate(view, slow_clock_groups(view, 15, True))
        assert_same(resample_bars(FUTURE, view, None, 15), expected)
    assert bars.tobytes() == before.tobytes()


# ---- errors ----

@pytest.mark.parametrize("path", [_simple_resample_bars, _resample_future_bars])
@pytest.mark.parametrize("dtype, fields, missing", [
    (STOCK_BAR.descr + [("prev_close", "<f8")], ["prev_close"], "prev_close"),
    (STOCK_BAR.descr + [("prev_close", "<f8"), ("iopv", "<f8")], None, "prev_close"),
    (STOCK_BAR.descr, ["close", "no_such_field"], "no_such_field"),
    (STOCK_BAR.descr, "no_such_field", "no_such_field"),
])
def test_fields_outside_the_table_or_the_input_raise_key_error(path, dtype, fields, missing):
    bars = make_bars(minutes("2024-01-02", "09:01", "09:04"), np.dtype(dtype))
    with pytest.raises(KeyError) as raised:
        path(bars, fields, 2)
    assert raised.value.args == (missing,)


def test_missing_input_field_raises_even_on_empty_input():
    with pytest.raises(KeyError):
        _simple_resample_bars(np.empty(0, STOCK_BAR), ["prev_close"], 5)


def test_zero_rows_never_consult_the_table():
    bars = np.empty(0, dtype=STOCK_BAR.descr + [("prev_close", "<f8")])
    assert resample_bars(FUTURE, bars, None, 5).shape == (0,)
    bars = make_bars(["2024-01-02 09:01"], np.dtype(STOCK_BAR.descr + [("prev_close", "<f8")]))
    assert resample_bars(STOCK, bars, None, 5, include_last=False).shape == (0,)


@pytest.mark.parametrize("dtype, error, words", [
    ([("close", "<f8")], ValueError, ["datetime"]),
    ([("datetime", "<i8"), ("close", "<f8")], ValueError, ["uint64_t"]),
    ([("datetime", "<f8"), ("close", "<f8")], ValueError, ["uint64_t"]),
    ([("datetime", ">u8"), ("close", "<f8")], ValueError, ["uint64_t"]),
    ([("datetime", "<u8", (2,)), ("close", "<f8")], ValueError, ["dimensions"]),
])
def test_clock_path_needs_a_uint64_datetime_field(dtype, error, words):
    bars = np.ones(3, dtype=dtype)
    with pytest.raises(error) as raised:
        resample_bars(FUTURE, bars, ["close"], 5)
    for word in words:
        assert word in str(raised.value)
    # the count path does not read it
    assert resample_bars(STOCK, bars, ["close"], 5).tolist() == [(1.0,)]


def test_clock_path_checks_datetime_before_the_field_names():
    bars = np.ones(3, dtype=[("close", "<f8")])
    with pytest.raises(ValueError):
        _resample_future_bars(bars, ["no_such_field"], 5)


@pytest.mark.parametrize("resample", [0, -3])
@pytest.mark.parametrize("path", [_simple_resample_bars, _resample_future_bars])
def test_group_size_below_one_is_refused(path, resample):
    # A zero group size would divide by zero; a negative one would run past the bars.
    with pytest.raises(ValueError):
        path(make_bars(minutes("2024-01-02", "09:01", "09:04")), None, resample)


def test_group_size_accepts_numpy_integers():
    bars = make_bars(minutes("2024-01-02", "09:01", "09:04"))
    assert resample_bars(STOCK, bars, "close", np.int64(2)).tolist() == [2.0, 4.0]


# A group size beyond 64 bits is still a positive integer: one group of every bar (a partial
# one, dropped without include_last), as with any size larger than the day.
@pytest.mark.parametrize("resample", [2**63, 2**64, 10**30], ids=["2**63", "2**64", "10**30"])
@pytest.mark.parametrize("include_last", [True, False])
@pytest.mark.parametrize("instrument", [STOCK, FUTURE], ids=["count", "clock"])
def test_group_size_beyond_64_bits_groups_like_any_larger_than_the_day(instrument, include_last,
                                                                     resample):
    bars = make_bars(minutes("2024-01-02", "09:01", "09:05"), FUTURE_BAR)
    expected = resample_bars(instrument, bars, None, 10**6, include_last)
    assert len(expected) == (1 if include_last else 0)
    assert_same(resample_bars(instrument, bars, None, resample, include_last), expected)


# The group size is taken as operator.index takes an integer, with its errors.
@pytest.mark.parametrize("resample, error", [
    (-2**64, ValueError),
    (-2**63 - 1, ValueError),
    (None, TypeError),
    (float("nan"), TypeError),
    (float("inf"), TypeError),
    (3.0, TypeError),
    ("3", TypeError),
    ("\ud800", TypeError),
    (b"3", TypeError),
    (np.float64(3), TypeError),
], ids=["-2**64", "-2**63-1", "None", "nan", "inf", "3.0", "text", "surrogate", "bytes",
        "float64"])
@pytest.mark.parametrize("path", [_simple_resample_bars, _resample_future_bars])
def test_group_size_that_is_no_positive_integer(path, resample, error):
    bars = make_bars(minutes("2024-01-02", "09:01", "09:04"))
    with pytest.raises(error) as raised:
        path(bars, None, resample)
    if error is TypeError:
        assert "cannot be interpreted as an integer" in str(raised.value)
    else:
        assert str(resample) in str(raised.value)


class Refusing:
    """A value whose truth test and equality raise an error of its own."""

    def __bool__(self):
        raise ZeroDivisionError("truth refused")

    def __eq__(self, other):
        raise ZeroDivisionError("equality refused")

    __hash__ = object.__hash__


def refusing_fields():
    yield "close"
    raise ZeroDivisionError("iteration refused")


# A failing truth test, equality or iteration surfaces as the value's own error.
@pytest.mark.parametrize("call", [
    lambda bars: resample_bars(STOCK, bars, None, 2, Refusing()),
    lambda bars: resample_bars(FUTURE, bars, None, 2, Refusing()),
    lambda bars: resample_bars(Instrument({"order_book_id": "X", "type": Refusing()}), bars, None, 2),
    lambda bars: resample_bars(Instrument({"order_book_id": "X", "type": "Future",
                                           "exchange": Refusing()}), bars, None, 2),
    lambda bars: resample_bars(STOCK, bars, refusing_fields(), 2),
    lambda bars: resample_bars(FUTURE, bars, refusing_fields(), 2),
], ids=["include_last count", "include_last clock", "type", "exchange", "fields count",
        "fields clock"])
def test_errors_of_the_arguments_own_methods_pass_on(call):
    bars = make_bars(minutes("2024-01-02", "09:01", "09:04"))
    with pytest.raises(ZeroDivisionError, match="refused"):
        call(bars)


# A text that names no field of the input is KeyError of that name; a name that is no text at
# all is a TypeError, as numpy's record types take only texts.
@pytest.mark.parametrize("fields, error, args", [
    ("\ud800", KeyError, ("\ud800",)),
    (["close", "\ud800"], KeyError, ("\ud800",)),
    ([None], TypeError, ("field names must be str, not NoneType",)),
    (["close", 2**64], TypeError, ("field names must be str, not int",)),
    ([("close", "high")], TypeError, ("field names must be str, not tuple",)),
    ([b"close"], TypeError, ("field names must be str, not bytes",)),
    (b"close", TypeError, ("field names must be str, not int",)),
], ids=["surrogate", "surrogate in a list", "None", "2**64", "tuple", "bytes", "bytes as the list"])
@pytest.mark.parametrize("path", [_simple_resample_bars, _resample_future_bars])
def test_field_names_the_input_lacks_or_that_are_no_text(path, fields, error, args):
    bars = make_bars(minutes("2024-01-02", "09:01", "09:04"))
    for _ in range(2):  # and the same once the record types of the call are cached
        with pytest.raises(error) as raised:
            path(bars, fields, 2)
        assert raised.value.args == args


BARS_4 = make_bars(minutes("2024-01-02", "09:01", "09:04"))


# The host's own texts for a call that does not fit the parameters, as for a Python function.
@pytest.mark.parametrize("call, message", [
    (lambda: resample_bars(), "resample_bars() missing 4 required positional arguments: "
                              "'instrument', 'bars', 'fields', and 'resample'"),
    (lambda: resample_bars(STOCK, BARS_4, None),
     "resample_bars() missing 1 required positional argument: 'resample'"),
    (lambda: resample_bars(STOCK, BARS_4, None, 2, True, 1),
     "resample_bars() takes from 4 to 5 positional arguments but 6 were given"),
    (lambda: resample_bars(STOCK, BARS_4, None, 2, include_last=True, frequency="5m"),
     "resample_bars() got an unexpected keyword argument 'frequency'"),
    (lambda: resample_bars(STOCK, BARS_4, None, 2, resample=2),
     "resample_bars() got multiple values for argument 'resample'"),
    (lambda: _simple_resample_bars(BARS_4, None),
     "_simple_resample_bars() missing 1 required positional argument: 'resample'"),
    (lambda: _resample_future_bars(bars=BARS_4),
     "_resample_future_bars() missing 2 required positional arguments: 'fields' and 'resample'"),
])
def test_wrong_calls_raise_the_hosts_own_messages(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


# ---- random days against the slow reference ----

RANDOM_TYPES = ["<f8", "<f4", "<i8", "<i4", "<u4", "<i2", "u1", "?", "<f2", ">f8"]


def random_day(rng, value_type, night):
    day = "2024-01-02"
    if night:
        candidates = minutes(day, "21:00", "23:59") + minutes("2024-01-03", "00:00", "02:30") \
            + minutes("2024-01-03", "09:00", "11:30")
    else:
        candidates = minutes(day, "09:30", "11:30") + minutes(day, "13:00", "15:00")
    n = int(rng.integers(1, len(candidates)))
    chosen = sorted(rng.choice(len(candidates), n, replace=False))
    dtype = np.dtype([("datetime", "<u8"), ("open", value_type), ("high", value_type),
                      ("low", value_type), ("close", value_type), ("volume", value_type),
                      ("total_turnover", value_type), ("limit_up", value_type)])
    bars = np.zeros(n, dtype=dtype)
    bars["datetime"] = [stamp(candidates[i]) for i in chosen]
    for name in dtype.names[1:]:
        if dtype[name].kind == "f":
            values = rng.normal(3000, 400, n)
            values[rng.random(n) < 0.03] = np.nan
        elif dtype[name].kind == "b":
            values = rng.random(n) < 0.4
        else:
            values = rng.integers(0, 120, n)
        bars[name] = values
    return bars


@pytest.mark.parametrize("value_type", RANDOM_TYPES)
def test_random_days_match_the_slow_reference(value_type):
    rng = np.random.default_rng(sum(map(ord, value_type)))
    for trial in range(25):
        bars = random_day(rng, value_type, night=trial % 2 == 0)
        r = int(rng.choice([1, 2, 3, 5, 15, 30, 60, 120]))
        include_last = bool(trial % 3)
        fields = [None, "high", ["volume", "low", "datetime"]][trial % 3]
        with np.errstate(over="ignore"):
            assert_same(_simple_resample_bars(bars, fields, r, include_last),
                        slow_aggregate(bars, slow_count_groups(len(bars), r, include_last), fields))
            assert_same(_resample_future_bars(bars, fields, r, include_last),
                        slow_aggregate(bars, slow_clock_groups(bars, r, include_last), fields))


def test_long_groups_sum_floats_as_numpy_does():
    # numpy sums each group pairwise; a plain running sum would differ in the last bits.
    rng = np.random.default_rng(3)
    bars = np.zeros(5000, dtype=[("volume", "<f8"), ("total_turnover", "<f4")])
    bars["volume"] = rng.normal(0, 1, 5000) * 10.0 ** rng.integers(-8, 8, 5000)
    bars["total_turnover"] = rng.normal(0, 1, 5000) * 10.0 ** rng.integers(-4, 4, 5000)
    for r in (7, 8, 9, 100, 129, 1000, 5000):
        result = _simple_resample_bars(bars, None, r)
        starts = np.arange(0, 5000, r)
        for name in ("volume", "total_turnover"):
            assert result[name].tobytes() == np.add.reduceat(bars[name], starts).tobytes()


# ---- layouts and rules seen anew at every call ----

def test_each_result_has_a_dtype_of_its_own():
    bars = make_bars(minutes("2024-01-02", "09:01", "09:06"))
    first = resample_bars(STOCK, bars, ["close", "volume"], 3)
    second = resample_bars(STOCK, bars, ["close", "volume"], 3)
    first.dtype.names = ("c", "v")
    assert second.dtype.names == ("close", "volume")
    assert resample_bars(STOCK, bars, ["close", "volume"], 3).dtype.names == ("close", "volume")


def test_renamed_input_fields_are_read_under_their_new_names():
    bars = make_bars(minutes("2024-01-02", "09:01", "09:06"))
    assert resample_bars(STOCK, bars, ["volume"], 3)["volume"].tolist() == [6.0, 15.0]
    bars.dtype.names = tuple({"volume": "close", "close": "volume"}.get(n, n) for n in bars.dtype.names)
    # "volume" now names the former closes, and sums them
    assert resample_bars(STOCK, bars, ["volume"], 3)["volume"].tolist() == [6.0, 15.0]
    assert resample_bars(STOCK, bars, None, 3)["close"].tolist() == [3.0, 6.0]


def test_object_fields_are_aggregated_by_numpy():
    bars = np.zeros(5, dtype=[("datetime", "<u8"), ("trading_date", "O"), ("open", "O"),
                              ("volume", "O")])
    days = [datetime.date(2024, 1, 2 + i) for i in range(5)]
    bars["trading_date"] = days
    bars["open"] = [10, 11, 12, 13, 14]
    bars["volume"] = [1, 2, 3, 4, 5]
    result = _simple_resample_bars(bars, None, 2)
    assert result["trading_date"].tolist() == [days[1], days[3], days[4]]
    assert result["open"].tolist() == [10, 12, 14]
    assert result["volume"].tolist() == [3, 7, 5]


def test_rules_are_read_at_every_call(monkeypatch):
    bars = make_bars(minutes("2024-01-02", "09:01", "09:06"),
                     np.dtype(STOCK_BAR.descr + [("prev_close", "<f8")]))
    monkeypatch.setitem(FIELD_AGG_FUNCTIONS, "prev_close", "first")
    monkeypatch.setitem(FIELD_AGG_FUNCTIONS, "high", np.fmin)  # any ufunc, through its reduceat
    result = resample_bars(STOCK, bars, ["prev_close", "high"], 3)
    assert result["prev_close"].tolist() == [1.0, 4.0]
    assert result["high"].tolist() == [np.fmin.reduce(bars["high"][:3]), np.fmin.reduce(bars["high"][3:])]
    monkeypatch.setitem(FIELD_AGG_FUNCTIONS, "high", "max")  # a text without reduceat
    with pytest.raises(AttributeError):
        resample_bars(STOCK, bars, ["prev_close", "high"], 3)

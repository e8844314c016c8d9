"""The minute-array kernels: minute offsets of datetime numbers across midnight, adjacent-repeat
removal, reading any stride in place, and the argument checks (a list is a TypeError, a wrong
element type or dimension a ValueError, never a silent conversion)."""

import datetime

import numpy as np
import pytest

from vantor_mod_orbisto_data.data_sources import fast_kernels
from vantor_mod_orbisto_data.data_sources.fast_kernels import to_minutes, unique_sorted


def dt_numbers(*stamps):
    """Datetime numbers of "YYYY-MM-DD HH:MM[:SS]" texts, as uint64."""
    out = []
    for stamp in stamps:
        fmt = "%Y-%m-%d %H:%M:%S" if stamp.count(":") == 2 else "%Y-%m-%d %H:%M"
        out.append(int(datetime.datetime.strptime(stamp, fmt).strftime("%Y%m%d%H%M%S")))
    return np.array(out, dtype=np.uint64)


def slow_minutes(values):
    """Minute offsets, one Python integer at a time."""
    def minute_of_day(v):
        t = int(v) % 1000000
        return t // 10000 * 60 + t % 10000 // 100

    if len(values) == 0:
        return []
    start = minute_of_day(values[0])
    return [(d + 1440 if d < 0 else d) for d in (minute_of_day(v) - start for v in values)]


@pytest.mark.parametrize("stamps, expected", [
    (["2024-01-02 09:01", "2024-01-02 09:02", "2024-01-02 09:30"], [0, 1, 29]),
    # night session: the offsets run on past midnight
    (["2024-01-02 21:01", "2024-01-02 23:59", "2024-01-03 00:00", "2024-01-03 01:00"],
     [0, 178, 179, 239]),
    # seconds take no part
    (["2024-01-02 09:01:30", "2024-01-02 09:02:59"], [0, 1]),
    # nor does the date; a time earlier in the day wraps once
    (["2024-01-02 09:01", "2024-03-07 09:01", "2024-01-02 09:00"], [0, 0, 1439]),
    (["2024-01-02 14:59"], [0]),
], ids=["day", "night", "seconds", "date-and-wrap", "single"])
def test_to_minutes_offsets(stamps, expected):
    result = to_minutes(dt_numbers(*stamps))
    assert result.dtype == np.int64
    assert result.tolist() == expected


def test_to_minutes_wraps_only_once():
    # Hour digits beyond 23 are not rejected; a difference below -1440 stays negative.
    values = np.array([20240102995900, 20240102000000, 20240102235900], dtype=np.uint64)
    assert to_minutes(values).tolist() == slow_minutes(values) == [0, -4559, -3120]


@pytest.mark.parametrize("first", [
    20240102095800,  # through 09:59 into the digits "09:60"
    20240102989700,  # minute digits 99, then a carry into the hour digits
    20240102999730,  # HHMMSS past 999999, into the date digits
    2 ** 64 - 250,   # the largest numbers, wrapping around 0
], ids=["hour", "minute-99", "day", "wrap"])
def test_to_minutes_through_every_carry_in_steps_of_one_minute(first):
    # Numbers one minute (100) apart, as consecutive minute bars mostly are, across each carry.
    values = np.array([(first + 100 * i) % 2 ** 64 for i in range(8)], dtype=np.uint64)
    assert to_minutes(values).tolist() == slow_minutes(values)
    assert to_minutes(values[::-1]).tolist() == slow_minutes(values[::-1])


@pytest.mark.parametrize("kernel, dtype", [(to_minutes, np.uint64), (unique_sorted, np.int64)])
def test_empty_input_gives_empty_int64(kernel, dtype):
    result = kernel(np.empty(0, dtype=dtype))
    assert result.dtype == np.int64 and result.shape == (0,)


def test_to_minutes_matches_slow_reference_on_random_days():
    rng = np.random.default_rng(7)
    for _ in range(50):
        n = int(rng.integers(1, 600))
        start = datetime.datetime(2024, 1, 2, int(rng.integers(0, 24)), int(rng.integers(0, 60)))
        steps = np.cumsum(rng.integers(0, 4, n)) * 60 + rng.integers(0, 60, n)
        values = dt_numbers(*[(start + datetime.timedelta(seconds=int(s))).strftime("%Y-%m-%d %H:%M:%S")
                              for s in steps])
        assert to_minutes(values).tolist() == slow_minutes(values)


BAR = np.dtype([("open", "<f8"), ("datetime", "<u8"), ("flag", "u1"), ("volume", "<i8")])
# A packed record of 25 bytes: every datetime after the first sits at an odd address.
PACKED_BAR = np.dtype({"names": ["flag", "datetime", "volume"], "formats": ["u1", "<u8", "<i8"],
                       "offsets": [0, 1, 9], "itemsize": 17})


@pytest.fixture(params=["record", "packed", "reversed", "every-other", "read-only"])
def datetime_view(request):
    """A strided view of a datetime field and its values as a contiguous copy."""
    stamps = ["2024-01-02 21:%02d" % m for m in range(1, 60, 3)] + ["2024-01-03 00:%02d" % m for m in range(0, 30, 7)]
    values = dt_numbers(*stamps)
    bars = np.zeros(len(values), dtype=PACKED_BAR if request.param == "packed" else BAR)
    bars["datetime"] = values
    view = bars["datetime"]
    if request.param == "reversed":
        view = view[::-1]
    elif request.param == "every-other":
        view = view[::2]
    elif request.param == "read-only":
        bars.flags.writeable = False
        view = bars["datetime"]
    return view, np.ascontiguousarray(view)


def test_to_minutes_reads_any_stride_in_place(datetime_view):
    view, copy = datetime_view
    before = view.copy()
    assert to_minutes(view).tolist() == to_minutes(copy).tolist() == slow_minutes(copy)
    assert np.array_equal(view, before)


def test_unique_sorted_reads_any_stride_in_place():
    bars = np.zeros(8, dtype=BAR)
    bars["volume"] = [1, 1, 2, 2, 3, 3, 3, 1]
    bars.flags.writeable = False
    assert unique_sorted(bars["volume"]).tolist() == [1, 2, 3, 1]
    assert unique_sorted(bars["volume"][::-1]).tolist() == [1, 3, 2, 1]
    assert unique_sorted(bars["volume"][::2]).tolist() == [1, 2, 3]


@pytest.mark.parametrize("values, expected", [
    ([1, 1, 2, 2, 2, 3], [1, 2, 3]),
    ([3, 1, 1, 3], [3, 1, 3]),  # only neighbours are compared
    ([5], [5]),
    ([7, 7, 7], [7]),
    ([-(2 ** 63), 2 ** 63 - 1, 2 ** 63 - 1, 0], [-(2 ** 63), 2 ** 63 - 1, 0]),
])
def test_unique_sorted(values, expected):
    array = np.array(values, dtype=np.int64)
    result = unique_sorted(array)
    assert result.dtype == np.int64
    assert result.tolist() == expected
    assert array.tolist() == values


def test_unique_sorted_returns_a_new_array_when_nothing_is_dropped():
    array = np.array([1, 2, 3], dtype=np.int64)
    result = unique_sorted(array)
    assert result.tolist() == [1, 2, 3]
    assert not np.shares_memory(result, array)
    result[0] = 99
    assert array[0] == 1


def test_unique_sorted_matches_slow_reference():
    rng = np.random.default_rng(11)
    for _ in range(100):
        values = rng.integers(0, 4, int(rng.integers(1, 50)))
        expected = [int(v) for i, v in enumerate(values) if i == len(values) - 1 or v != values[i + 1]]
        assert unique_sorted(values.astype(np.int64)).tolist() == expected


@pytest.mark.parametrize("kernel, arg, error, words", [
    (to_minutes, [20240102090100], TypeError, ["dt_array", "numpy.ndarray", "list"]),
    (to_minutes, (20240102090100,), TypeError, ["dt_array", "numpy.ndarray", "tuple"]),
    (to_minutes, np.uint64(20240102090100), TypeError, ["dt_array", "numpy.ndarray"]),
    (to_minutes, None, TypeError, []),
    (to_minutes, np.zeros((2, 2), np.uint64), ValueError, ["dimensions", "1", "2"]),
    (to_minutes, np.array(20240102090100, np.uint64), ValueError, ["dimensions", "1", "0"]),
    (to_minutes, np.zeros((0, 3), np.uint64), ValueError, ["dimensions"]),
    (to_minutes, np.zeros(3, np.int64), ValueError, ["uint64_t", "int64"]),
    (to_minutes, np.zeros(3, np.uint32), ValueError, ["uint64_t", "uint32"]),
    (to_minutes, np.zeros(3, np.float64), ValueError, ["uint64_t", "float64"]),
    (to_minutes, np.zeros(3, "datetime64[s]"), ValueError, ["uint64_t", "datetime64"]),
    (to_minutes, np.zeros(3, ">u8"), ValueError, ["uint64_t"]),
    (to_minutes, np.zeros(0, np.int64), ValueError, ["uint64_t"]),
    (unique_sorted, [1, 2], TypeError, ["array", "numpy.ndarray", "list"]),
    (unique_sorted, None, TypeError, []),
    (unique_sorted, np.zeros((1, 1), np.int64), ValueError, ["dimensions"]),
    (unique_sorted, np.zeros(3, np.uint64), ValueError, ["int64_t", "uint64"]),
    (unique_sorted, np.zeros(3, np.float64), ValueError, ["int64_t", "float64"]),
    (unique_sorted, np.zeros(3, ">i8"), ValueError, ["int64_t"]),
], ids=lambda v: type(v).__name__ if not isinstance(v, list) else "words")
def test_argument_checks(kernel, arg, error, words):
    with pytest.raises(error) as raised:
        kernel(arg)
    for word in words:
        assert word in str(raised.value)


@pytest.mark.parametrize("arg", [2**63, 2**64, 10**30, -2**64, float("nan"), float("inf"), "\ud800",
                                 b"\xff", object()],
                         ids=["2**63", "2**64", "10**30", "-2**64", "nan", "inf", "surrogate", "bytes",
                              "object"])
@pytest.mark.parametrize("kernel, param", [(to_minutes, "dt_array"), (unique_sorted, "array")])
def test_values_that_are_no_array_are_type_errors_naming_the_parameter(kernel, param, arg):
    with pytest.raises(TypeError, match=f"Argument '{param}' has incorrect type "
                                        r"\(expected numpy.ndarray, got \w+\)"):
        kernel(arg)


# The host's own texts for a call that does not fit the parameters, as for a Python function.
@pytest.mark.parametrize("call, message", [
    (lambda: to_minutes(), "to_minutes() missing 1 required positional argument: 'dt_array'"),
    (lambda: to_minutes(values=np.zeros(2, np.uint64)),
     "to_minutes() got an unexpected keyword argument 'values'"),
    (lambda: to_minutes(np.zeros(2, np.uint64), np.zeros(2, np.uint64)),
     "to_minutes() takes 1 positional argument but 2 were given"),
    (lambda: to_minutes(np.zeros(2, np.uint64), dt_array=np.zeros(2, np.uint64)),
     "to_minutes() got multiple values for argument 'dt_array'"),
    (lambda: unique_sorted(), "unique_sorted() missing 1 required positional argument: 'array'"),
    (lambda: unique_sorted(arr=np.zeros(2, np.int64)),
     "unique_sorted() got an unexpected keyword argument 'arr'"),
])
def test_wrong_calls_raise_the_hosts_own_messages(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_ndarray_subclass_is_accepted():
    class Stamps(np.ndarray):
        pass

    values = dt_numbers("2024-01-02 09:01", "2024-01-02 10:00").view(Stamps)
    assert to_minutes(values).tolist() == [0, 59]


@pytest.mark.parametrize("call", [
    lambda: to_minutes(dt_array=np.zeros(2, np.uint64)),
    lambda: unique_sorted(array=np.zeros(2, np.int64)),
])
def test_keyword_argument_by_its_name(call):
    assert call().tolist() in ([0, 0], [0])


@pytest.mark.parametrize("call", [
    lambda: to_minutes(values=np.zeros(2, np.uint64)),
    lambda: to_minutes(),
    lambda: to_minutes(np.zeros(2, np.uint64), np.zeros(2, np.uint64)),
    lambda: unique_sorted(arr=np.zeros(2, np.int64)),
])
def test_wrong_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_module_binds_numpy_as_np():
    assert fast_kernels.np is np

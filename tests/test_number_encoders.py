"""Date and time numbers: exact integer dates, float times that keep the part of a millisecond
(true division), one memo of 1024 entries per function, and the host's own argument errors."""

import datetime

import numpy as np
import pandas as pd
import pytest

from vantor_mod_orbisto_data.data_sources import local_stores
from vantor_mod_orbisto_data.data_sources.local_stores import date_to_number, time_to_number


@pytest.fixture(autouse=True)
def empty_memos():
    date_to_number.cache_clear()
    time_to_number.cache_clear()
    yield
    date_to_number.cache_clear()
    time_to_number.cache_clear()


@pytest.mark.parametrize("value, expected", [
    (datetime.date(2024, 1, 5), 20240105),
    (datetime.datetime(2024, 1, 5, 23, 59, 59), 20240105),
    (pd.Timestamp("2024-01-05 09:31:05.250400"), 20240105),
    (datetime.date(1000, 12, 31), 10001231),
])
def test_date_numbers(value, expected):
    number = date_to_number(value)
    assert number == expected and type(number) is int


@pytest.mark.parametrize("value, expected", [
    (datetime.time(0, 0), 0.0),
    (datetime.time(9, 30), 93000000.0),
    (datetime.time(14, 57), 145700000.0),
    (datetime.time(9, 31, 5, 250000), 93105250.0),
    (datetime.time(9, 31, 5, 250400), 93105250.4),
    (datetime.time(9, 31, 5, 9), 93105000.009),  # 9 µs: 9 / 1000, not 9 * 0.001
    (datetime.time(23, 59, 59, 999999), 235959999.999),
    (datetime.datetime(2024, 1, 5, 14, 59, 59, 999000), 145959999.0),
])
def test_time_numbers_divide_the_microseconds(value, expected):
    number = time_to_number(value)
    assert number == expected and type(number) is float


def test_the_fraction_is_a_true_division():
    # 9 * 0.001 is 0.009000000000000001 in floating point; 9 / 1000 is 0.009.
    assert time_to_number(datetime.time(0, 0, 0, 9)) == 9 / 1000
    assert time_to_number(datetime.time(0, 0, 0, 9)) != 9 * 0.001


class Parts:
    """Any object with the attributes; records the order they are read in."""

    def __init__(self, **values):
        self.__dict__["_values"] = values
        self.__dict__["reads"] = []

    def __getattr__(self, name):
        self.reads.append(name)
        return self._values[name]


def test_attributes_are_read_once_in_order_and_unchecked():
    day = Parts(year=np.int64(99999), month=13, day=40)
    assert date_to_number(day) == 999991340 and type(date_to_number(day)) is int
    assert day.reads == ["year", "month", "day"]
    clock = Parts(hour=25, minute=61, second=np.int32(61), microsecond=np.int64(1500))
    assert time_to_number(clock) == 25 * 10 ** 7 + 61 * 10 ** 5 + 61 * 1000 + 1.5
    assert type(time_to_number(clock)) is float
    assert clock.reads == ["hour", "minute", "second", "microsecond"]


def test_memo_answers_without_reading_again_and_evicts_the_oldest():
    first = Parts(year=2024, month=1, day=5)
    assert date_to_number(first) == 20240105
    assert date_to_number(first) == 20240105
    assert first.reads == ["year", "month", "day"]  # the second answer came from the memo
    clock = datetime.time(9, 31, 5, 250400)
    assert time_to_number(clock) is time_to_number(datetime.time(9, 31, 5, 250400))
    for i in range(1024):
        date_to_number(datetime.date(2000, 1, 1) + datetime.timedelta(days=i))
    assert date_to_number.cache_info().currsize == 1024
    assert date_to_number(first) == 20240105  # dropped, so computed again, same answer
    assert first.reads == ["year", "month", "day"] * 2
    assert date_to_number.cache_info().currsize == 1024


def test_keyword_argument_and_argument_errors():
    assert date_to_number(dt=datetime.date(2024, 1, 5)) == 20240105
    assert time_to_number(dt=datetime.time(9, 30)) == 93000000.0
    for function in (date_to_number, time_to_number):
        with pytest.raises(TypeError):
            function()
        with pytest.raises(TypeError):
            function(datetime.datetime(2024, 1, 5), datetime.datetime(2024, 1, 5))
    with pytest.raises(AttributeError):
        date_to_number(datetime.time(9, 30))
    with pytest.raises(AttributeError):
        time_to_number(datetime.date(2024, 1, 5))
    assert date_to_number.cache_info().currsize == 1  # only the keyword call is remembered


def test_functions_are_the_module_s_memoised_wrappers():
    assert local_stores.date_to_number.__name__ == "date_to_number"
    assert local_stores.time_to_number.cache_info().maxsize == 1024

"""The check shared by the tables of absurd inputs: a call fails with exactly the error Python
itself raises, and no text of a C++ converter reaches the caller."""

import pytest

# What pybind11 and the host's C layer say when a conversion or a call's bookkeeping fails,
# and what the package's last-resort net says. pybind11 names itself in many of its messages
# (its base type "pybind11_object", its "pybind11::" errors), and C++ names its own types.
CONVERTER_TEXTS = ("pybind11", "Unable to cast", "Unable to convert", "cannot be converted",
                   "incompatible function arguments", "incompatible constructor arguments",
                   "Invoked with:", "No constructor defined", "must be called when overriding __init__",
                   "C++ type", "std::", "returned a result with an exception set")


def assert_python_error(error, expected):
    assert type(error) is expected, repr(error)
    assert not any(text in str(error) for text in CONVERTER_TEXTS), repr(error)


def assert_raises_python_error(expected, call):
    with pytest.raises(BaseException) as raised:
        call()
    assert_python_error(raised.value, expected)

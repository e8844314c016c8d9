"""Argument rules of the strategy API.

``verify_that("name")`` starts a rule about the parameter ``name``; chained checks are made in
the order written. ``apply_rules(*rules)`` wraps an API function so that the rules run on the
bound arguments (defaults included) before the body; a broken rule raises
``InvalidArgument`` and the body is not called.
"""

import datetime
import functools
import inspect

from vantor.utils.exception import InvalidArgument


def _is_valid_date(value):
    if isinstance(value, (datetime.date, datetime.datetime)):
        return True
    if hasattr(value, "to_pydatetime"):
        return True
    if isinstance(value, int) and not isinstance(value, bool):
        value = str(value)
    if isinstance(value, str):
        from vantor.utils.datetime_func import to_date

        try:
            to_date(value)
            return True
        except (ValueError, TypeError, OverflowError):
            return False
    return False


class ArgumentChecker:
    def __init__(self, arg_name):
        self.arg_name = arg_name
        self._checks = []

    def _fail(self, func_name, value, what):
        raise InvalidArgument(
            "function {}: invalid {} argument, {}, got {!r} (type: {})".format(
                func_name, self.arg_name, what, value, type(value).__name__))

    def is_instance_of(self, types):
        def check(func_name, value):
            if not isinstance(value, types):
                self._fail(func_name, value, "expect a value of type {}".format(types))
        self._checks.append(check)
        return self

    def is_valid_date(self, ignore_none=True):
        def check(func_name, value):
            if value is None and ignore_none:
                return
            if not _is_valid_date(value):
                self._fail(func_name, value, "expect a valid date")
        self._checks.append(check)
        return self

    def are_valid_fields(self, valid_fields, ignore_none=True):
        def check(func_name, value):
            if value is None and ignore_none:
                return
            if isinstance(value, str):
                if value not in valid_fields:
                    self._fail(func_name, value, "expect one of {}".format(valid_fields))
                return
            if isinstance(value, list):
                bad = [v for v in value if v not in valid_fields]
                if bad:
                    self._fail(func_name, value, "unknown fields {}".format(bad))
                return
            self._fail(func_name, value, "expect a field name or a list of them")
        self._checks.append(check)
        return self

    def is_in(self, values, ignore_none=True):
        def check(func_name, value):
            if value is None and ignore_none:
                return
            if value not in values:
                self._fail(func_name, value, "expect one of {}".format(values))
        self._checks.append(check)
        return self

    def is_number(self):
        def check(func_name, value):
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                self._fail(func_name, value, "expect a number")
        self._checks.append(check)
        return self

    def verify(self, func_name, value):
        for check in self._checks:
            check(func_name, value)


def verify_that(arg_name):
    return ArgumentChecker(arg_name)


def apply_rules(*rules):
    def decorator(func):
        signature = inspect.signature(func)

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            bound = signature.bind(*args, **kwargs)
            bound.apply_defaults()
            for rule in rules:
                rule.verify(func.__name__, bound.arguments.get(rule.arg_name))
            return func(*args, **kwargs)

        return wrapper

    return decorator

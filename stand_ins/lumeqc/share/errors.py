"""Errors of the stand-in client."""


class LumeqcError(Exception):
    pass


class PermissionDenied(LumeqcError):
    """The service refused the request to this account."""

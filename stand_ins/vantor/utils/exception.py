"""Errors the engine raises at strategies."""


class InvalidArgument(ValueError):
    """An API argument broke one of the API's rules."""


class PhaseError(RuntimeError):
    """An API was called in an execution phase that does not allow it."""

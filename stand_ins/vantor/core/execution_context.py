"""The strategy's current execution phase and the guard of phase-restricted APIs."""

import functools

from vantor.const import EXECUTION_PHASE
from vantor.utils.exception import PhaseError


class ExecutionContext:
    """Used as a context manager, ``with ExecutionContext(EXECUTION_PHASE.ON_BAR): ...``
    sets the phase for the block and restores the previous one afterwards."""

    _stack = [EXECUTION_PHASE.GLOBAL]

    def __init__(self, phase):
        self.phase_value = phase

    def __enter__(self):
        ExecutionContext._stack.append(self.phase_value)
        return self

    def __exit__(self, exc_type, exc, tb):
        ExecutionContext._stack.pop()
        return False

    @classmethod
    def phase(cls):
        return cls._stack[-1]

    @classmethod
    def reset(cls):
        cls._stack[:] = [EXECUTION_PHASE.GLOBAL]

    @staticmethod
    def enforce_phase(*phases):
        """Decorator: the call is refused with ``PhaseError`` outside ``phases``."""
        allowed = frozenset(phases)

        def decorator(func):
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                phase = ExecutionContext.phase()
                if phase not in allowed:
                    raise PhaseError(
                        "You cannot call {} in {}".format(func.__name__, phase.value))
                return func(*args, **kwargs)

            return wrapper

        return decorator

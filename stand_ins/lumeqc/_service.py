"""Recording and answering of the stand-in client's calls."""

import functools
import inspect

from lumeqc import testing


def service(name):
    """Wrap a client function: record the call, then answer it by the rules of
    ``lumeqc.testing`` (error, handler, fixed answer, then the function's own body)."""

    def decorator(func):
        signature = inspect.signature(func)

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            testing.calls.append(testing.Call(name, tuple(args), dict(kwargs)))
            try:
                leading = _leading(signature.bind(*args, **kwargs))
            except TypeError:
                leading = tuple(args)
            return answer(name, leading, args, kwargs, lambda: func(*args, **kwargs))

        wrapper.service_name = name
        return wrapper

    return decorator


def _leading(bound):
    """The call's arguments in parameter order, a ``*args`` parameter spread out."""
    values = []
    for name, value in bound.arguments.items():
        kind = bound.signature.parameters[name].kind
        if kind is inspect.Parameter.VAR_POSITIONAL:
            values.extend(value)
        elif kind is not inspect.Parameter.VAR_KEYWORD:
            values.append(value)
    return tuple(values)


def answer(name, leading, args, kwargs, compute):
    state = testing.state
    for err_name, key, exc in reversed(state.errors):
        if err_name == name and testing._matches(key, leading):
            raise exc
    handler = state.handlers.get(name)
    if handler is not None:
        return handler(*args, **kwargs)
    for ans_name, key, value in reversed(state.answers):
        if ans_name == name and testing._matches(key, leading):
            return value
    return compute()

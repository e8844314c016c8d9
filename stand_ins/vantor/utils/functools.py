"""Memoisation with a least-recently-used table.

Unlike the standard library's, every table entry keeps the object the call returned (None
included) and a hit hands back that very object; a call that raises stores nothing. The key
holds every argument, so a method's table is keyed by its object too and is shared by every
instance of the class.
"""

import collections
import functools

CacheInfo = collections.namedtuple("CacheInfo", ["hits", "misses", "maxsize", "currsize"])

_MISSING = object()
_KWARGS_MARK = object()


def _make_key(args, kwargs):
    if not kwargs:
        return args
    # Keywords are keyed by name, whatever order the caller wrote them in.
    return args + (_KWARGS_MARK,) + tuple(sorted(kwargs.items()))


def lru_cache(maxsize=128):
    """Decorator factory: ``@lru_cache(512)`` keeps the 512 most recently used results,
    ``@lru_cache(None)`` keeps every result. ``@lru_cache`` without a call means 128."""
    if callable(maxsize):
        return lru_cache(128)(maxsize)
    if maxsize is not None and maxsize < 0:
        maxsize = 0

    def decorator(func):
        table = collections.OrderedDict()
        stats = {"hits": 0, "misses": 0}

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            key = _make_key(args, kwargs)
            value = table.get(key, _MISSING)
            if value is not _MISSING:
                table.move_to_end(key)
                stats["hits"] += 1
                return value
            stats["misses"] += 1
            value = func(*args, **kwargs)
            if maxsize == 0:
                return value
            table[key] = value
            table.move_to_end(key)
            if maxsize is not None:
                while len(table) > maxsize:
                    table.popitem(last=False)
            return value

        def cache_clear():
            table.clear()
            stats["hits"] = stats["misses"] = 0

        def cache_info():
            return CacheInfo(stats["hits"], stats["misses"], maxsize, len(table))

        wrapper.cache_clear = cache_clear
        wrapper.cache_info = cache_info
        return wrapper

    return decorator

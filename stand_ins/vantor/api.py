"""The strategy API: objects published by the engine and its plug-ins, by name.

``register_api(name, obj)`` publishes; ``registered()`` lists what was published, in order,
as ``(name, obj)`` pairs (a name published twice appears twice; the last one wins in
``get``). Published objects are also readable as attributes of this module.
"""

_registry = []


def register_api(name, obj):
    _registry.append((name, obj))
    return obj


def export_as_api(obj, name=None):
    """Publish a function or class under its own name and return it unchanged."""
    register_api(name or obj.__name__, obj)
    return obj


def registered():
    return list(_registry)


def get(name, default=None):
    for registered_name, obj in reversed(_registry):
        if registered_name == name:
            return obj
    return default


def reset():
    _registry.clear()


def __getattr__(name):
    for registered_name, obj in reversed(_registry):
        if registered_name == name:
            return obj
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))

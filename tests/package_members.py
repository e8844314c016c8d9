"""The package's classes, their methods and its module functions, found by walking the installed
package: the tables that the sweeps over every member share."""

import importlib
import inspect
import logging
import pkgutil
from importlib.machinery import EXTENSION_SUFFIXES

import vantor_mod_orbisto_data

PKG = "vantor_mod_orbisto_data"
NOWHERE = "redis://127.0.0.1:1/0"  # never reached: a feed connects at its first command


def extension_modules():
    for info in pkgutil.walk_packages(vantor_mod_orbisto_data.__path__, PKG + "."):
        module = importlib.import_module(info.name)
        if module.__file__.endswith(tuple(EXTENSION_SUFFIXES)):
            yield module


def extension_classes():
    """Every class that an extension module of the package defines."""
    for module in extension_modules():
        for value in vars(module).values():
            if isinstance(value, type) and value.__module__ == module.__name__:
                yield module.__name__[len(PKG) + 1:], value


def routines():
    for module, owner in extension_classes():
        for name, raw in vars(owner).items():
            # pybind11's own hook on the classes it makes is none of the package's methods
            if (inspect.isroutine(raw) or isinstance(raw, (staticmethod, classmethod))) \
                    and name != "_pybind11_conduit_v1_":
                yield module, owner, name


def module_functions():
    """Every function that an extension module of the package defines (memoised ones too)."""
    for module in extension_modules():
        for name, value in vars(module).items():
            if (callable(value) and not isinstance(value, type)
                    and getattr(value, "__module__", None) == module.__name__):
                yield module.__name__[len(PKG) + 1:], name, value


def is_immutable(cls):
    """Whether the class refuses to have its attributes set or deleted, as the host's C types."""
    return bool(cls.__flags__ & (1 << 8))  # Py_TPFLAGS_IMMUTABLETYPE


def is_instance_method(owner, name):
    return not isinstance(inspect.getattr_static(owner, name), (staticmethod, classmethod))


def bound_to(owner, name, instance):
    """The member as read from `instance`, without building one."""
    return inspect.getattr_static(owner, name).__get__(instance, owner)


def instance_of(owner, make_env):
    """An instance of a class, made without running its constructor; the iterators, whose types
    make none themselves, from their makers (they run nothing before their first pull)."""
    if owner.__name__ == "_InstrumentIterator":
        from vantor_mod_orbisto_data.data_sources.service_source import ServiceSource

        return ServiceSource.get_instruments(object.__new__(ServiceSource))
    if owner.__name__ == "_EventStream":
        make_env()
        feed_class = vars(importlib.import_module(owner.__module__))[
            "BarFeed" if owner.__module__.endswith(".bar_feed") else "TickFeed"]
        return feed_class(NOWHERE, logging.getLogger(__name__)).events(None, None, "1m")
    return object.__new__(owner)

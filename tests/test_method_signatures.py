"""The methods of the package's classes read and behave as methods written in Python:
inspect.signature answers for every method, static method, memoised method and constructor (on
the class and bound to an instance), help() lists them with their parameters and docs, and a call
whose arguments do not fit raises Python's own TypeError for it."""

import importlib
import inspect
import pkgutil
import pydoc
from importlib.machinery import EXTENSION_SUFFIXES

import pytest

import vantor_mod_orbisto_data

PKG = "vantor_mod_orbisto_data"

# module (below the package), class, member, its signature as read on the class
SIGNATURES = [
    ("mod", "OrbistoDataMod", "__init__", "(self, /)"),
    ("mod", "OrbistoDataMod", "start_up", "(self, env, mod_config)"),
    ("mod", "OrbistoDataMod", "tear_down", "(self, success, exception=None)"),
    ("redis_quotes", "Redis", "execute_command", "(self, /, *args, **kwargs)"),
    ("redis_quotes", "RedisQuotes", "__init__", "(self, redis_url)"),
    ("redis_quotes", "RedisQuotes", "history", "(self, order_book_id, bar_count)"),
    ("bar_feed", "BarFeed", "__init__", "(self, redis_url, logger)"),
    ("bar_feed", "BarFeed", "get_state", "(self, /)"),
    ("bar_feed", "BarFeed", "_gen_trading_period", "(self, /, *args)"),
    ("bar_feed", "BarFeed", "_is_valid_event", "(e)"),
    ("bar_feed", "BarFeed", "events", "(self, start_date, end_date, frequency)"),
    ("tick_feed", "TickFeed", "__init__", "(self, bar_redis_url, logger)"),
    ("tick_feed", "TickFeed", "_convert_tick_datetime", "(date, time)"),
    ("minute_board", "MinuteBoard", "__init__", "(self, /)"),
    ("minute_board", "MinuteBoard", "get_last_price", "(self, order_book_id)"),
    ("snapshot_board", "SnapshotBoard", "__init__", "(self, env)"),
    ("snapshot_board", "SnapshotBoard", "get_a1", "(self, order_book_id)"),
    ("tick_quote_board", "TickQuoteBoard", "get_last_price", "(self, /, order_book_id)"),
    ("tick_order_gate", "TickOrderGate", "__init__", "(self, env)"),
    ("data_sources.service_source", "ServiceSource", "__init__", "(self, /)"),
    ("data_sources.service_source", "ServiceSource", "get_instruments", "(self, id_or_syms=None, types=None)"),
    ("data_sources.service_source", "ServiceSource", "_ndarray_from_df", "(df, fields)"),
    ("data_sources.service_source", "ServiceSource", "_get_future_info", "(self, instrument, hedge_type)"),
    ("data_sources.live_sim_source", "LiveSimSource", "__init__", "(self, redis_quotes, future_info)"),
    ("data_sources.live_sim_source", "LiveSimSource", "get_bar", "(self, instrument, dt, frequency='1d')"),
    ("data_sources.live_sim_source", "LiveSimSource", "history_bars",
     "(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, include_now=False, "
     "adjust_type='pre', adjust_orig=None)"),
    ("data_sources.live_sim_source", "LiveSimSource", "_dominant_future", "(self, underlying_symbol, date)"),
    ("data_sources.live_sim_source", "LiveSimSource", "_get_item", "(obj, key, default)"),
    ("data_sources.local_stores", "AbstractMinBarStore", "get_minute_bar", "(self, order_book_id, date, fields)"),
    ("data_sources.local_stores", "H5MinBarStore", "_get_index", "(self, order_book_id)"),
    ("data_sources.local_stores", "H5MinBarStore", "get_empty", "(self, fields, instrument_type)"),
    ("data_sources.local_stores", "H5TicksLoader", "__init__", "(self, h5_tick_path)"),
    ("data_sources.local_stores", "H5TicksLoader", "get_ticks_by_date", "(self, order_book_id, date)"),
    ("data_sources.local_stores", "LumeqTicksLoader", "get_ticks_by_api", "(self, order_book_id, date)"),
    ("data_sources.local_stores", "AlgoStore", "__init__", "(self, path, min_path, lock_timeout=300.0)"),
    ("data_sources.local_stores", "AlgoStore", "_append", "(origin, new)"),
    ("data_sources.local_stores", "AlgoStore", "get_bars", "(self, instrument, start_min, end_min)"),
    ("data_sources.local_stores", "OpenAuctionVolumeStore", "__init__", "(self, auto_update_bundle_path, end_date)"),
    ("data_sources.local_stores", "FuturesTradingParametersStore", "get_futures_trading_parameters",
     "(self, instrument, dt)"),
    ("data_sources.local_stores", "FuturesTradingParametersStore", "get_trading_parameters",
     "(self, order_book_id, start_date, end_date, fields=None)"),
    ("data_sources.local_stores", "FuturesTradingParametersStore", "_to_namedtuple", "(arr)"),
]

# Methods a module writes as its own C-level method descriptors rather than through the class
# layer, without a text signature.
OWN_METHODS_WITHOUT_SIGNATURE = {("data_sources.deferred_tick", "DeferredTick", "__init__")}


def member_of(module, cls, name):
    return getattr(getattr(importlib.import_module(f"{PKG}.{module}"), cls), name)


def is_static(module, cls, name):
    owner = getattr(importlib.import_module(f"{PKG}.{module}"), cls)
    return isinstance(inspect.getattr_static(owner, name), staticmethod)


def bound_to(owner, name, instance):
    """The member as read from `instance`, without building one."""
    return inspect.getattr_static(owner, name).__get__(instance, owner)


@pytest.mark.parametrize("module, cls, name, expected", SIGNATURES,
                         ids=[f"{c}.{n}" for _, c, n, _ in SIGNATURES])
def test_signature_on_the_class_and_bound(module, cls, name, expected):
    assert str(inspect.signature(member_of(module, cls, name))) == expected
    owner = getattr(importlib.import_module(f"{PKG}.{module}"), cls)
    bound = inspect.signature(bound_to(owner, name, object.__new__(owner)))
    parameters = list(inspect.signature(member_of(module, cls, name)).parameters.values())
    if not is_static(module, cls, name):
        parameters = parameters[1:]  # self is bound
    assert list(bound.parameters.values()) == parameters


@pytest.mark.parametrize("module, cls, expected", [
    ("tick_order_gate", "TickOrderGate", "(env)"),
    ("minute_board", "MinuteBoard", "()"),
    ("data_sources.local_stores", "AlgoStore", "(path, min_path, lock_timeout=300.0)"),
])
def test_the_class_reads_its_constructor(module, cls, expected):
    assert str(inspect.signature(getattr(importlib.import_module(f"{PKG}.{module}"), cls))) == expected


def test_a_default_without_literal_text_is_the_object_itself():
    from vantor_mod_orbisto_data.data_sources.local_stores import H5MinBarStore

    parameters = inspect.signature(H5MinBarStore).parameters
    assert list(parameters) == ["directory", "dtypes_map"]
    assert sorted(parameters["dtypes_map"].default) == ["CS", "ETF", "Future", "INDX", "LOF"]


def extension_classes():
    """Every class that an extension module of the package defines, other than the iterator
    types pybind11 builds itself."""
    for info in pkgutil.walk_packages(vantor_mod_orbisto_data.__path__, PKG + "."):
        module = importlib.import_module(info.name)
        if not module.__file__.endswith(tuple(EXTENSION_SUFFIXES)):
            continue
        for value in vars(module).values():
            if (isinstance(value, type) and value.__module__ == module.__name__
                    and type(value).__name__ != "pybind11_type"):
                yield module.__name__[len(PKG) + 1:], value


def routines():
    for module, owner in extension_classes():
        for name, raw in vars(owner).items():
            if inspect.isroutine(raw) or isinstance(raw, (staticmethod, classmethod)):
                yield module, owner, name


ROUTINES = list(routines())


def test_the_sweep_covers_every_kind_of_member():
    kinds = {type(inspect.getattr_static(owner, name)).__name__ for _, owner, name in ROUTINES}
    assert {"method", "staticmethod", "function"} <= kinds  # layer methods, static, memoised
    assert {owner.__name__ for _, owner, _ in ROUTINES} >= {c for _, c, _, _ in SIGNATURES}


@pytest.mark.parametrize("module, owner, name", ROUTINES, ids=[f"{o.__name__}.{n}" for _, o, n in ROUTINES])
def test_every_method_of_every_class_has_a_signature(module, owner, name):
    if (module, owner.__name__, name) in OWN_METHODS_WITHOUT_SIGNATURE:
        pytest.skip("a method the module writes itself")
    on_class = inspect.signature(getattr(owner, name))
    bound = inspect.signature(bound_to(owner, name, object.__new__(owner)))
    assert len(bound.parameters) in (len(on_class.parameters), len(on_class.parameters) - 1)


@pytest.mark.parametrize("module, owner", list(extension_classes()),
                         ids=[o.__name__ for _, o in extension_classes()])
def test_abstract_methods_are_settled(module, owner):
    assert not getattr(owner, "__abstractmethods__", frozenset())


def test_a_method_binds_as_a_python_method(make_env):
    from vantor_mod_orbisto_data.tick_order_gate import TickOrderGate

    gate = TickOrderGate(make_env())
    bound = gate.validate_cancellation
    assert bound.__self__ is gate and bound.__func__ is TickOrderGate.validate_cancellation
    assert bound == gate.validate_cancellation
    assert TickOrderGate.validate_cancellation.__get__(None, TickOrderGate) is TickOrderGate.validate_cancellation


@pytest.mark.parametrize("module, cls, name, text", [
    ("mod", "OrbistoDataMod", "start_up", None),
    ("data_sources.service_source", "ServiceSource", "get_share_transformation",
     "Fetches the share-conversion information of an instrument (its successor and the conversion "
     "ratio); None when the data-service client does not offer the call."),
])
def test_names_and_docs(module, cls, name, text):
    member = member_of(module, cls, name)
    assert (member.__name__, member.__qualname__, member.__module__, member.__doc__) == \
        (name, f"{cls}.{name}", f"{PKG}.{module}", text)


def test_help_lists_the_methods_with_their_parameters_and_docs():
    from vantor_mod_orbisto_data.data_sources.service_source import ServiceSource

    text = pydoc.render_doc(ServiceSource, renderer=pydoc.plaintext)
    methods = text[text.index("Methods defined here:"):]
    assert "get_yield_curve(self, start_date, end_date, tenor=None)" in methods
    assert "get_share_transformation(self, order_book_id)\n |      Fetches the share-conversion" in methods
    assert "pybind11" not in text
    assert "_ndarray_from_df(df, fields)" in pydoc.render_doc(ServiceSource._ndarray_from_df, renderer=pydoc.plaintext)


def test_calls_by_keyword(tmp_path):
    from vantor_mod_orbisto_data.data_sources.live_sim_source import LiveSimSource
    from vantor_mod_orbisto_data.data_sources.local_stores import H5MinBarStore
    from vantor_mod_orbisto_data.mod import OrbistoDataMod

    mod = OrbistoDataMod()
    assert mod.tear_down(success=True, exception=None) is None
    assert OrbistoDataMod.tear_down(self=mod, success=False) is None
    assert LiveSimSource._get_item(obj={"a": 1}, key="a", default=0) == 1
    (tmp_path / "000001.XSHE.h5").touch()
    store = H5MinBarStore(directory=str(tmp_path))
    # memoised: the same entry whether the argument comes by position or by keyword
    path = store._get_h5_file_path(order_book_id="000001.XSHE")
    assert path == str(tmp_path / "000001.XSHE.h5")
    assert store._get_h5_file_path(order_book_id="000001.XSHE") is path


def gate(make_env):
    from vantor_mod_orbisto_data.tick_order_gate import TickOrderGate

    return TickOrderGate(make_env())


# a call of a wrong shape -> Python's own TypeError for it
ARGUMENT_ERRORS = [
    ("mod", lambda m: m.OrbistoDataMod.tear_down(),
     "OrbistoDataMod.tear_down() missing 2 required positional arguments: 'self' and 'success'"),
    ("mod", lambda m: m.OrbistoDataMod().tear_down(True, None, 1),
     "OrbistoDataMod.tear_down() takes from 2 to 3 positional arguments but 4 were given"),
    ("mod", lambda m: m.OrbistoDataMod().tear_down(True, error=None),
     "OrbistoDataMod.tear_down() got an unexpected keyword argument 'error'"),
    ("mod", lambda m: m.OrbistoDataMod().tear_down(True, success=False),
     "OrbistoDataMod.tear_down() got multiple values for argument 'success'"),
    ("mod", lambda m: m.OrbistoDataMod(1),
     "OrbistoDataMod.__init__() takes 1 positional argument but 2 were given"),
    ("mod", lambda m: m.OrbistoDataMod.__init__(self=m.OrbistoDataMod()),
     "OrbistoDataMod.__init__() got some positional-only arguments passed as keyword arguments: 'self'"),
    ("redis_quotes", lambda m: m.RedisQuotes(),
     "RedisQuotes.__init__() missing 1 required positional argument: 'redis_url'"),
    ("data_sources.live_sim_source", lambda m: m.LiveSimSource._convert_tick_datetime(20261217),
     "LiveSimSource._convert_tick_datetime() missing 1 required positional argument: 'time'"),
    ("data_sources.local_stores", lambda m: m.AlgoStore.get_bars(None),
     "AlgoStore.get_bars() missing 3 required positional arguments: 'instrument', 'start_min', and 'end_min'"),
]


@pytest.mark.parametrize("module, call, message", ARGUMENT_ERRORS, ids=[e[2].split("(")[0] + str(i)
                                                                       for i, e in enumerate(ARGUMENT_ERRORS)])
def test_a_call_that_does_not_fit_raises_pythons_own_error(module, call, message):
    with pytest.raises(TypeError) as raised:
        call(importlib.import_module(f"{PKG}.{module}"))
    assert str(raised.value) == message
    assert raised.value.__cause__ is None and raised.value.__context__ is None


def test_a_type_error_of_the_body_is_left_alone():
    from vantor_mod_orbisto_data.data_sources.live_sim_source import LiveSimSource

    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        LiveSimSource._get_item({}, [], None)

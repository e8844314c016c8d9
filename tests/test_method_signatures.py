"""The methods of the package's classes and the functions of its modules read and behave as
functions written in Python, whichever way they are built (over pybind11 or on the fast call
path): inspect.signature answers for every method, static method, memoised method, constructor
and module function (on the class and bound to an instance), help() lists them with their
parameters and docs, and a call whose arguments do not fit raises Python's own TypeError for it.
The event streams' methods read as a generator's."""

import importlib
import inspect
import pydoc
import types

import pytest

import package_members
from package_members import PKG, bound_to, extension_classes, module_functions, routines

# module (below the package), class, member, its signature as read on the class
SIGNATURES = [
    ("mod", "OrbistoDataMod", "__init__", "(self, /)"),
    ("mod", "OrbistoDataMod", "start_up", "(self, env, mod_config)"),
    ("mod", "OrbistoDataMod", "tear_down", "(self, success, exception=None)"),
    ("redis_quotes", "Redis", "execute_command", "(self, /, *args, **options)"),
    ("redis_quotes", "RedisQuotes", "__init__", "(self, redis_url)"),
    ("redis_quotes", "RedisQuotes", "get_current_bar", "(self, order_book_id)"),
    ("redis_quotes", "RedisQuotes", "get_settle_price", "(self, order_book_id)"),
    ("redis_quotes", "RedisQuotes", "history", "(self, order_book_id, bar_count)"),
    ("redis_quotes", "RedisQuotes", "get_snapshot", "(self, order_book_id)"),
    ("redis_quotes", "RedisQuotes", "history_ticks", "(self, order_book_id, count)"),
    ("bar_feed", "BarFeed", "__init__", "(self, redis_url, logger)"),
    ("bar_feed", "BarFeed", "get_state", "(self, /)"),
    ("bar_feed", "BarFeed", "_gen_trading_period", "(self, /, *args)"),
    ("bar_feed", "BarFeed", "_is_valid_event", "(e)"),
    ("bar_feed", "BarFeed", "events", "(self, start_date, end_date, frequency)"),
    ("tick_feed", "TickFeed", "__init__", "(self, bar_redis_url, logger)"),
    ("tick_feed", "TickFeed", "_convert_tick_datetime", "(date, time)"),
    ("minute_board", "MinuteBoard", "__init__", "(self, /)"),
    ("minute_board", "MinuteBoard", "_change_get_last_price", "(self, event)"),
    ("minute_board", "MinuteBoard", "get_last_price", "(self, order_book_id)"),
    ("minute_board", "MinuteBoard", "get_last_price_from_day_bar", "(self, order_book_id)"),
    ("snapshot_board", "SnapshotBoard", "__init__", "(self, env)"),
    ("snapshot_board", "SnapshotBoard", "get_last_price", "(self, order_book_id)"),
    ("snapshot_board", "SnapshotBoard", "get_a1", "(self, order_book_id)"),
    ("snapshot_board", "SnapshotBoard", "get_b1", "(self, order_book_id)"),
    ("snapshot_board", "SnapshotBoard", "get_limit_down", "(self, order_book_id)"),
    ("snapshot_board", "SnapshotBoard", "get_limit_up", "(self, order_book_id)"),
    ("tick_quote_board", "TickQuoteBoard", "__init__", "(self, redis_quotes)"),
    ("tick_quote_board", "TickQuoteBoard", "_on_tick", "(self, event)"),
    ("tick_quote_board", "TickQuoteBoard", "_get_last", "(self, order_book_id)"),
    ("tick_quote_board", "TickQuoteBoard", "get_last_price", "(self, order_book_id)"),
    ("tick_quote_board", "TickQuoteBoard", "get_limit_up", "(self, order_book_id)"),
    ("tick_quote_board", "TickQuoteBoard", "get_limit_down", "(self, order_book_id)"),
    ("tick_quote_board", "TickQuoteBoard", "get_a1", "(self, order_book_id)"),
    ("tick_quote_board", "TickQuoteBoard", "get_b1", "(self, order_book_id)"),
    ("tick_order_gate", "TickOrderGate", "__init__", "(self, env)"),
    ("data_sources.deferred_tick", "DeferredTick", "__init__", "(self, instrument, raw_tick, trading_date)"),
    ("data_sources.service_source", "ServiceSource", "__init__", "(self, /)"),
    ("data_sources.service_source", "ServiceSource", "get_instruments", "(self, id_or_syms=None, types=None)"),
    ("data_sources.service_source", "ServiceSource", "_ndarray_from_df", "(df, fields)"),
    ("data_sources.service_source", "ServiceSource", "_get_future_info", "(self, instrument, hedge_type)"),
    ("data_sources.service_source", "ServiceSource", "history_bars",
     "(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, include_now=False, "
     "adjust_type='pre', adjust_orig=None)"),
    ("data_sources.service_source", "_InstrumentIterator", "__iter__", "(self, /)"),
    ("data_sources.service_source", "_InstrumentIterator", "__next__", "(self, /)"),
    ("data_sources.live_sim_source", "LiveSimSource", "__init__", "(self, redis_quotes, future_info)"),
    ("data_sources.live_sim_source", "LiveSimSource", "get_bar", "(self, instrument, dt, frequency='1d')"),
    ("data_sources.live_sim_source", "LiveSimSource", "history_bars",
     "(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, include_now=False, "
     "adjust_type='pre', adjust_orig=None)"),
    ("data_sources.live_sim_source", "LiveSimSource", "_dominant_future", "(self, underlying_symbol, date)"),
    ("data_sources.live_sim_source", "LiveSimSource", "_get_item", "(obj, key, default)"),
    ("data_sources.local_stores", "AbstractMinBarStore", "get_minute_bar", "(self, order_book_id, date, fields)"),
    ("data_sources.local_stores", "H5MinBarStore", "_get_index", "(self, order_book_id)"),
    ("data_sources.local_stores", "H5MinBarStore", "get_minute_bars",
     "(self, order_book_id, start_date, end_date, fields)"),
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
] + [
    # A generator's methods as Python shows them; throw, which has none there, as typed stubs write it.
    (feed, "_EventStream", name, signature) for feed in ("bar_feed", "tick_feed")
    for name, signature in [("__iter__", "(self, /)"), ("__next__", "(self, /)"), ("send", "(self, object, /)"),
                            ("throw", "(self, typ, val=None, tb=None, /)"), ("close", "(self, /)")]
]

# module (below the package), function, its signature
FUNCTIONS = [
    ("data_sources.fast_kernels", "to_minutes", "(dt_array)"),
    ("data_sources.fast_kernels", "unique_sorted", "(array)"),
    ("data_sources.bar_resampler", "resample_bars", "(instrument, bars, fields, resample, include_last=True)"),
    ("data_sources.bar_resampler", "_simple_resample_bars", "(bars, fields, resample, include_last=True)"),
    ("data_sources.bar_resampler", "_resample_future_bars", "(bars, fields, resample, include_last=True)"),
    ("data_sources.service_source", "_is_suspended", "(order_book_id)"),
    ("data_sources.service_source", "_get_tick_size", "(order_book_id)"),
    ("data_sources.service_source", "_is_valid_order_book_ie", "(order_book_id)"),
    ("data_sources.local_stores", "date_to_number", "(dt)"),
    ("data_sources.local_stores", "time_to_number", "(dt)"),
    ("tick_feed", "convert_int_to_datetime_with_ms", "(dt_int)"),
    ("tick_feed", "get_tick_trading_period", "(order_book_id)"),
    ("fund_queries", "_fund_get_nav", "(order_book_ids, start_date=None, end_date=None, fields=None)"),
]


def member_of(module, cls, name):
    return getattr(getattr(importlib.import_module(f"{PKG}.{module}"), cls), name)


def is_static(module, cls, name):
    owner = getattr(importlib.import_module(f"{PKG}.{module}"), cls)
    return isinstance(inspect.getattr_static(owner, name), staticmethod)


@pytest.fixture
def instance_of(make_env):
    return lambda owner: package_members.instance_of(owner, make_env)


@pytest.mark.parametrize("module, cls, name, expected", SIGNATURES,
                         ids=[f"{m.split('.')[-1]}.{c}.{n}" for m, c, n, _ in SIGNATURES])
def test_signature_on_the_class_and_bound(module, cls, name, expected, instance_of):
    assert str(inspect.signature(member_of(module, cls, name))) == expected
    owner = getattr(importlib.import_module(f"{PKG}.{module}"), cls)
    bound = inspect.signature(bound_to(owner, name, instance_of(owner)))
    parameters = list(inspect.signature(member_of(module, cls, name)).parameters.values())
    if not is_static(module, cls, name):
        parameters = parameters[1:]  # self is bound
    assert list(bound.parameters.values()) == parameters


@pytest.mark.parametrize("name", ["__iter__", "__next__", "send", "close"])
def test_the_streams_read_as_a_python_generator(name):
    from vantor_mod_orbisto_data.bar_feed import _EventStream

    assert inspect.signature(getattr(_EventStream, name)) == inspect.signature(getattr(types.GeneratorType, name))


@pytest.mark.parametrize("module, name, expected", FUNCTIONS, ids=[f for _, f, _ in FUNCTIONS])
def test_signature_of_module_functions(module, name, expected):
    function = getattr(importlib.import_module(f"{PKG}.{module}"), name)
    assert str(inspect.signature(function)) == expected
    assert (inspect.unwrap(function).__module__, inspect.unwrap(function).__qualname__) == (f"{PKG}.{module}", name)


def test_the_default_a_fast_body_uses_is_the_one_its_signature_shows():
    import numpy as np
    from vantor_mod_orbisto_data.data_sources.bar_resampler import _simple_resample_bars

    bars = np.zeros(3, dtype=[("datetime", "<u8"), ("close", "<f8")])
    default = inspect.signature(_simple_resample_bars).parameters["include_last"].default
    assert len(_simple_resample_bars(bars, None, 2)) == len(_simple_resample_bars(bars, None, 2, default)) == 2
    assert len(_simple_resample_bars(bars, None, 2, not default)) == 1


@pytest.mark.parametrize("module, cls, expected", [
    ("tick_order_gate", "TickOrderGate", "(env)"),
    ("minute_board", "MinuteBoard", "()"),
    ("redis_quotes", "RedisQuotes", "(redis_url)"),
    ("data_sources.deferred_tick", "DeferredTick", "(instrument, raw_tick, trading_date)"),
    ("data_sources.local_stores", "AlgoStore", "(path, min_path, lock_timeout=300.0)"),
    ("mod", "OrbistoDataMod", "()"),
])
def test_the_class_reads_its_constructor(module, cls, expected):
    assert str(inspect.signature(getattr(importlib.import_module(f"{PKG}.{module}"), cls))) == expected


def test_a_default_without_literal_text_is_the_object_itself():
    from vantor_mod_orbisto_data.data_sources.local_stores import H5MinBarStore

    parameters = inspect.signature(H5MinBarStore).parameters
    assert list(parameters) == ["directory", "dtypes_map"]
    assert sorted(parameters["dtypes_map"].default) == ["CS", "ETF", "Future", "INDX", "LOF"]


ROUTINES = list(routines())


MODULE_FUNCTIONS = list(module_functions())


def test_the_sweep_covers_every_kind_of_member():
    kinds = {type(inspect.getattr_static(owner, name)).__name__ for _, owner, name in ROUTINES}
    assert {"method", "staticmethod", "function"} <= kinds  # layer methods, static, memoised
    assert {owner.__name__ for _, owner, _ in ROUTINES} >= {c for _, c, _, _ in SIGNATURES}


@pytest.mark.parametrize("module, owner, name", ROUTINES, ids=[f"{o.__name__}.{n}" for _, o, n in ROUTINES])
def test_every_method_of_every_class_has_a_signature(module, owner, name, instance_of):
    on_class = inspect.signature(getattr(owner, name))
    bound = inspect.signature(bound_to(owner, name, instance_of(owner)))
    assert len(bound.parameters) in (len(on_class.parameters), len(on_class.parameters) - 1)


def test_the_function_sweep_covers_every_table_entry():
    assert {(m, n) for m, n, _ in MODULE_FUNCTIONS} >= {(m, n) for m, n, _ in FUNCTIONS}


@pytest.mark.parametrize("module, name, function", MODULE_FUNCTIONS, ids=[n for _, n, _ in MODULE_FUNCTIONS])
def test_every_function_of_every_module_has_a_signature(module, name, function):
    inspect.signature(function)  # a builtin without one raises ValueError
    assert inspect.unwrap(function).__qualname__ == name  # as its errors name it


@pytest.mark.parametrize("module, owner", list(extension_classes()),
                         ids=[o.__name__ for _, o in extension_classes()])
def test_abstract_methods_are_settled(module, owner):
    assert not getattr(owner, "__abstractmethods__", frozenset())


@pytest.mark.parametrize("module, cls, name", [
    ("tick_order_gate", "TickOrderGate", "validate_cancellation"),  # over pybind11
    ("snapshot_board", "SnapshotBoard", "get_a1"),  # on the fast call path
])
def test_a_method_binds_as_a_python_method(make_env, module, cls, name):
    owner = getattr(importlib.import_module(f"{PKG}.{module}"), cls)
    instance = owner(make_env())
    bound = getattr(instance, name)
    assert bound.__self__ is instance and bound.__func__ is getattr(owner, name)
    assert bound == getattr(instance, name)
    assert getattr(owner, name).__get__(None, owner) is getattr(owner, name)


@pytest.mark.parametrize("module, cls, name, text", [
    ("mod", "OrbistoDataMod", "start_up", None),
    ("redis_quotes", "RedisQuotes", "history", "The last bar_count bar records, oldest first."),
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
    # a method on the fast call path; pydoc writes its long parameter list one to a line
    assert "history_bars(\n |      self,\n |      instrument,\n" in methods
    assert "adjust_type='pre',\n |      adjust_orig=None\n |  )\n |      The last bar_count bars" in methods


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
    # on the fast call path
    ("mod", lambda m: m.OrbistoDataMod().start_up(None, env=None),
     "OrbistoDataMod.start_up() got multiple values for argument 'env'"),
    ("redis_quotes", lambda m: m.Redis.execute_command(),
     "Redis.execute_command() missing 1 required positional argument: 'self'"),
    ("redis_quotes", lambda m: m.RedisQuotes.history(None, bar_count=1),
     "RedisQuotes.history() missing 1 required positional argument: 'order_book_id'"),
    ("snapshot_board", lambda m: m.SnapshotBoard.get_a1(None, order_book_ix="X"),
     "SnapshotBoard.get_a1() got an unexpected keyword argument 'order_book_ix'. Did you mean 'order_book_id'?"),
    ("minute_board", lambda m: m.MinuteBoard.__init__(self=None),
     "MinuteBoard.__init__() got some positional-only arguments passed as keyword arguments: 'self'"),
    ("tick_quote_board", lambda m: m.TickQuoteBoard.get_limit_up(None, "X", "Y"),
     "TickQuoteBoard.get_limit_up() takes 2 positional arguments but 3 were given"),
    ("data_sources.service_source", lambda m: m.ServiceSource.history_bars(None, None, 1),
     "ServiceSource.history_bars() missing 3 required positional arguments: 'frequency', 'fields', and 'dt'"),
    ("data_sources.service_source", lambda m: m.ServiceSource.history_bars(*range(11)),
     "ServiceSource.history_bars() takes from 6 to 10 positional arguments but 11 were given"),
    ("data_sources.service_source", lambda m: m._InstrumentIterator.__next__(),
     "_InstrumentIterator.__next__() missing 1 required positional argument: 'self'"),
    ("data_sources.service_source", lambda m: m._InstrumentIterator(),
     f"cannot create '{PKG}.data_sources.service_source._InstrumentIterator' instances"),
    ("data_sources.deferred_tick", lambda m: m.DeferredTick(None, raw_tick=None),
     "DeferredTick.__init__() missing 1 required positional argument: 'trading_date'"),
    ("tick_feed", lambda m: m.convert_int_to_datetime_with_ms(),
     "convert_int_to_datetime_with_ms() missing 1 required positional argument: 'dt_int'"),
    # module functions over pybind11
    ("data_sources.service_source", lambda m: m._is_valid_order_book_ie("X", "Y"),
     "_is_valid_order_book_ie() takes 1 positional argument but 2 were given"),
    ("data_sources.local_stores", lambda m: m.date_to_number(date=None),
     "date_to_number() got an unexpected keyword argument 'date'"),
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


CONSTRUCTORS = [(owner, inspect.signature(owner.__init__)) for _, owner in extension_classes()
                if "__init__" in vars(owner)]
# A self given by keyword only where the signature lets it be.
CONSTRUCTOR_CALLS = [(owner, signature, by_keyword) for owner, signature in CONSTRUCTORS
                     for by_keyword in (False, True)
                     if not by_keyword or next(iter(signature.parameters.values())).kind
                     is not inspect.Parameter.POSITIONAL_ONLY]


@pytest.mark.parametrize("stranger", [None, object()], ids=["None", "object"])
@pytest.mark.parametrize("owner, signature, by_keyword", CONSTRUCTOR_CALLS,
                         ids=[o.__name__ + (" self by keyword" if k else " self by position")
                              for o, _, k in CONSTRUCTOR_CALLS])
def test_a_constructor_refuses_a_self_of_another_type_as_the_host_s_methods(owner, signature, stranger, by_keyword):
    """Before its body calls the bases (where a None self read as an unbound super())."""
    _, *others = signature.parameters.values()
    arguments = {p.name: None for p in others if p.default is p.empty}
    with pytest.raises(TypeError) as raised:
        if by_keyword:
            owner.__init__(self=stranger, **arguments)
        else:
            owner.__init__(stranger, **arguments)
    assert str(raised.value) == \
        f"descriptor '__init__' for '{owner.__name__}' objects doesn't apply to a '{type(stranger).__name__}' object"


def test_the_constructor_table_covers_every_class_that_has_one():
    assert {o.__name__ for o, _ in CONSTRUCTORS} >= {"MinuteBoard", "TickFeed", "BarFeed", "DeferredTick",
                                                      "ServiceSource", "RedisQuotes", "OrbistoDataMod"}

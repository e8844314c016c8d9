"""The package's functions and methods as objects: pickled, copied and weakly referenced as the
host's own functions are (pickling refused, as for a function written in Python, when the name
it is pickled by finds another object), and a method called on the class with a self of the
wrong kind refuses it with a TypeError (a class whose instances hold C state, as the host's
method descriptors do) or runs as a Python function would, never crashing the interpreter."""

import copy
import functools
import io
import json
import os
import pickle
import subprocess
import sys
import types
import weakref
from pathlib import Path

import pytest

import package_members
from package_members import (PKG, bound_to, extension_classes, extension_modules, is_instance_method,
                             module_functions, routines)
from python_errors import CONVERTER_TEXTS

# The package's own: not a hook that a base class's machinery (typing's) puts into the class.
FUNCTIONS = [(f"{module}.{name}", function) for module, name, function in module_functions()] + [
    (f"{module}.{owner.__name__}.{name}", getattr(owner, name)) for module, owner, name in routines()
    if getattr(getattr(owner, name), "__module__", PKG).startswith(PKG)]
# The host's own descriptors (a C type's methods and slots) take no weak references.
WEAKLY_REFERABLE = [(key, f) for key, f in FUNCTIONS
                    if not isinstance(f, (types.MethodDescriptorType, types.WrapperDescriptorType))]
INSTANCE_METHODS = [(module, owner, name) for module, owner, name in routines() if is_instance_method(owner, name)]


def same(found, function):
    # a class method read from its class is a new bound method at every read
    return found == function if isinstance(function, types.MethodType) else found is function


@pytest.mark.parametrize("key, function", FUNCTIONS, ids=[key for key, _ in FUNCTIONS])
def test_pickled_and_copied_as_the_hosts_functions(key, function):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert same(pickle.loads(pickle.dumps(function, protocol)), function), protocol
    assert same(copy.copy(function), function)
    assert same(copy.deepcopy(function), function)


def test_reduced_as_the_hosts_module_functions_and_method_descriptors():
    from vantor_mod_orbisto_data.data_sources.fast_kernels import to_minutes
    from vantor_mod_orbisto_data.tick_order_gate import TickOrderGate

    assert (len.__reduce__(), to_minutes.__reduce__()) == ("len", "to_minutes")
    assert list.append.__reduce__() == (getattr, (list, "append"))
    assert TickOrderGate.validate_submission.__reduce__() == (getattr, (TickOrderGate, "validate_submission"))


# ---- a function that its name no longer finds ----

def ours(function):
    # each extension module has its own copy of the function type
    return repr(type(function)) == "<class 'orbisto.method'>"


class Plain:
    """The same situations for functions written in Python."""

    def method(self):
        pass

    @functools.lru_cache
    def memoised(self):
        pass

    @property
    def field(self):
        pass


def made_inside():
    def inner():
        pass
    return inner


def pythons_refusal(function, situation):
    """CPython's PicklingError text for the Python function `function` in `situation`, with its
    repr and full name as {0} and {1}. A function made inside another is refused with an
    AttributeError by the C pickler of 3.13 alone: pickle's own Python implementation (and later
    CPython) raise PicklingError, as the package does."""
    with pytest.MonkeyPatch.context() as patch:
        if situation == "replaced":
            patch.setattr(Plain, "method", lambda self: None)
        pickler = pickle._Pickler if situation == "made inside" else pickle.Pickler
        with pytest.raises(pickle.PicklingError) as raised:
            pickler(io.BytesIO(), 2).dump(function)
    return str(raised.value).replace(repr(function), "{0}").replace(
        f"{function.__module__}.{function.__qualname__}", "{1}")


# The inner functions of the memoised methods and module functions, the getters of properties:
# their owner holds the memoising wrapper, the property, under their name.
NOT_HELD = [(f"{key}.__wrapped__", f.__wrapped__) for key, f in FUNCTIONS if ours(getattr(f, "__wrapped__", None))] + [
    (f"{module}.{owner.__qualname__}.{name}.{part}", getattr(value, part))
    for module, owner in extension_classes() for name, value in vars(owner).items()
    if isinstance(value, property) for part in ("fget", "fset", "fdel") if getattr(value, part) is not None]


def test_the_functions_that_their_names_no_longer_find():
    memoised_methods = [f for key, f in NOT_HELD if key.endswith("__wrapped__") and "." in f.__qualname__]
    assert len(memoised_methods) == 9
    assert {key.rsplit(".", 2)[-2] for key, _ in NOT_HELD if key.endswith(".fget")} >= {
        "_bar", "open", "prev_close", "prev_settlement", "limit_up", "limit_down"}
    assert all(ours(function) for _, function in NOT_HELD)


@pytest.mark.parametrize("key, function", NOT_HELD, ids=[key for key, _ in NOT_HELD])
def test_a_function_not_held_under_its_name_is_refused_at_dump_and_copied_as_itself(key, function):
    situation = "memoised" if key.endswith("__wrapped__") else "property"
    python = Plain.memoised.__wrapped__ if situation == "memoised" else Plain.field.fget
    text = pythons_refusal(python, situation).format(
        repr(function), f"{function.__module__}.{function.__qualname__}")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(pickle.PicklingError) as raised:
            pickle.dumps(function, protocol)
        assert str(raised.value) == text
    assert copy.copy(function) is function and copy.deepcopy(function) is function


def test_pythons_refusals():
    assert pythons_refusal(Plain.method, "replaced") == "Can't pickle {0}: it's not the same object as {1}"
    assert pythons_refusal(made_inside(), "made inside") == "Can't pickle {0}: it's not found as {1}"


def home(owner, function):
    """Whether `owner` is where `function` is defined (a module also holds the ones it imports)."""
    prefix = "" if isinstance(owner, types.ModuleType) else owner.__qualname__ + "."
    module = owner.__name__ if isinstance(owner, types.ModuleType) else owner.__module__
    return function.__module__ == module and function.__qualname__ == prefix + function.__name__


# Every function of the package, with the class or module that holds it under its name.
HELD = [(owner, name, getattr(owner, name)) for _, owner, name in routines()] + [
    (module, name, value) for module in extension_modules() for name, value in vars(module).items()]
HELD = [(owner, name, function) for owner, name, function in HELD if ours(function) and home(owner, function)]


def test_a_function_whose_name_finds_a_replacement_is_refused_as_pythons():
    """Its class attribute or module global replaced (a monkeypatch, a decorator applied later):
    pickled as the replacement before; now refused as Python refuses its own function."""
    template = pythons_refusal(Plain.method, "replaced")
    assert len(HELD) > 100
    wrong = []
    for owner, name, function in HELD:
        if isinstance(owner, type) and package_members.is_immutable(owner):
            with pytest.raises(TypeError, match="immutable type"):
                setattr(owner, name, lambda *args: None)  # no name of it finds another object
            continue
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(owner, name, lambda *args: None)
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                try:
                    pickle.dumps(function, protocol)
                except pickle.PicklingError as error:
                    if str(error) == template.format(repr(function), f"{function.__module__}.{function.__qualname__}"):
                        continue
                    wrong.append((owner, name, protocol, str(error)))
                else:
                    wrong.append((owner, name, protocol, "pickled"))
            if copy.copy(function) is not function or copy.deepcopy(function) is not function:
                wrong.append((owner, name, "copy"))
        assert pickle.loads(pickle.dumps(function)) is function  # its name finds it again
    assert wrong == []


@pytest.mark.parametrize("key, function", WEAKLY_REFERABLE, ids=[key for key, _ in WEAKLY_REFERABLE])
def test_weakly_referable(key, function):
    reference = weakref.ref(function)
    assert reference() is function
    assert weakref.ref(function) is reference  # as for any type that takes them: one plain reference


@pytest.mark.parametrize("module, owner, name", INSTANCE_METHODS,
                         ids=[f"{m}.{o.__name__}.{n}" for m, o, n in INSTANCE_METHODS])
def test_bound_methods_as_python_binds_them(module, owner, name, make_env):
    instance = package_members.instance_of(owner, make_env)
    bound = bound_to(owner, name, instance)
    if not isinstance(bound, types.MethodType):
        assert isinstance(bound, (types.MethodWrapperType, types.BuiltinMethodType))  # a C type's own
        return
    assert bound.__reduce__() == (getattr, (instance, name))  # pickled with its instance
    assert copy.copy(bound) == bound
    weak = weakref.WeakMethod(bound)
    assert weak() == bound
    del bound, instance
    assert weak() is None


# Calls every instance method of one module's classes, read from the class, with strangers as
# self (None, a bare object, an instance of every other class of the package) and None for
# every other required argument; prints each call before making it, so a crash names it.
SWEEP = """
import faulthandler, inspect, json, sys
import package_members as members

faulthandler.enable()

class Other:
    pass

strangers = [None, object(), Other()]
for _, cls in members.extension_classes():
    try:
        strangers.append(object.__new__(cls))
    except TypeError:  # a class that makes its instances itself
        pass

rows = []
for module, owner, name in members.routines():
    if module != MODULE or not members.is_instance_method(owner, name):
        continue
    method = getattr(owner, name)
    parameters = inspect.signature(method).parameters.values()
    required = sum(1 for p in parameters if p.default is p.empty and p.kind <= p.POSITIONAL_OR_KEYWORD)
    for stranger in strangers:
        if isinstance(stranger, owner):
            continue
        row = [owner.__qualname__, name, type(stranger).__name__]
        print(*row, file=sys.stderr, flush=True)
        try:
            method(stranger, *[None] * (required - 1))
        except Exception as error:
            rows.append(row + [type(error).__name__, str(error)])
        else:
            rows.append(row + [None, None])
print(json.dumps(rows))
"""

MODULES = [module.__name__[len(PKG) + 1:] for module in extension_modules()]


@pytest.mark.parametrize("module", MODULES)
def test_a_method_given_a_stranger_for_self_refuses_it_or_runs_as_python_would(module):
    done = subprocess.run([sys.executable, "-c", f"MODULE = {module!r}\n" + SWEEP], capture_output=True,
                          text=True, timeout=120, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                          cwd=Path(__file__).parent)  # not the checkout root: its package would shadow
    assert done.returncode == 0, done.stderr[-3000:]
    # Instances without a __dict__ hold their state in C: their methods check self first.
    c_state = {owner.__qualname__: owner for m, owner in extension_classes()
               if m == module and not owner.__dictoffset__}
    for owner_name, name, stranger, error, message in json.loads(done.stdout):
        assert error != "SystemError" and not any(text in (message or "") for text in CONVERTER_TEXTS), message
        if owner_name in c_state:
            owner = c_state[owner_name]
            full_name = f"{owner.__module__}.{owner.__qualname__}"
            assert error == "TypeError" and message in (
                f"descriptor '{name}' for '{full_name}' objects doesn't apply to a '{stranger}' object",
                f"descriptor '{name}' requires a '{full_name}' object but received a '{stranger}'")  # a slot's

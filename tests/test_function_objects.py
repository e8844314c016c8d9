"""The package's functions and methods as objects: pickled, copied and weakly referenced as the
host's own functions are, and a method called on the class with a self of the wrong kind refuses
it with a TypeError (a class whose instances hold C state, as the host's method descriptors do)
or runs as a Python function would, never crashing the interpreter."""

import copy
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

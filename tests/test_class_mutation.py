"""Every class of the package with its special methods set, replaced and deleted, then instances
made and used: the C types (the instrument iterator, the event streams, the call layer's
function type) refuse the change as the host's own immutable types do; the Python classes take
it as a Python class does, and nothing made or used then ends the process or says pybind11's
words. Each class runs in a child process, so that a crash fails its case, not the test run."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from package_members import PKG, extension_classes, extension_modules
from python_errors import CONVERTER_TEXTS

# Sets, replaces and deletes the special methods of the class TARGET names, making and using
# instances after each change; prints each step before taking it (a crash names it) and, at the
# end, the rows (step, error type or None, message) as JSON.
CHILD = r"""
import copy, faulthandler, importlib, inspect, json, logging, pickle, sys, time
faulthandler.enable()

import package_members as members
from vantor.environment import Environment

Environment(None)


class Paused(Exception):
    pass


def no_pause(seconds):
    raise Paused()  # a stream's recovery pauses: no test waits for it


time.sleep = no_pause
module_name, qualname = TARGET
module = importlib.import_module(f"{members.PKG}.{module_name}")
if qualname == "<function type>":
    # the layer's function type of this module, behind any of its functions
    held = [*vars(module).values()] + [value for m, cls in members.extension_classes()
                                        if cls.__module__ == module.__name__ for value in vars(cls).values()]
    own_function = next(f for f in (inspect.unwrap(getattr(v, "__func__", v)) for v in held if callable(v) or hasattr(v, "__func__"))
                        if repr(type(f)) == "<class 'orbisto.method'>")
    owner = type(own_function)
else:
    owner = getattr(module, qualname)


def makers():
    # instances of the C types come from their makers only: their types make none
    required = sum(1 for p in INIT_PARAMETERS if p.default is p.empty and p.kind <= p.POSITIONAL_OR_KEYWORD)
    made = [("call", lambda: owner(*[None] * required)), ("object.__new__", lambda: object.__new__(owner)),
            ("__new__", lambda: owner.__new__(owner))]
    if owner.__name__ == "_InstrumentIterator":
        from vantor_mod_orbisto_data.data_sources.service_source import ServiceSource
        made.append(("maker", lambda: ServiceSource.get_instruments(object.__new__(ServiceSource))))
    elif owner.__name__ == "_EventStream":
        feed = getattr(module, "BarFeed" if module_name == "bar_feed" else "TickFeed")
        made.append(("maker", lambda: feed(members.NOWHERE, logging.getLogger("sweep")).events(None, None, "1m")))
    elif owner.__name__ == "method":
        made.append(("found", lambda: own_function))
    return made


if owner.__name__ in ("_InstrumentIterator", "_EventStream", "method"):
    INIT_PARAMETERS = []
else:
    INIT_PARAMETERS = list(inspect.signature(owner).parameters.values())

METHODS = [name for m, cls, name in members.routines() if cls is owner and members.is_instance_method(cls, name)]
if owner.__name__ in ("_InstrumentIterator", "_EventStream"):
    METHODS = [name for name in ("__next__", "__iter__", "send", "throw", "close") if hasattr(owner, name)]

rows = []


def attempt(label, action):
    print("step:", label, file=sys.stderr, flush=True)
    try:
        result = action()
    except BaseException as error:  # what the step raised, whatever it is
        rows.append([label, type(error).__name__, str(error)])
        return None
    rows.append([label, None, None])
    return result


def use(step):
    for how, make in makers():
        instance = attempt(f"{step}: make by {how}", make)
        if instance is None:
            continue
        uses = [("repr", repr), ("str", str), ("hash", hash), ("bool", bool), ("dir", dir), ("iter", iter),
                ("next", next), ("copy", copy.copy), ("deepcopy", copy.deepcopy), ("vars", vars),
                ("call", lambda v: v(None)), ("get", lambda v: v.__get__(None, object)),
                ("getattr", lambda v: getattr(v, "no_such_attribute")),
                ("setattr", lambda v: setattr(v, "no_such_attribute", None))]
        uses += [(f"pickle {p}", lambda v, p=p: pickle.dumps(v, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
        for name in METHODS:
            def call(v, name=name):
                method = getattr(v, name)
                parameters = inspect.signature(method).parameters.values()
                required = sum(1 for p in parameters if p.default is p.empty and p.kind <= p.POSITIONAL_OR_KEYWORD)
                return method(*[None] * required)
            uses.append((f"method {name}", call))
        for label, action in uses:
            attempt(f"{step}: {how}: {label}", lambda action=action: action(instance))
        del instance


REPLACEMENTS = {
    "__new__": staticmethod(lambda cls, *args, **kwargs: object.__new__(cls)),
    "__init__": lambda self, *args, **kwargs: None,
    "__next__": lambda self: None,
    "__iter__": lambda self: iter(()),
    "__del__": lambda self: None,
    "__reduce__": lambda self: (object, ()),
    "__reduce_ex__": lambda self, protocol: (object, ()),
    "__getstate__": lambda self: {},
    "__setstate__": lambda self, state: None,
    "__copy__": lambda self: self,
    "__deepcopy__": lambda self, memo: self,
    "__getattr__": lambda self, name: None,
    "__getattribute__": lambda self, name: None,
    "__setattr__": lambda self, name, value: None,
    "__delattr__": lambda self, name: None,
    "__repr__": lambda self: "replaced",
    "__eq__": lambda self, other: True,
    "__hash__": None,
    "__call__": lambda self, *args, **kwargs: None,
    "__get__": lambda self, instance, owner=None: None,
    "__len__": lambda self: 0,
    "__bool__": lambda self: False,
}
for name in ("send", "throw", "close", *METHODS):
    REPLACEMENTS.setdefault(name, lambda self, *args, **kwargs: None)

use("as made")
for name, replacement in REPLACEMENTS.items():
    original = vars(owner).get(name)
    if original is not None:
        if attempt(f"delete {name}", lambda: delattr(owner, name)) is None and rows[-1][1] is None:
            use(f"{name} deleted")
            setattr(owner, name, original)
    if attempt(f"set {name}", lambda: setattr(owner, name, replacement)) is None and rows[-1][1] is None:
        use(f"{name} set")
        if original is None:
            delattr(owner, name)
        else:
            setattr(owner, name, original)
print(json.dumps(rows))
"""

C_TYPES = {"_InstrumentIterator", "_EventStream"}
CLASSES = [(module, owner.__qualname__) for module, owner in extension_classes()]
FUNCTION_TYPES = [(module.__name__[len(PKG) + 1:], "<function type>") for module in extension_modules()]


def run_child(target):
    done = subprocess.run([sys.executable, "-c", f"TARGET = {target!r}\n" + CHILD], capture_output=True,
                          text=True, timeout=300, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                          cwd=Path(__file__).parent)  # not the checkout root: its package would shadow
    steps = [line for line in done.stderr.splitlines() if line.startswith("step: ")]
    assert done.returncode == 0, (target, steps[-1:], done.stderr[-3000:])
    return json.loads(done.stdout.splitlines()[-1])


def pybind11_or_internal(rows):
    return [row for row in rows if row[1] == "SystemError"
            or any(text in (row[2] or "") for text in CONVERTER_TEXTS)]


@pytest.mark.parametrize("row, flagged", [
    (["use: object.__new__", "TypeError",
      "pybind11_object.__new__(ServiceSource) is not safe, use object.__new__()"], True),
    (["use: call", "TypeError", "ServiceSource.__init__(): incompatible constructor arguments."], True),
    (["use: call", "TypeError", "Unable to convert function return value to a Python type!"], True),
    (["use: call", "RuntimeError", "std::bad_alloc"], True),
    (["use: call", "SystemError", "error return without exception set"], True),
    (["use: call", "TypeError", "ServiceSource.__init__() takes 1 positional argument but 2 were given"], False),
    (["use: call", None, None], False),
])
def test_the_check_flags_pybind11_s_words(row, flagged):
    assert pybind11_or_internal([row]) == ([row] if flagged else [])


@pytest.mark.parametrize("target", CLASSES + FUNCTION_TYPES, ids=[f"{m}.{q}" for m, q in CLASSES + FUNCTION_TYPES])
def test_special_methods_set_replaced_and_deleted_never_end_the_process(target):
    rows = run_child(target)
    assert pybind11_or_internal(rows) == []
    changes = [row for row in rows if row[0].startswith(("set ", "delete "))]
    assert len(changes) >= len(set(row[0].split(" ", 1)[1] for row in changes)) > 20
    if target[1] in C_TYPES or target[1] == "<function type>":
        # the host's own words for its immutable types; their instances made as before
        made = [row for row in rows if row[0] in ("as made: make by maker", "as made: make by found")]
        assert [error for _, error, _ in made] == [None]
        for step, error, message in changes:
            attribute = step.split(" ", 1)[1]
            assert error == "TypeError" and message.startswith(
                f"cannot set '{attribute}' attribute of immutable type '"), (step, error, message)
    else:
        # a Python class takes the change, and instances are made after it
        assert all(error is None for _, error, _ in changes), [row for row in changes if row[1]]
        assert any(step.endswith("make by object.__new__") and error is None for step, error, _ in rows)

"""Importing the extension modules when something they need is missing: the error that reaches
the importer names what is missing (or is the module's own error), never pybind11's bare
"initialization failed"."""

import json
import os
import subprocess
import sys
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path

import pytest

import vantor_mod_orbisto_data

PKG = "vantor_mod_orbisto_data"
PACKAGE_DIR = Path(vantor_mod_orbisto_data.__file__).parent

# Imports `module` in a fresh interpreter in which the modules `hidden` cannot be
# found (as if not installed) after running `before`; prints what the import raised.
SCRIPT = """
import json, sys

class NotInstalled:
    def find_spec(self, name, path=None, target=None):
        if name in HIDDEN:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)

sys.meta_path.insert(0, NotInstalled())
exec(BEFORE)
try:
    __import__(MODULE)
except BaseException as error:
    cause = error.__cause__
    print(json.dumps({"type": type(error).__name__, "message": str(error),
                      "name": getattr(error, "name", None),
                      "cause": None if cause is None else [type(cause).__name__, str(cause)]}))
else:
    print(json.dumps(None))
"""


def import_without(module, hidden, before=""):
    code = f"HIDDEN = {hidden!r}\nMODULE = {module!r}\nBEFORE = {before!r}\n" + SCRIPT
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                          cwd=Path(__file__).parent)  # not the checkout root: its package would shadow
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def extension_modules():
    found = set()
    for path in PACKAGE_DIR.rglob("*"):
        if path.name.endswith(tuple(EXTENSION_SUFFIXES)):
            parts = path.relative_to(PACKAGE_DIR).with_name(path.name.split(".")[0]).parts
            found.add(".".join((PKG,) + parts))
    return sorted(found)


@pytest.mark.parametrize("module", ["mod", "data_sources.deferred_tick", "data_sources.service_source"])
def test_a_missing_engine_is_named(module):
    raised = import_without(f"{PKG}.{module}", ["vantor"])
    assert raised == {"type": "ModuleNotFoundError",
                      "message": "the vantor engine is required: No module named 'vantor'",
                      "name": "vantor",
                      "cause": ["ModuleNotFoundError", "No module named 'vantor'"]}


def test_a_missing_data_service_client_is_named():
    raised = import_without(f"{PKG}.data_sources.service_source", ["lumeqc"])
    assert raised["type"] == "ModuleNotFoundError" and raised["name"] == "lumeqc"
    assert raised["message"] == "the lumeqc data-service client is required: No module named 'lumeqc'"


def test_a_missing_part_of_an_installed_package_is_told_as_python_tells_it():
    raised = import_without(f"{PKG}.data_sources.deferred_tick", ["vantor.model"])
    assert raised == {"type": "ModuleNotFoundError", "message": "No module named 'vantor.model'",
                      "name": "vantor.model", "cause": None}


def test_any_other_error_reaches_the_importer_as_itself():
    raised = import_without(f"{PKG}.mod", [], before="import vantor.const; del vantor.const.RUN_TYPE")
    assert raised["type"] == "AttributeError" and "RUN_TYPE" in raised["message"]


@pytest.mark.parametrize("module", extension_modules())
def test_no_module_fails_with_a_bare_initialization_error(module):
    raised = import_without(module, ["vantor", "lumeqc"])
    if raised is not None:  # the modules that need neither import fine
        assert raised["type"] == "ModuleNotFoundError" and raised["name"] in ("vantor", "lumeqc")
        assert raised["message"].endswith(f"is required: No module named '{raised['name']}'")

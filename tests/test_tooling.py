"""The developer's entry points: `make help`, the interpreter check that comes before anything
else, and `--help` of the demo and benchmark scripts."""

import os
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# The scripts a developer runs: those `make demo` runs and every benchmark. Other files in demo/
# are sections those scripts import.
DEMO_SCRIPTS = re.findall(r"\$\(PY\) (demo/\w+\.py)", (ROOT / "Makefile").read_text())
SCRIPTS = sorted({*DEMO_SCRIPTS, *(str(p.relative_to(ROOT)) for p in ROOT.glob("bench/bench_*.py"))})


def make(*args, cwd=ROOT):
    return subprocess.run(["make", "--no-print-directory", *args], cwd=cwd, capture_output=True,
                          text=True, timeout=60)


def test_make_help_lists_the_targets():
    done = make("help")
    assert done.returncode == 0, done.stderr
    listed = {line.split()[0] for line in done.stdout.splitlines()[1:]}
    assert {"help", "setup", "build", "test", "demo", "bench", "stage", "clean"} <= listed


@pytest.mark.parametrize("python313", ["", "/bin/false", sys.executable + "-not-there"])
def test_setup_says_python_313_is_required_before_anything_else(tmp_path, python313):
    done = make("setup", f"VENV={tmp_path / 'venv'}", f"PYTHON313={python313}")
    assert done.returncode != 0
    assert done.stdout == ""
    assert done.stderr.splitlines()[0].startswith("Python 3.13 is required")
    assert not (tmp_path / "venv").exists()


def test_pip_and_make_build_in_separate_folders():
    with open(ROOT / "pyproject.toml", "rb") as f:
        pip_folder = tomllib.load(f)["tool"]["scikit-build"]["build-dir"]
    shown = make("-n", "build", "VENV=/nonexistent")  # prints the commands only
    make_folder = next(word.split("=", 1)[1] for word in shown.stdout.split()
                       if word.startswith("build-dir="))
    assert Path(pip_folder).parts[:2] != Path(make_folder).parts[:2]


@pytest.mark.parametrize("script", SCRIPTS)
def test_scripts_answer_help(tmp_path, script):
    done = subprocess.run([sys.executable, str(ROOT / script), "--help"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    name = os.path.basename(script)
    assert done.stdout.startswith(f"usage: {name} [-h]")
    first_doc_line = (ROOT / script).read_text().split('"""')[1].strip().splitlines()[0]
    assert first_doc_line in done.stdout
    wrong = subprocess.run([sys.executable, str(ROOT / script), "--no-such-option"], cwd=tmp_path,
                           capture_output=True, text=True, timeout=60)
    assert wrong.returncode == 2 and "unrecognized arguments" in wrong.stderr

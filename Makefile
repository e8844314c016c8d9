# Set-up is part of every target and safe to repeat: system packages, a Python 3.13 virtual
# environment with the pinned dependencies and the engine stand-ins, the package built from source.
SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
PYTHON313 ?= $(shell scripts/find-python313)
BUILD_REQS = $(shell $(PYTHON313) -c "import tomllib; print(' '.join(tomllib.load(open('pyproject.toml', 'rb'))['build-system']['requires']))")
STAGE ?= build/stage
# Parallel compile jobs; lower it when several builds share the machine.
JOBS ?= $(shell nproc)
export CMAKE_BUILD_PARALLEL_LEVEL = $(JOBS)
PYTEST_ARGS ?=

.PHONY: all setup build test demo bench stage clean

all: test

setup: $(VENV)/.setup-done

$(VENV)/.setup-done: pyproject.toml stand_ins/pyproject.toml scripts/setup-system
	scripts/setup-system
	@test -n "$(PYTHON313)" || { echo "Python 3.13 is required" >&2; exit 1; }
	test -x $(PY) || $(PYTHON313) -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check cmake==4.5.1 ninja==1.13.2
	$(PY) -m pip install -q --disable-pip-version-check $(BUILD_REQS)
	$(PY) -m pip install -q --disable-pip-version-check -e stand_ins
	touch $@

# Builds the wheel's modules incrementally in build/<tag> and installs the package.
build: setup
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation '.[test]'

test: build
	$(VENV)/bin/pytest -n auto -q $(PYTEST_ARGS)

demo: build
	$(PY) demo/paper_trading.py
	$(PY) demo/backtest.py

bench: build
	@for script in bench/bench_*.py; do echo "== $$script"; $(PY) $$script || exit 1; done

# Development: build the modules into $(STAGE)/pkg without installing; use with
# PYTHONPATH=$(STAGE)/pkg. Separate STAGE folders let several builds run side by side.
stage: setup
	$(VENV)/bin/cmake -S . -B $(STAGE)/cmake -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
	  -DORBISTO_STAGE_DIR=$(abspath $(STAGE))/pkg >/dev/null
	$(VENV)/bin/cmake --build $(STAGE)/cmake -j $(JOBS)

clean:
	rm -rf build

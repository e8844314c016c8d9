# Set-up is part of every target and safe to repeat: system packages, a Python 3.13 virtual
# environment with the pinned dependencies and the engine stand-ins, the package built from source.
SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
PYTHON313 ?= $(shell scripts/find-python313)
STAGE ?= build/stage
# Parallel compile jobs; lower it when several builds share the machine.
JOBS ?= $(shell nproc)
export CMAKE_BUILD_PARALLEL_LEVEL = $(JOBS)
PYTEST_ARGS ?=
# ON turns compiler warnings into errors (CI).
WERROR ?= OFF
# The make targets build in a folder of their own: a plain `pip install .` (build/pip/...) runs
# in another interpreter environment, and sharing one folder would make each rebuild the other.
PIP_BUILD_DIR := build/make/{wheel_tag}
READ_BUILD_REQS := import tomllib; print(' '.join(tomllib.load(open('pyproject.toml', 'rb'))['build-system']['requires']))
# The package's pinned run and test dependencies, so that a staged build runs its tests in a venv
# that `setup` alone made (and the stand-ins take these pins rather than the newest releases).
READ_DEPS := import tomllib; p = tomllib.load(open('pyproject.toml', 'rb'))['project']; print(' '.join(p['dependencies'] + p['optional-dependencies']['test']))

.PHONY: all help setup build test demo bench stage clean

all: test

help: ## list the targets
	@echo "make [target] [JOBS=n] [PYTEST_ARGS=...] [WERROR=ON] [STAGE=folder]"
	@grep -E '^[a-z]+:.*## ' $(MAKEFILE_LIST) | sed -E 's/^([a-z]+):.*## (.*)/  \1\t\2/' | expand -t 10

setup: $(VENV)/.setup-done ## system packages, the virtual environment and its dependencies

# The interpreter is checked before anything else runs or is expanded.
$(VENV)/.setup-done: pyproject.toml stand_ins/pyproject.toml scripts/setup-system
	@python313="$(PYTHON313)"; "$${python313:-false}" -c 'import sys; raise SystemExit(sys.version_info[:2] != (3, 13))' 2>/dev/null \
	  || { echo "Python 3.13 is required: install it, or name it with PYTHON313=/path/to/python3.13" >&2; exit 1; }
	scripts/setup-system
	test -x $(PY) || $(PYTHON313) -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check cmake==4.5.1 ninja==1.13.2
	$(PY) -m pip install -q --disable-pip-version-check $$($(PY) -c "$(READ_BUILD_REQS)")
	$(PY) -m pip install -q --disable-pip-version-check $$($(PY) -c "$(READ_DEPS)")
	$(PY) -m pip install -q --disable-pip-version-check -e stand_ins
	touch $@

build: setup ## build the package incrementally (build/make/<tag>) and install it into the venv
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation \
	  -C build-dir=$(PIP_BUILD_DIR) -C cmake.define.ORBISTO_WERROR=$(WERROR) '.[test]'

test: build ## build, then run the test suite
	$(VENV)/bin/pytest -n auto -q $(PYTEST_ARGS)

demo: build ## build, then replay paper-trading runs against a local Redis and backtests over a bundle it writes
	$(PY) demo/paper_trading.py
	$(PY) demo/backtest.py
	$(PY) demo/backtest_stores.py

bench: build ## build, then run every benchmark in bench/
	@failed=""; for script in bench/bench_*.py; do echo "== $$script"; $(PY) $$script || failed="$$failed $$script"; done; \
	  if [ -n "$$failed" ]; then echo "over their goals:$$failed" >&2; exit 1; fi

# Development: build the modules into $(STAGE)/pkg without installing; use with
# PYTHONPATH=$(STAGE)/pkg. Separate STAGE folders let several builds run side by side.
stage: setup ## build the modules into STAGE/pkg without installing (development)
	$(VENV)/bin/cmake -S . -B $(STAGE)/cmake -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
	  -DORBISTO_WERROR=$(WERROR) -DORBISTO_STAGE_DIR=$(abspath $(STAGE))/pkg >/dev/null
	$(VENV)/bin/cmake --build $(STAGE)/cmake -j $(JOBS)

clean: ## remove every build folder
	rm -rf build

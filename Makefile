# The README's commands. Each sets up .venv itself.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
DEV ?= dev
DEVDIR := build/$(DEV)

.PHONY: test demo install dev devtest bench clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

install: $(PY)
	$(PY) -m pip install -q ".[test]"

test: install
	$(PY) -m pytest -q -p no:cacheprovider tests

demo: install
	$(PY) examples/drift_demo.py

bench: install
	for b in benchmarks/*.py; do $(PY) $$b || exit 1; done

# Incremental build for development: `make dev DEV=name` builds into build/name/stage;
# `make devtest DEV=name T=tests/...` runs tests against it.
dev: $(PY)
	$(PY) -m pip install -q scikit-build-core pybind11 pytest
	cmake -S . -B $(DEVDIR) -G Ninja -DSKBUILD_PROJECT_NAME=vk -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -c 'import pybind11;print(pybind11.get_cmake_dir())') >/dev/null
	cmake --build $(DEVDIR)
	cmake --install $(DEVDIR) --prefix $(DEVDIR)/stage >/dev/null

T ?= tests
devtest: dev
	PYTHONPATH=$(abspath $(DEVDIR))/stage $(PY) -m pytest -q -p no:cacheprovider $(T)

clean:
	rm -rf build dist

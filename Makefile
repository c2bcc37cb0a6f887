# The README's commands. Each sets up .venv itself.
# The pinned pandas and scikit-learn ship wheels for Python 3.11 and no later one: python3.11 where it runs,
# else python3; PYTHON= chooses another.
ifeq ($(origin PYTHON),undefined)
PYTHON := $(shell for p in python3.11 python3; do $$p -c '' >/dev/null 2>&1 && { echo $$p; exit; }; done; echo python3)
endif
VENV := .venv
PY := $(VENV)/bin/python
DEV ?= dev
DEVDIR := build/$(DEV)
# Compile jobs of the dev and sanitizer builds: each job of a module takes up to ~0.7 GB, so one job per
# core while every job has a GB of the memory available.
JOBS ?= $(shell n=$$(nproc); m=$$(awk '/MemAvailable/ {print int($$2 / 1048576)}' /proc/meminfo); \
          [ "$$m" -lt "$$n" ] && n=$$m; [ "$$n" -lt 1 ] && n=1; echo $$n)

.PHONY: test test-asan demo install deps java dev devtest bench clean check-python

# Stops, in one line, before .venv is made by an interpreter on which the pins do not install (pip would
# start compiling pandas from source). The accepted series is pyproject.toml's requires-python.
PY_SERIES := 3.11
PY_FOUND = $(shell $(PYTHON) -c 'import sys; print(sys.version.split()[0])' 2>/dev/null)
PY_REFUSED = $(if $(PY_FOUND),$(if $(filter $(PY_SERIES).%,$(PY_FOUND)),,Found Python $(PY_FOUND) as \
  '$(PYTHON)' but the pinned pandas 1.5.3 and scikit-learn 1.2.2 install on Python $(PY_SERIES) only: install \
  python$(PY_SERIES) or pass PYTHON=/path/to/python$(PY_SERIES)),No Python runs as '$(PYTHON)': install \
  python$(PY_SERIES) or pass PYTHON=/path/to/python$(PY_SERIES))

# PYTHON only acts when .venv is made. Given explicitly (command line or environment) while .venv holds
# another interpreter, it would be ignored silently: say so in one line and go on with .venv. Compared as
# the interpreters' own resolved paths, since a launcher (a pyenv shim, a symlink) is not the interpreter.
VENV_MAKER = $(shell sed -n 's/^executable *= *//p' $(VENV)/pyvenv.cfg 2>/dev/null)
PY_EXE = $(shell $(PYTHON) -c 'import os, sys; print(os.path.realpath(sys.executable))' 2>/dev/null)
VENV_KEPT = $(if $(filter command line environment%,$(origin PYTHON)),$(if $(VENV_MAKER),$(if $(filter \
  $(or $(realpath $(VENV_MAKER)),$(VENV_MAKER)),$(PY_EXE)),,PYTHON=$(PYTHON)$(if $(PY_FOUND), ($(PY_FOUND))) is \
  ignored: $(VENV) exists, made by $(VENV_MAKER) ($(shell sed -n 's/^version *= *//p' $(VENV)/pyvenv.cfg)); \
  remove $(VENV) to make it again with PYTHON)))
VENV_NOTE = $(if $(VENV_KEPT),@echo "$(VENV_KEPT)" >&2)

check-python:
	$(if $(PY_REFUSED),$(error $(PY_REFUSED)))
	@echo "Python $(PY_FOUND) as '$(PYTHON)'"
	$(VENV_NOTE)

$(PY):
	$(if $(PY_REFUSED),$(error $(PY_REFUSED)))
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

# Built without pip's isolated build environment, whose path changes with every install and would make
# every compile command new: the build requirements come from `deps`, and the build directory that
# pyproject.toml names is kept, so an install with no source change takes seconds.
# pip prints nothing while CMake compiles, so say beforehand what runs and for how long.
MODULES = $(shell grep -c '^vk_module\b' CMakeLists.txt)
install: deps
	@echo "Building the package: a first build compiles its $(MODULES) C++ extension modules with no output, about 1 minute"
	@echo "on 8 cores, 3 on 2, more on a busy machine; later installs reuse build/ and compile only changed modules."
	$(PY) -m pip install -q --no-build-isolation ".[test]"

# What a build outside pip needs: the build requirements, the runtime dependencies and the test extra, as
# pyproject.toml lists them, without building the package itself.
deps: $(PY)
	$(VENV_NOTE)
	$(PY) -c 'import tomllib; t = tomllib.load(open("pyproject.toml", "rb")); p = t["project"]; \
	  print("\n".join(t["build-system"]["requires"] + p["dependencies"] + p["optional-dependencies"]["test"]))' > $(VENV)/deps.txt
	@echo "Installing the Python packages into $(VENV) with no output: about a minute the first time, longer when pip"
	@echo "downloads them; seconds once they are installed."
	$(PY) -m pip install -q -r $(VENV)/deps.txt cmake ninja

# Spark needs a Java runtime: Debian's headless JRE 17 when none is installed (run as root).
java:
	@command -v java >/dev/null 2>&1 || { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q openjdk-17-jre-headless; }

test: install java
	$(PY) -m pytest -q -p no:cacheprovider tests

demo: install java
	$(PY) examples/drift_demo.py

bench: install java
	for b in benchmarks/bench_*.py; do $(PY) $$b || exit 1; done

# Incremental build for development: `make dev DEV=name` builds into build/name/stage;
# `make devtest DEV=name T=tests/...` runs tests against it.
dev: deps
	cmake -S . -B $(DEVDIR) -G Ninja -DSKBUILD_PROJECT_NAME=vk -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -c 'import pybind11;print(pybind11.get_cmake_dir())') >/dev/null
	cmake --build $(DEVDIR) --parallel $(JOBS)
	cmake --install $(DEVDIR) --prefix $(DEVDIR)/stage >/dev/null

T ?= tests
devtest: dev
	PYTHONPATH=$(abspath $(DEVDIR))/stage $(PY) -m pytest -q -p no:cacheprovider $(T)

# The suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer. The interpreter is not
# instrumented, so the runtimes are preloaded; PYTHONMALLOC=malloc lets ASan see Python's allocations and
# leak detection is off because the interpreter keeps memory at exit. The Spark session fixture keeps the
# preload away from the JVM, so the Spark tests run too.
ASANDIR := build/asan
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
test-asan: deps java
	@echo "Building the $(MODULES) C++ extension modules with sanitizers in $(ASANDIR): a first build takes about 4 minutes"
	@echo "on 8 cores and 1.3 GB of disk; later runs compile only changed modules."
	$(VENV)/bin/cmake -S . -B $(ASANDIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DSKBUILD_PROJECT_NAME=vk -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$(SANITIZE)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE)" -DCMAKE_MODULE_LINKER_FLAGS="$(SANITIZE)" \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -c 'import pybind11;print(pybind11.get_cmake_dir())') >/dev/null
	$(VENV)/bin/cmake --build $(ASANDIR) --parallel $(JOBS)
	$(VENV)/bin/cmake --install $(ASANDIR) --prefix $(ASANDIR)/stage >/dev/null
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:detect_odr_violation=0:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 PYTHONPATH=$(abspath $(ASANDIR))/stage \
	  $(PY) -m pytest -q -p no:cacheprovider $(T)

clean:
	rm -rf build dist

# The two commands a new user needs: `make run` (demo) and `make test` (whole suite).
# Each sets everything up from nothing: a virtual environment, the dependencies declared in
# pyproject.toml and the build. CPython 3.10 by default; PYTHON= picks any CPython from 3.10 to 3.13,
# by version (PYTHON=3.12: pyenv's, else python3.12 on the PATH) or by path (PYTHON=/usr/bin/python3.11).
# Each version has a virtual environment of its own (.venv for 3.10, .venv-3.X for the others) and a
# build directory of its own, so switching between them never mixes builds.
#
#   make sanitize     the whole suite against a build under AddressSanitizer and UBSan (own venv)
#   make dist-check   sdist -> wheel -> fresh venv outside the tree -> the whole suite
#   make bench        the benchmarks against qiskit and openfermion

SUPPORTED := 3.10 3.11 3.12 3.13
PYTHON ?= 3.10

ifneq ($(filter $(PYTHON),$(SUPPORTED)),)
INTERPRETER := $(shell for p in "$$(pyenv root 2>/dev/null)"/versions/$(PYTHON).*/bin/python \
	                             "$$HOME"/.pyenv/versions/$(PYTHON).*/bin/python \
	                             "$$(command -v python$(PYTHON))"; do \
	  [ -x "$$p" ] && { echo "$$p"; break; }; done)
else
INTERPRETER := $(PYTHON)
endif
# "3.X" for a CPython, empty for anything else (or nothing at all).
PYVER := $(shell "$(INTERPRETER)" -c 'import sys; sys.implementation.name == "cpython" and print("%d.%d" % sys.version_info[:2])' 2>/dev/null)

ifeq ($(PYVER),3.10)
VENV ?= .venv
else
VENV ?= .venv-$(or $(PYVER),unknown)
endif
PY := $(VENV)/bin/python
SOURCES := $(shell find src -type f \( -name '*.py' -o -name '*.cpp' -o -name '*.hpp' -o -name '*.thrift' -o -name '*.pyi' \)) \
	CMakeLists.txt pyproject.toml
# Extra arguments of the package build (the sanitizer build sets them).
BUILD_ARGS ?=

# The suite after the kernel test: everything in tests/, then the terms again with assertions off, then
# (when $(2) is 1) everything again with every fast path turned off: the literal algorithms pass it too
# (the fuzz campaigns, which compare the two, at an eighth there).
# $(1) is the interpreter, with whatever must come before it on the command line. LITERAL=0 skips the
# second pass (CI runs it on the default interpreter only).
LITERAL ?= 1
define run_suite
	$(1) -m pytest -q tests
	$(1) -O -m pytest -q -p no:cacheprovider tests/test_terms.py
	$(if $(filter 1,$(2)),TOLVA_LITERAL=1 TOLVA_FUZZ_SCALE=8 $(1) -m pytest -q -p no:cacheprovider tests)
endef

.PHONY: run test build bench sanitize dist-check kernel-test check-python clean

run: $(VENV)/.built
	$(PY) examples/demo.py

test: $(VENV)/.built kernel-test
	$(call run_suite,$(PY),$(LITERAL))

build: $(VENV)/.built

kernel-test:
	tests/cpp/run.sh

bench: $(VENV)/.built
	$(PY) -m pip install -q --no-build-isolation '.[bench]'
	for b in benchmarks/bench_*.py; do $(PY) $$b || exit 1; done

check-python:
	@if [ -z "$(PYVER)" ]; then \
	  echo "PYTHON=$(PYTHON) names no CPython this project can use: give one of $(SUPPORTED) (found through pyenv or on the PATH) or the path of a CPython $(firstword $(SUPPORTED)) to $(lastword $(SUPPORTED))" >&2; \
	  exit 1; fi
	@case " $(SUPPORTED) " in *" $(PYVER) "*) ;; *) \
	  echo "$(INTERPRETER) is CPython $(PYVER); this project supports CPython $(SUPPORTED)" >&2; exit 1;; esac

# The venv and the build requirements (builds run without isolation, so the build directory is reused).
$(VENV)/.deps: pyproject.toml | check-python
	"$(INTERPRETER)" -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q $$($(PY) tools/build_requires.py)
	touch $@

# The package with its declared dependencies and the test extra. WERROR=ON makes a compiler warning
# fail the build (pip -q hides compiler output, so a warning is otherwise never seen).
WERROR ?= OFF
$(VENV)/.built: $(VENV)/.deps $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation -C cmake.define.CMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR) \
	  $(BUILD_ARGS) '.[test]'
	touch $@

# Sanitizers: every extension module compiled and linked with ASan and UBSan, in a venv and build
# directory of their own. The runtime is preloaded (with libstdc++, which the interpreter does not
# link, so that ASan sees C++ throws), the interpreter allocates with plain malloc so ASan sees its
# objects, leaks are not reported (the interpreter keeps memory until exit by design), a refused huge
# allocation gives NULL (so MemoryError, as without ASan) and any report ends the process with an error.
# Tests that measure growth see ASan in the process (tests/growth.py) and measure with tracemalloc.
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
ASAN_VENV := .venv-asan-$(PYVER)
CXX ?= g++
SANITIZER_ENV := LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:allocator_may_return_null=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
sanitize: | check-python
	$(MAKE) --no-print-directory VENV=$(ASAN_VENV) PYTHON=$(INTERPRETER) $(ASAN_VENV)/.built BUILD_ARGS=' \
	  -C build-dir=build/asan-{wheel_tag} -C cmake.build-type=RelWithDebInfo \
	  -C "cmake.define.CMAKE_CXX_FLAGS=$(SANITIZE)" \
	  -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=$(SANITIZE)" \
	  -C "cmake.define.CMAKE_SHARED_LINKER_FLAGS=$(SANITIZE)"'
	$(call run_suite,$(SANITIZER_ENV) $(ASAN_VENV)/bin/python,0)

# The packaging round trip: sdist of tracked sources only, a wheel from it, a fresh venv, the suite.
dist-check: $(VENV)/.built
	tools/dist_check.sh $(PY) "$(INTERPRETER)"

clean:
	rm -rf build dist .venv .venv-3.* .venv-asan-*

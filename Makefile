# The two commands a new user needs: `make run` (demo) and `make test` (whole suite).
# Each sets everything up from nothing: a CPython 3.10 virtual environment, the
# dependencies and the build. PYTHON=/path/to/python3.10 overrides the interpreter.

PYTHON ?= $(shell \
	for p in "$$(pyenv root 2>/dev/null)"/versions/3.10*/bin/python \
	         "$$HOME"/.pyenv/versions/3.10*/bin/python \
	         "$$(command -v python3.10)"; do \
	  [ -x "$$p" ] && { echo "$$p"; break; }; \
	done)
VENV ?= .venv
PY := $(VENV)/bin/python
SOURCES := $(shell find src -type f \( -name '*.py' -o -name '*.cpp' -o -name '*.hpp' -o -name '*.thrift' -o -name '*.pyi' \)) \
	CMakeLists.txt pyproject.toml

.PHONY: run test build bench kernel-test clean

run: $(VENV)/.built
	$(PY) examples/demo.py

test: $(VENV)/.built
	tests/cpp/run.sh
	$(PY) -m pytest -q tests
	$(PY) -O -m pytest -q -p no:cacheprovider tests/test_terms.py

build: $(VENV)/.built

bench: $(VENV)/.built
	$(PY) -m pip install -q qiskit openfermion
	for b in benchmarks/bench_*.py; do $(PY) $$b || exit 1; done

$(VENV)/.deps: pyproject.toml
	@if [ -z "$(PYTHON)" ]; then echo "No CPython 3.10 found; run with PYTHON=/path/to/python3.10" >&2; exit 1; fi
	@"$(PYTHON)" -c 'import sys; assert sys.version_info[:2] == (3, 10), sys.version' \
	  || { echo "$(PYTHON) is not CPython 3.10" >&2; exit 1; }
	"$(PYTHON)" -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q scikit-build-core 'pybind11>=2.12' numpy scipy dill thrift pytest hypothesis
	touch $@

$(VENV)/.built: $(VENV)/.deps $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps .
	touch $@

clean:
	rm -rf build $(VENV)

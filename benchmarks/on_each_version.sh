#!/bin/sh
# Runs the given benchmark scripts (default: the term algebra, molecules and matrices) on CPython 3.10 and
# 3.13, one after the other, each from its own build (`make build` and `make build PYTHON=3.13` first;
# `make bench` installs the peers into the 3.10 venv, `make bench PYTHON=3.13` into the other).
#   benchmarks/on_each_version.sh [benchmarks/bench_observables.py ...]
set -e
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- benchmarks/bench_observables.py benchmarks/bench_molecules_io.py benchmarks/bench_matrices.py
for venv in .venv .venv-3.13; do
    if [ ! -x "$venv/bin/python" ]; then
        echo "$venv is missing: make build$( [ $venv = .venv ] || echo ' PYTHON=3.13')" >&2
        exit 1
    fi
    for bench in "$@"; do
        RAYON_NUM_THREADS=1 "$venv/bin/python" "$bench"
    done
done

"""Building and deep-copying 10^5 terms: the C++ Term against the same algorithm in pure Python.

Run: .venv/bin/python benchmarks/bench_terms.py
"""
import copy
import random

from common import best_of, report
from pure_python import PyTerm

from tolva.core.wrappers.observable import Term

N_TERMS = 100_000
N_QUBITS = 30


def random_samples(rng):
    samples = []
    for _ in range(N_TERMS):
        k = rng.randint(1, 6)
        qbits = rng.sample(range(N_QUBITS), k)
        op = "".join(rng.choice("IXYZ") for _ in range(k))
        samples.append((rng.uniform(-1, 1), op, qbits))
    return samples


def main():
    samples = random_samples(random.Random(1))
    build = {}
    rows_build, rows_copy = [], []
    for label, cls in (("tolva Term (C++)", Term), ("pure-Python rendering", PyTerm)):
        seconds = best_of(lambda: build.__setitem__(cls, [cls(c, op, list(q)) for c, op, q in samples]))
        rows_build.append((label, seconds))
        terms = build[cls]
        rows_copy.append((label, best_of(lambda: [copy.deepcopy(t) for t in terms])))
    report(f"build {N_TERMS:,} terms (1-6 letters on {N_QUBITS} qubits)", rows_build)
    report(f"deep-copy {N_TERMS:,} terms", rows_copy)


if __name__ == "__main__":
    main()

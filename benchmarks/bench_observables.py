"""Observables: building from many terms, sums, products and commutators, side by side.

Run: .venv/bin/python benchmarks/bench_observables.py   (qiskit and openfermion: `make bench` installs them)

Every side starts from the same (coefficient, letters, qubits) lists and ends with merged terms:
qiskit's SparsePauliOp is simplified, openfermion's QubitOperator merges as it goes, and the pure-Python
rendering runs the same algorithm as the C++ classes over the same sibling modules. One thread each.
"""
import os

os.environ.setdefault("RAYON_NUM_THREADS", "1")

import random  # noqa: E402

from common import best_of, report  # noqa: E402
from pure_python import PyObservable, PyTerm  # noqa: E402

from tolva.core.wrappers.observable import Observable, Term  # noqa: E402

try:
    from qiskit.quantum_info import SparsePauliOp
except ImportError:  # pragma: no cover - optional peer
    SparsePauliOp = None
try:
    from openfermion import QubitOperator
except ImportError:  # pragma: no cover - optional peer
    QubitOperator = None


def random_samples(rng, count, n, max_letters):
    samples = []
    for _ in range(count):
        qbits = rng.sample(range(n), rng.randint(1, max_letters))
        samples.append((rng.uniform(-1, 1), "".join(rng.choice("XYZ") for _ in qbits), qbits))
    return samples


def build_ours(n, samples):
    return Observable(n, pauli_terms=[Term(c, op, list(q)) for c, op, q in samples])


def build_pure(n, samples):
    return PyObservable(n, pauli_terms=[PyTerm(c, op, list(q)) for c, op, q in samples])


def build_qiskit(n, samples):
    return SparsePauliOp.from_sparse_list([(op, q, c) for c, op, q in samples], num_qubits=n).simplify()


def build_openfermion(samples):
    op = QubitOperator()
    for c, letters, qbits in samples:
        op += QubitOperator(tuple(zip(qbits, letters)), c)
    return op


def workload(title, n, samples_a, samples_b, operation, repeat=3):
    """Times operation(a, b) on observables built from the samples, for every side available."""
    sides = [("tolva (C++)", lambda s: build_ours(n, s), operation),
             ("pure-Python rendering", lambda s: build_pure(n, s), operation)]
    if SparsePauliOp is not None:
        sides.append(("qiskit SparsePauliOp", lambda s: build_qiskit(n, s), QISKIT[operation]))
    if QubitOperator is not None:
        sides.append(("openfermion QubitOperator", build_openfermion, operation))
    rows = []
    for label, build, op in sides:
        a, b = build(samples_a), build(samples_b)
        rows.append((label, best_of(lambda: op(a, b), repeat=repeat)))
    report(title, rows)


def add(a, b):
    return a + b


def product(a, b):
    return a * b


def commutator(a, b):
    return a * b - b * a


QISKIT = {
    add: lambda a, b: (a + b).simplify(),
    product: lambda a, b: a.dot(b).simplify(),
    commutator: lambda a, b: (a.dot(b) - b.dot(a)).simplify(),
}


def main():
    rng = random.Random(2)
    n, count = 30, 100_000
    samples = random_samples(rng, count, n, 6)
    rows = [("tolva (C++)", best_of(lambda: build_ours(n, samples))),
            ("pure-Python rendering", best_of(lambda: build_pure(n, samples)))]
    if SparsePauliOp is not None:
        rows.append(("qiskit SparsePauliOp", best_of(lambda: build_qiskit(n, samples))))
    if QubitOperator is not None:
        rows.append(("openfermion QubitOperator", best_of(lambda: build_openfermion(samples))))
    report(f"build an observable from {count:,} random terms on {n} qubits", rows)

    workload(f"sum of two observables of {count:,} random terms on {n} qubits", n, samples,
             random_samples(rng, count, n, 6), add)
    workload("product of two observables of 300 terms on 20 qubits (90,000 term products)", 20,
             random_samples(rng, 300, 20, 8), random_samples(rng, 300, 20, 8), product, repeat=1)
    workload("commutator of two observables of 100 terms on 20 qubits", 20,
             random_samples(rng, 100, 20, 8), random_samples(rng, 100, 20, 8), commutator)


if __name__ == "__main__":
    main()

"""Observables: building from many terms, sums, products and commutators, side by side.

Run: .venv/bin/python benchmarks/bench_observables.py [--gc-off]
(qiskit and openfermion: `make bench` installs them)

Every side starts from the same (coefficient, letters, qubits) lists and ends with merged terms:
qiskit's SparsePauliOp is simplified, openfermion's QubitOperator merges as it goes, and the pure-Python
rendering runs the same algorithm as the C++ classes, once over the same sibling modules and once over
their pure-Python reference implementations. One thread each. This library and qiskit take turns, at least
five rounds (common.alternating), so that both meet the same spells of a machine whose speed drifts.
`--gc-off` pauses the cyclic garbage collector around each timing, to show how much of each figure it
takes.
"""
import gc
import os
import sys

os.environ.setdefault("RAYON_NUM_THREADS", "1")

import random  # noqa: E402

from common import alternating, best_of, print_header, random_samples, report  # noqa: E402
from pure_python import PyObservable, PyTerm, over_reference_siblings  # noqa: E402

from tolva.comm.thrift_utils import serialize  # noqa: E402
from tolva.core.wrappers.observable import Observable, Term  # noqa: E402

try:
    from qiskit.quantum_info import SparsePauliOp
except ImportError:  # pragma: no cover - optional peer
    SparsePauliOp = None
try:
    from openfermion import QubitOperator
except ImportError:  # pragma: no cover - optional peer
    QubitOperator = None


def build_ours(n, samples):
    return Observable(n, pauli_terms=[Term(c, op, list(q)) for c, op, q in samples])


def loaded_ours(n, samples):
    """The observable as the library itself makes it (loaded from its bytes): its terms stay packed."""
    return Observable.from_bytes(serialize(build_ours(n, samples).to_thrift())[0])


def builder(observable, term):
    return lambda n, samples: observable(n, pauli_terms=[term(c, op, list(q)) for c, op, q in samples])


RefTerm, RefObservable = over_reference_siblings()
RENDERINGS = [("tolva (C++)", build_ours),
              ("pure-Python rendering", builder(PyObservable, PyTerm)),
              ("pure Python, Python siblings", builder(RefObservable, RefTerm))]
GC_OFF = "--gc-off" in sys.argv[1:]


def collector_as_asked(measure):
    """measure(), with the cyclic collector paused around it under --gc-off."""
    if not GC_OFF:
        return measure()
    gc.collect()
    gc.disable()
    try:
        return measure()
    finally:
        gc.enable()


def timed(fn, repeat=3):
    return collector_as_asked(lambda: best_of(fn, repeat=repeat))


def timed_in_turns(fns, repeat=5):
    """timed() for sides that are compared closely: taken in turns (common.alternating)."""
    return collector_as_asked(lambda: alternating(fns, repeat=repeat))


# The sides whose ratio this library is held to: timed in turns. The slower sides run one after another.
IN_TURNS = ("tolva (C++)", "qiskit SparsePauliOp")


def build_qiskit(n, samples):
    return SparsePauliOp.from_sparse_list([(op, q, c) for c, op, q in samples], num_qubits=n).simplify()


def build_openfermion(samples):
    op = QubitOperator()
    for c, letters, qbits in samples:
        op += QubitOperator(tuple(zip(qbits, letters)), c)
    return op


def workload(title, n, samples_a, samples_b, operation, repeat=3, renderings=RENDERINGS):
    """Times operation(a, b) on observables built from the samples, for every side available."""
    sides = [(label, (lambda s, build=build: build(n, s)), operation) for label, build in renderings]
    if SparsePauliOp is not None:
        sides.append(("qiskit SparsePauliOp", lambda s: build_qiskit(n, s), QISKIT[operation]))
    if QubitOperator is not None:
        sides.append(("openfermion QubitOperator", build_openfermion, operation))
    seconds = {}
    turns = [(label, build(samples_a), build(samples_b), op) for label, build, op in sides if label in IN_TURNS]
    times = timed_in_turns([lambda a=a, b=b, op=op: op(a, b) for _, a, b, op in turns], repeat=max(repeat, 5))
    seconds.update((label, t) for (label, *_), t in zip(turns, times))
    del turns
    for label, build, op in sides:
        if label in IN_TURNS:
            continue
        a, b = build(samples_a), build(samples_b)
        seconds[label] = timed(lambda: op(a, b), repeat=repeat)
        del a, b
    report(title, [(label, seconds[label]) for label, _, _ in sides])


def add(a, b):
    return a + b


def product(a, b):
    return a * b


def commutator(a, b):
    return a * b - b * a


def shifted(p, q):
    return p + 1.0


def equal(p, q):
    return p == q


QISKIT = {
    add: lambda a, b: (a + b).simplify(),
    product: lambda a, b: a.dot(b).simplify(),
    commutator: lambda a, b: (a.dot(b) - b.dot(a)).simplify(),
    shifted: lambda p, q: p + SparsePauliOp("I" * p.num_qubits, 1.0),
    equal: lambda p, q: p.equiv(q),
}


def on_products(title, n, samples_a, samples_b, operation):
    """Times operation(p, q) on two products p, q of the same operands, made afresh (untimed) before each
    run: the terms of a product as they first are (reaching for them once would make them for good)."""
    sides = [("tolva (C++)", lambda s: build_ours(n, s), lambda a, b: a * b, operation)]
    if SparsePauliOp is not None:
        sides.append(("qiskit SparsePauliOp", lambda s: build_qiskit(n, s), lambda a, b: a.dot(b).simplify(),
                      QISKIT[operation]))
    if QubitOperator is not None:
        sides.append(("openfermion QubitOperator", build_openfermion, lambda a, b: a * b, operation))
    operands = [(build(samples_a), build(samples_b)) for _, build, _, _ in sides]
    best = [float("inf")] * len(sides)
    # Rounds: the sides of IN_TURNS take turns within each; the others get three rounds of their own.
    for round_ in range(5):
        for k, (label, _, multiply, op) in enumerate(sides):
            if label not in IN_TURNS and round_ >= 3:
                continue
            a, b = operands[k]
            p, q = multiply(a, b), multiply(a, b)
            best[k] = min(best[k], timed(lambda: op(p, q), repeat=1))
            del p, q
    report(title, [(label, t) for (label, *_), t in zip(sides, best)])


def main():
    print_header()
    rng = random.Random(2)
    n, count = 30, 100_000
    samples = random_samples(rng, count, n, 6)
    if SparsePauliOp is not None:
        ours, theirs = timed_in_turns([lambda: build_ours(n, samples), lambda: build_qiskit(n, samples)])
    else:
        ours, theirs = timed(lambda: build_ours(n, samples)), None
    rows = [(RENDERINGS[0][0], ours)] + [(label, timed(lambda build=build: build(n, samples)))
                                         for label, build in RENDERINGS[1:]]
    if theirs is not None:
        rows.append(("qiskit SparsePauliOp", theirs))
    if QubitOperator is not None:
        rows.append(("openfermion QubitOperator", timed(lambda: build_openfermion(samples))))
    if GC_OFF:
        print("(cyclic garbage collector paused during each timing)")
    report(f"build an observable from {count:,} random terms on {n} qubits", rows)

    other = random_samples(rng, count, n, 6)
    workload(f"sum of two observables of {count:,} random terms on {n} qubits (caller-made Terms)", n, samples,
             other, add)
    workload("the same sum, operands loaded from their bytes (terms the library made)", n, samples, other, add,
             renderings=[("tolva (C++)", loaded_ours)])
    workload("product of two observables of 300 terms on 20 qubits (90,000 term products)", 20,
             random_samples(rng, 300, 20, 8), random_samples(rng, 300, 20, 8), product)
    workload("commutator of two observables of 100 terms on 20 qubits", 20,
             random_samples(rng, 100, 20, 8), random_samples(rng, 100, 20, 8), commutator)
    first_access(rng)
    shift_a, shift_b = random_samples(rng, 300, 20, 8), random_samples(rng, 300, 20, 8)
    on_products("a product of 300 by 300 terms plus a scalar", 20, shift_a, shift_b, shifted)
    on_products("two such products compared (==; qiskit: equiv)", 20, shift_a, shift_b, equal)


def first_access(rng):
    """A product's terms stay packed until somebody reaches for them: the cost of that first access."""
    build = RENDERINGS[0][1]
    a, b = build(20, random_samples(rng, 300, 20, 8)), build(20, random_samples(rng, 300, 20, 8))
    best, paused, count = float("inf"), float("inf"), 0
    for _ in range(3):
        p = a * b
        best, count = min(best, timed(lambda: p.terms, repeat=1)), len(p.terms)
        # The same with the collector paused: most of the figure above is its passes over the new objects.
        p = a * b
        gc.collect()
        gc.disable()
        try:
            paused = min(paused, best_of(lambda: p.terms, repeat=1))
        finally:
            gc.enable()
    print(f"\nfirst access to every term of that product ({count:,} terms, making the Terms): "
          f"{best * 1e3:.1f} ms, {best / count * 1e9:.0f} ns per term; "
          f"with the cyclic collector paused, {paused / count * 1e9:.0f} ns per term")


if __name__ == "__main__":
    main()

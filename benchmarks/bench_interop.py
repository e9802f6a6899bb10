"""Converters of tolva.interop against each peer's own fastest constructor from the same data.

Run: .venv/bin/python benchmarks/bench_interop.py [--terms N] [--qubits N]
(qiskit and openfermion: `make bench` installs them)

10^5 random terms (1 to 6 letters each) on 30 qubits, float coefficients, plus a constant. For each
direction the first row is the converter; the next rows build the same operator on the destination
side from the same terms held as plain Python lists (prepared outside the timing): qiskit's
SparsePauliOp.from_sparse_list and from_list (with the labels written beforehand), openfermion's
QubitOperator summed term by term, tolva's Observable(n, pauli_terms=[Term(...), ...]) and the same
terms handed to set_terms at once (the route the converters take). The last row is the
hand-written loop one would write without the converter. Every result is checked once against the
others before timing. Each figure is the best of 5, once with the cyclic collector on and once with it
paused: 10^5 new terms on a heap of a few 10^5 live objects may or may not set off a full collection
(about 0.25 s here), so the first column can jump between rows that do the same work. One thread each: qiskit pinned with RAYON_NUM_THREADS=1 (set before import),
openfermion and the converters are single-threaded.
"""
import argparse
import gc
import os

os.environ.setdefault("RAYON_NUM_THREADS", "1")

import random  # noqa: E402

import numpy as np  # noqa: E402
from common import best_of  # noqa: E402

from tolva.core.wrappers.observable import Observable, Term  # noqa: E402
from tolva.interop import from_openfermion, from_qiskit, to_openfermion, to_qiskit  # noqa: E402

from openfermion import QubitOperator  # noqa: E402
from qiskit.quantum_info import SparsePauliOp  # noqa: E402


def random_terms(rng, count, n):
    """(letters, qubits, coefficient) triples, each on distinct qubits in random order."""
    out = []
    for _ in range(count):
        qbits = rng.sample(range(n), rng.randint(1, 6))
        out.append(("".join(rng.choice("XYZ") for _ in qbits), qbits, rng.uniform(-1, 1)))
    return out


def label(op, qbits, n):
    chars = ["I"] * n
    for letter, q in zip(op, qbits):
        chars[n - 1 - q] = letter  # little-endian: qubit 0 is the last character
    return "".join(chars)


def ours_from(n, terms, constant):
    return Observable(n, pauli_terms=[Term(c, op, list(q)) for op, q, c in terms], constant_coeff=constant)


def ours_set_terms(n, terms, constant):
    """The same observable through set_terms, which hands the whole list to the pool at once."""
    obs = Observable(n, constant_coeff=constant)
    obs.set_terms([Term(c, op, list(q)) for op, q, c in terms])
    return obs


def openfermion_from(terms, constant):
    out = QubitOperator((), constant)
    for op, q, c in terms:
        out += QubitOperator(tuple(zip(q, op)), c)
    return out


REPEAT = 5


def timed(fn):
    """(best time with the cyclic collector on, best time with it paused), in seconds."""
    on = best_of(fn, repeat=REPEAT)
    gc.collect()
    gc.disable()
    try:
        off = best_of(fn, repeat=REPEAT)
    finally:
        gc.enable()
    return on, off


def report(title, rows):
    """One workload: rows of (label, fn); ratios against the first row (the converter)."""
    print(f"\n{title}{'collector on':>28}{'collector paused':>28}")
    times = [(label, timed(fn)) for label, fn in rows]
    (_, (on0, off0)) = times[0]
    for label, (on, off) in times:
        print(f"  {label:<36} {on * 1e3:9.1f} ms  x{on / on0:6.2f}   {off * 1e3:9.1f} ms  x{off / off0:6.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--terms", type=int, default=100_000)
    parser.add_argument("--qubits", type=int, default=30)
    args = parser.parse_args()
    n, count = args.qubits, args.terms
    rng = random.Random(2026)
    terms = random_terms(rng, count, n)
    constant = 0.75
    sparse_list = [(op, q, c) for op, q, c in terms] + [("", [], constant)]
    labels = [(label(op, q, n), c) for op, q, c in terms] + [("I" * n, constant)]

    obs = ours_from(n, terms, constant)
    qop = SparsePauliOp.from_sparse_list(sparse_list, n)
    fop = openfermion_from(terms, constant)

    # The same operator on every side before anything is timed (one term per Pauli string here).
    assert to_qiskit(obs).equiv(qop) and from_qiskit(qop) == obs
    assert to_openfermion(obs) == fop and from_openfermion(fop, n) == obs
    assert ours_set_terms(n, terms, constant) == obs

    print(f"{count:,} terms on {n} qubits; one thread each (qiskit RAYON_NUM_THREADS="
          f"{os.environ['RAYON_NUM_THREADS']}), best of {REPEAT}")

    report("to qiskit: a SparsePauliOp", [
        ("tolva.interop.to_qiskit", lambda: to_qiskit(obs)),
        ("qiskit from_sparse_list", lambda: SparsePauliOp.from_sparse_list(sparse_list, n)),
        ("qiskit from_list (labels ready)", lambda: SparsePauliOp.from_list(labels)),
        ("hand-written over obs.terms", lambda: SparsePauliOp.from_sparse_list(
            [(t.op, t.qbits, t.coeff) for t in obs.terms] + [("", [], obs.constant_coeff)], n)),
    ])
    report("from qiskit: an Observable", [
        ("tolva.interop.from_qiskit", lambda: from_qiskit(qop)),
        ("tolva Observable(pauli_terms=...)", lambda: ours_from(n, terms, constant)),
        ("tolva Observable.set_terms(...)", lambda: ours_set_terms(n, terms, constant)),
        ("hand-written over to_sparse_list", lambda: Observable(n, pauli_terms=[
            Term(c, op, list(q)) for op, q, c in qop.to_sparse_list()])),
    ])
    report("to openfermion: a QubitOperator", [
        ("tolva.interop.to_openfermion", lambda: to_openfermion(obs)),
        ("openfermion sum of QubitOperator", lambda: openfermion_from(terms, constant)),
        ("hand-written over obs.terms", lambda: openfermion_from(
            [(t.op, t.qbits, t.coeff) for t in obs.terms], obs.constant_coeff)),
    ])
    report("from openfermion: an Observable", [
        ("tolva.interop.from_openfermion", lambda: from_openfermion(fop, n)),
        ("tolva Observable(pauli_terms=...)", lambda: ours_from(n, terms, constant)),
        ("tolva Observable.set_terms(...)", lambda: ours_set_terms(n, terms, constant)),
        ("hand-written over .terms", lambda: Observable(n, pauli_terms=[
            Term(c, "".join(letter for _, letter in key), [q for q, _ in key])
            for key, c in fop.terms.items() if key], constant_coeff=fop.terms.get((), 0.0))),
    ])
    print("\nratios: each row's time over the converter's (above 1: the converter is faster)")


if __name__ == "__main__":
    np.seterr(all="raise")
    main()

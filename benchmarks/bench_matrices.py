"""Matrices: sparse and dense to_matrix, construction from a matrix, kernel against literal algorithm.

Run: .venv/bin/python benchmarks/bench_matrices.py   (qiskit and openfermion: `make bench` installs them)

Threads: this library builds matrices on the calling thread only; qiskit is pinned to one thread
(RAYON_NUM_THREADS=1, set below before it is imported); openfermion and scipy run on one thread. The
constructions from a dense matrix, this library's and qiskit's, take turns (common.alternating).
"""
import os

os.environ.setdefault("RAYON_NUM_THREADS", "1")

import contextlib  # noqa: E402

import numpy as np  # noqa: E402
from common import alternating, best_of, print_header, report  # noqa: E402

import tolva.core.wrappers.observable as mod  # noqa: E402
from tolva.core.wrappers.observable import Observable, Term  # noqa: E402
from tolva.core.wrappers.observable_util import pauli_decompose  # noqa: E402

try:
    from qiskit.quantum_info import Operator, SparsePauliOp
except ImportError:  # pragma: no cover - optional peer
    SparsePauliOp = None
try:
    from openfermion import QubitOperator, get_sparse_operator
except ImportError:  # pragma: no cover - optional peer
    QubitOperator = None


def random_terms(rng, n, count):
    terms = []
    for _ in range(count):
        letters = rng.choice(list("IXYZ"), size=n)
        qbits = [q for q in range(n) if letters[q] != "I"]
        terms.append((complex(*rng.normal(size=2)), "".join(letters[q] for q in qbits), qbits))
    return terms


def heisenberg_chain(n):
    return [(1.0, p + p, [q, q + 1]) for q in range(n - 1) for p in "XYZ"]


def ours(n, terms):
    return Observable(n, pauli_terms=[Term(c, op, list(q)) for c, op, q in terms])


def qiskit_op(n, terms):
    labels = []
    for c, op, qbits in terms:
        label = ["I"] * n
        for letter, q in zip(op, qbits):
            label[q] = letter  # our qubit q is qiskit's qubit n-1-q: the same position from the left
        labels.append(("".join(label), c))
    return SparsePauliOp.from_list(labels)


def openfermion_op(terms):
    op = QubitOperator()
    for c, letters, qbits in terms:
        op += QubitOperator(tuple((q, letter) for q, letter in zip(qbits, letters)), c)
    return op


@contextlib.contextmanager
def literal_path():
    saved = mod._PAULI_MATS
    mod._PAULI_MATS = dict(saved)
    try:
        yield
    finally:
        mod._PAULI_MATS = saved


def sparse_workload(title, n, terms):
    obs = ours(n, terms)
    rows = [("tolva to_matrix() (1 thread)", best_of(lambda: obs.to_matrix()))]
    if SparsePauliOp is not None:
        op = qiskit_op(n, terms)
        rows.append(("qiskit to_matrix(sparse=True)", best_of(lambda: op.to_matrix(sparse=True))))
        check = abs(obs.to_matrix() - op.to_matrix(sparse=True)).max()
        assert check < 1e-9, check
    if QubitOperator is not None:
        fop = openfermion_op(terms)
        rows.append(("openfermion get_sparse_operator", best_of(lambda: get_sparse_operator(fop, n), repeat=1)))
    report(title, rows)


def peak_memory_of_sparse_build(n, count):
    """Peak resident growth of one sparse build against the size of its result (Linux /proc)."""
    obs = ours(n, random_terms(np.random.default_rng(0), n, count))

    def status(field):
        with open("/proc/self/status") as f:
            return int(f.read().split(field + ":")[1].split()[0]) * 1024

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident size to the current one
    before = status("VmRSS")
    m = obs.to_matrix()
    grown = status("VmHWM") - before
    result = m.data.nbytes + m.indices.nbytes + m.indptr.nbytes
    print(f"\npeak memory of a sparse build ({n} qubits, {count} terms): "
          f"{grown / 2**20:.0f} MiB for a result of {result / 2**20:.0f} MiB (x{grown / result:.2f})")


def main():
    print_header()
    rng = np.random.default_rng(1)
    peak_memory_of_sparse_build(16, 1000)
    sparse_workload("sparse matrix, 1,000 random Pauli terms on 16 qubits", 16, random_terms(rng, 16, 1000))
    sparse_workload("sparse matrix, 20-qubit Heisenberg chain (57 terms)", 20, heisenberg_chain(20))

    n, terms = 12, random_terms(rng, 12, 1000)
    obs = ours(n, terms)
    rows = [("tolva to_matrix(sparse=False)", best_of(lambda: obs.to_matrix(sparse=False)))]
    if SparsePauliOp is not None:
        op = qiskit_op(n, terms)
        rows.append(("qiskit to_matrix()", best_of(lambda: op.to_matrix())))
    report("dense matrix, 1,000 random Pauli terms on 12 qubits", rows)

    for n in (8, 10):
        m = rng.normal(size=(2 ** n, 2 ** n)) + 1j * rng.normal(size=(2 ** n, 2 ** n))
        transform = best_of(lambda: pauli_decompose(m), repeat=1)
        sides = [("tolva Observable(n, matrix=M)", lambda: Observable(n, matrix=m))]
        if SparsePauliOp is not None:
            sides.append(("qiskit SparsePauliOp.from_operator", lambda: SparsePauliOp.from_operator(Operator(m))))
        rows = list(zip([label for label, _ in sides], alternating([fn for _, fn in sides])))
        report(f"construction from a dense random matrix, {n} qubits ({4 ** n:,} terms)", rows)
        # The constructor decomposes an ndarray in C++ with the same floating-point steps; the numpy
        # function, for scale:
        print(f"  numpy's pauli_decompose alone (the constructor's fallback): {transform * 1e3:.1f} ms")

    n, terms = 10, random_terms(rng, 10, 200)
    obs = ours(n, terms)
    fast = best_of(lambda: obs.to_matrix())
    with literal_path():
        literal = best_of(lambda: obs.to_matrix(), repeat=1)
    report("kernel against the literal algorithm, 10 qubits, 200 terms (sparse)",
           [("kernel", fast), ("literal algorithm", literal)])
    fast = best_of(lambda: obs.to_matrix(sparse=False))
    with literal_path():
        literal = best_of(lambda: obs.to_matrix(sparse=False), repeat=1)
    report("kernel against the literal algorithm, 10 qubits, 200 terms (dense)",
           [("kernel", fast), ("literal algorithm", literal)])


if __name__ == "__main__":
    main()

"""A real molecule, construction from a matrix, byte and pickle round trips, and memory per term.

Run: .venv/bin/python benchmarks/bench_molecules_io.py
(qiskit and openfermion: `make bench` installs them; every workload needs openfermion or qiskit)

One thread per side (qiskit pinned with RAYON_NUM_THREADS=1); this library and qiskit take turns, five
rounds (common.alternating), where both are timed on the same work. LiH is openfermion's shipped
molecule (12 qubits, 631 terms from its jordan_wigner); each side gets the same terms, once with
float coefficients and once with the numpy complex128 scalars that openfermion hands over.
Memory per term is what a 10^5-term observable on 30 qubits holds, as each library holds it after
loading it (ours from its bytes, qiskit's from its arrays, openfermion's from a pickle), seen two ways:
what tracemalloc sees (Python's allocators: it misses memory that C++ code takes from malloc, such as our
pool's packed terms), and the growth of the whole malloc heap (glibc's mallinfo2) in a child process run
with PYTHONMALLOC=malloc, so that Python's objects come from malloc too and every byte is counted.
"""
import ctypes
import os
import subprocess
import sys

os.environ.setdefault("RAYON_NUM_THREADS", "1")

import pickle  # noqa: E402
import random  # noqa: E402
import tracemalloc  # noqa: E402

import dill  # noqa: E402
import numpy as np  # noqa: E402

from common import alternating, best_of, print_header, random_samples, report  # noqa: E402

from tolva.comm.thrift_utils import serialize  # noqa: E402
from tolva.core.wrappers import fast_paths, term_utils  # noqa: E402
from tolva.core.wrappers.observable import Observable, Term  # noqa: E402

try:
    from qiskit.quantum_info import Operator, SparsePauliOp
except ImportError:  # pragma: no cover - optional peer
    SparsePauliOp = None
try:
    import openfermion
except ImportError:  # pragma: no cover - optional peer
    openfermion = None

THREADS = "one thread per side (qiskit: RAYON_NUM_THREADS=%s)" % os.environ["RAYON_NUM_THREADS"]


def lih_terms():
    """(coefficient, letters, qubits) of LiH's qubit Hamiltonian, coefficients as openfermion gives them."""
    from openfermion import get_fermion_operator, jordan_wigner
    from openfermion.chem import MolecularData
    from openfermion.config import DATA_DIRECTORY

    molecule = MolecularData(filename=os.path.join(DATA_DIRECTORY, "H1-Li1_sto-3g_singlet_1.45"))
    molecule.load()
    hamiltonian = jordan_wigner(get_fermion_operator(molecule.get_molecular_hamiltonian()))
    return [(c, "".join(letter for _, letter in key), [q for q, _ in key]) for key, c in hamiltonian.terms.items()]


def ours(n, samples):
    constant = sum(c for c, op, _ in samples if not op)
    return Observable(n, pauli_terms=[Term(c, op, q) for c, op, q in samples if op], constant_coeff=constant)


def qiskit_op(n, samples):
    return SparsePauliOp.from_sparse_list([(op, q, c) for c, op, q in samples], num_qubits=n)


def openfermion_op(samples):
    op = openfermion.QubitOperator()
    for c, letters, qbits in samples:
        op += openfermion.QubitOperator(tuple(zip(qbits, letters)), c)
    return op


def molecule_workloads():
    raw = lih_terms()
    for label, convert in (("float", lambda c: float(np.real(c))), ("numpy complex128", lambda c: c)):
        samples = [(convert(c), op, q) for c, op, q in raw]
        h = ours(12, samples)
        sides = [("tolva", lambda: h * h, lambda: h | h)]
        if SparsePauliOp is not None:
            hq = qiskit_op(12, samples)
            sides.append(("qiskit SparsePauliOp", lambda: hq.dot(hq).simplify(),
                          lambda: (hq.dot(hq) - hq.dot(hq)).simplify()))
        hf = openfermion_op(samples)
        sides.append(("openfermion QubitOperator", lambda: hf * hf, lambda: hf * hf - hf * hf))
        # Ours and qiskit's take turns (common.alternating); openfermion, seconds a run, goes on its own.
        close, slow = sides[:-1], sides[-1]
        report(f"LiH (12 qubits, {len(raw)} terms, {label} coefficients): H*H; {THREADS}",
               list(zip([name for name, _, _ in close], alternating([square for _, square, _ in close])))
               + [(slow[0], best_of(slow[1]))])
        report(f"LiH, {label} coefficients: the commutator [H, H]",
               list(zip([name for name, _, _ in close], alternating([commutator for _, _, commutator in close])))
               + [(slow[0], best_of(slow[2], repeat=2))])


def matrix_workload():
    rng = np.random.default_rng(3)
    n = 10
    m = rng.normal(size=(2**n, 2**n)) + 1j * rng.normal(size=(2**n, 2**n))
    m = m + m.conj().T
    first = best_of(lambda: Observable(n, matrix=m), repeat=1)  # the later runs find memory the first mapped
    sides = [("tolva Observable(n, matrix=M)", lambda: Observable(n, matrix=m))]
    if SparsePauliOp is not None:
        sides.append(("qiskit SparsePauliOp.from_operator", lambda: SparsePauliOp.from_operator(Operator(m))))
    rows = list(zip([label for label, _ in sides], alternating([fn for _, fn in sides])))
    report(f"construction from a dense {n}-qubit Hermitian matrix ({4**n:,} components); {THREADS}", rows)
    print(f"  (tolva's first construction of this run: {first * 1e3:.1f} ms)")


def literally(fn):
    """fn run with every fast path of the module turned off: the documented algorithms, step by step."""
    def run():
        with fast_paths.literal():
            return fn()
    return run


def round_trips(samples, n):
    obs = ours(n, samples)

    def through_bytes():
        return Observable.from_bytes(serialize(obs.to_thrift())[0])

    def through_dill():
        return dill.loads(dill.dumps(obs))

    rows = [("tolva bytes (to_thrift, serialize, from_bytes)", best_of(through_bytes)),
            ("tolva dill round trip", best_of(through_dill)),
            ("tolva bytes, fast paths off", best_of(literally(through_bytes))),
            ("tolva dill, fast paths off", best_of(literally(through_dill)))]
    if SparsePauliOp is not None:
        q = qiskit_op(n, samples)
        rows.append(("qiskit SparsePauliOp pickle", best_of(lambda: pickle.loads(pickle.dumps(q)))))
    if openfermion is not None:
        f = openfermion_op(samples)
        rows.append(("openfermion QubitOperator pickle", best_of(lambda: pickle.loads(pickle.dumps(f)))))
    report(f"round trip of an observable of {len(samples):,} terms on {n} qubits; {THREADS}", rows)


def held_bytes(make):
    """Bytes tracemalloc sees held by the object make() returns."""
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        obj = make()
        held = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    del obj
    return held


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_in_use():
    """Bytes of the malloc heap in use (glibc), or None where mallinfo2 is missing."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _Mallinfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def release_kept_buffers():
    """The term store keeps a few large freed arrays (at most 32 MiB) for its next stores: let go of them,
    so a measurement sees only the live object."""
    if term_utils._native is not None:
        term_utils._native._release_buffers()


def held_heap_bytes(make):
    """Growth of the malloc heap while the object make() returns is alive."""
    release_kept_buffers()
    before = heap_in_use()
    obj = make()
    release_kept_buffers()
    after = heap_in_use()
    del obj
    return None if before is None else after - before


def loaders(samples, n):
    """(label, load) of each side: load() gives the observable as that side holds it after loading it."""
    data = serialize(ours(n, samples).to_thrift())[0]
    sides = [("tolva, loaded from its bytes", lambda: Observable.from_bytes(data)),
             ("tolva, fast paths off", literally(lambda: Observable.from_bytes(data)))]
    if SparsePauliOp is not None:
        q = pickle.dumps(qiskit_op(n, samples))
        sides.append(("qiskit SparsePauliOp, unpickled", lambda: pickle.loads(q)))
    if openfermion is not None:
        f = pickle.dumps(openfermion_op(samples))
        sides.append(("openfermion QubitOperator, unpickled", lambda: pickle.loads(f)))
    return sides


def memory_samples():
    return random_samples(random.Random(5), 100_000, 30, 6)


def heap_child():
    """Run with PYTHONMALLOC=malloc: one line per side, the heap growth of its loaded observable."""
    for label, load in loaders(memory_samples(), 30):
        print(f"{label}\t{held_heap_bytes(load)}")


def memory_per_term(samples, n):
    count = len(samples)
    print(f"\nmemory per term of an observable of {count:,} terms on {n} qubits")
    print(f"  {'':<40} {'tracemalloc':>12} {'malloc heap':>12}")
    child = subprocess.run([sys.executable, os.path.abspath(__file__), "--heap"], capture_output=True, text=True,
                           env=dict(os.environ, PYTHONMALLOC="malloc"), check=True)
    heap = dict(line.split("\t") for line in child.stdout.splitlines())
    for label, load in loaders(samples, n):
        held = held_bytes(load)
        whole = heap.get(label, "None")
        whole = "n/a" if whole == "None" else f"{int(whole) / count:8.0f} B/term"
        print(f"  {label:<40} {held / count:8.0f} B/term {whole:>12}")


def main():
    print_header()
    if openfermion is None:
        print("openfermion is not installed: the molecule workloads are skipped")
    else:
        molecule_workloads()
    matrix_workload()
    samples = memory_samples()
    round_trips(samples, 30)
    memory_per_term(samples, 30)


if __name__ == "__main__":
    if sys.argv[1:] == ["--heap"]:
        heap_child()
    else:
        main()

"""Demo: Pauli terms and observables, the low spectrum of a 12-qubit transverse-field Ising chain, then the
ground energy of a 20-qubit chain without its matrix (tolva.linalg) against the exact free-fermion value."""
import time
import tracemalloc

import numpy as np
import scipy.sparse.linalg

import tolva.linalg
from tolva.core.wrappers.observable import Observable, Term


def show_terms():
    print("Terms drop their identity letters:")
    for t in (Term(2.0, "XIZ", [0, 1, 2]), Term(1j, "YY", [3, 5]), Term(0.5, "II", [0, 1])):
        print(f"  coeff={t.coeff!r:6} op={t.op!r:6} qbits={t.qbits}")
    p = Term(1.0, "X", [0]) * Term(1.0, "Y", [0])
    print(f"\nThe product of two terms carries the Pauli phase: X0 * Y0 = {p.coeff} * {p.op}{p.qbits}")
    print(f"The commutator [X0, Y0]:\n  {Observable.sigma_x(0) | Observable.sigma_y(0)}")


def ising_chain(n, field):
    """H = -sum Z_q Z_{q+1} - field * sum X_q on an open chain of n qubits."""
    h = Observable(n, pauli_terms=[Term(-1.0, "ZZ", [q, q + 1]) for q in range(n - 1)])
    for q in range(n):
        h += -field * Observable.sigma_x(q, n)
    return h


def main():
    show_terms()
    n, field = 12, 0.5
    h = ising_chain(n, field)
    print(f"\nTransverse-field Ising chain, {n} qubits, field {field}: {len(h.terms)} terms")
    print("\n".join(str(h).splitlines()[:3]) + "\n  ...")
    start = time.perf_counter()
    matrix = h.to_matrix()
    built = time.perf_counter() - start
    print(f"sparse matrix {matrix.shape[0]}x{matrix.shape[1]}, {matrix.nnz} stored entries, built in {built * 1e3:.1f} ms")
    values = scipy.sparse.linalg.eigsh(matrix, k=4, which="SA", return_eigenvectors=False)
    print("lowest eigenvalues:", np.array2string(np.sort(values), precision=6))
    print(f"ground energy per site: {np.min(values) / n:.6f}")
    matrix_free(20, field)


def free_fermion_energy(n, field):
    """Exact ground energy of the open chain: Jordan-Wigner makes it quadratic in 2n Majorana operators,
    H = (i/4) sum_jk A_jk g_j g_k with A real antisymmetric (2n x 2n), and E0 = -(1/4) sum |eig(iA)|."""
    a = np.zeros((2 * n, 2 * n))
    for q in range(n):
        a[2 * q, 2 * q + 1] = -2 * field  # the field on qubit q
    for q in range(n - 1):
        a[2 * q + 1, 2 * q + 2] = -2.0  # the coupling of q and q + 1
    a = a - a.T
    return -np.sum(np.abs(np.linalg.eigvalsh(1j * a))) / 4


def matrix_free(n, field):
    h = ising_chain(n, field)
    entries = 2 ** n * (n + 1)  # what its sparse matrix would store: the diagonal and one entry per X term
    print(f"\n{n}-qubit chain, field {field}, solved matrix-free with tolva.linalg.lowest "
          f"(its sparse matrix would hold {entries:,} entries, {entries * 20 / 2**20:.0f} MiB)")
    tracemalloc.start()
    start = time.perf_counter()
    energy = tolva.linalg.lowest(h, method="operator")[0]
    seconds = time.perf_counter() - start
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    exact = free_fermion_energy(n, field)
    label = f"lowest (matrix-free, {tolva.linalg.default_threads()} threads):"
    print(f"  {label:<40} {energy:.12f}  in {seconds:.2f} s, peak {peak / 2**20:.0f} MiB allocated")
    label = f"exact (free fermions, {2 * n}x{2 * n} matrix):"
    print(f"  {label:<40} {exact:.12f}  difference {abs(energy - exact):.1e}")


if __name__ == "__main__":
    main()
